// Encodings: detection, decoding, and writing back in the encoding read, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "platform/codepage.h"
#include "xml_test_util.h"

namespace qlx {
namespace {

using test::Load;
using test::U16;
using test::U8;
using test::Walk;

// ASCII text as UTF-16 bytes.
std::string Wide(const std::string& ascii, bool bigEndian) {
  std::string out;
  // Adds a zero byte to each character, before it for big-endian and after it for little-endian:
  // the letter a (0x61) becomes 00 61 or 61 00. This is right for ASCII only, as other characters
  // need a high byte that is not zero.
  for (char c : ascii) {
    if (bigEndian) out.push_back('\0');
    out.push_back(c);
    if (!bigEndian) out.push_back('\0');
  }
  return out;
}

std::string ReplaceOnce(std::string bytes, const std::string& from, const std::string& to) {
  // Only the first match is replaced, so the pattern has to be specific enough to hit the intended
  // place. If it is missing, the test fails but the bytes come back unchanged, where replacing at
  // npos would throw.
  const size_t at = bytes.find(from);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) bytes.replace(at, from.size(), to);
  return bytes;
}

// The second port's name and the BaudRate leaf of the first, with the document's cursor left on
// that leaf.
std::u16string SecondPortName(CXmlDocument& doc) {
  // The bracketed texts stand in for a name when a step fails, so the failed comparison shows
  // which step it was. ASSERT cannot be used here because the function returns a value.
  if (!Walk(doc, {u"xmlroot"})) return u"<no root>";
  if (!doc.FindElement(u"type") || !doc.FindElement(u"type")) return u"<no second port>";
  return doc.GetAttribute(u"value");
}

bool FindBaudRate(CXmlDocument& doc) {
  // Walk starts from the document level and enters the first port, so this works wherever the
  // cursor was. On success the leaf is current, and the callers read or set its value straight
  // away.
  return Walk(doc, {u"xmlroot", u"type"}) && test::FindByAttribute(doc, u"property", u"id", u"BaudRate");
}

struct CorpusCase {
  const char* file;
  DocumentEncoding encoding;
  // Empty in the rows for UTF encodings; a name is expected only where the file declares a code
  // page.
  const char* codePage;
  std::u16string secondPort;
  int wide;  // 0: ASCII-compatible bytes, 1: UTF-16LE, 2: UTF-16BE
};

TEST(XmlCorpus, EachEncodingReadsAndWritesBackWithOnlyTheEditChanged) {
  const CorpusCase cases[] = {
      {"example.properties", DocumentEncoding::kUtf8, "", u"LMVPRT002", 0},
      {"utf8-bom.properties", DocumentEncoding::kUtf8Bom, "", u"Caf\u00e9-\u30dd\u30fc\u30c8", 0},
      {"utf16le-bom.properties", DocumentEncoding::kUtf16LE, "", u"Caf\u00e9-\u30dd\u30fc\u30c8", 1},
      {"utf16be-bom.properties", DocumentEncoding::kUtf16BE, "", u"Caf\u00e9-\u30dd\u30fc\u30c8", 2},
      {"shift_jis-declared.properties", DocumentEncoding::kCodePage, "shift_jis", u"\u30dd\u30fc\u30c8", 0},
      {"windows-1252-declared.properties", DocumentEncoding::kCodePage, "windows-1252", u"Caf\u00e9 \u20ac", 0},
  };
  for (const CorpusCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string original = test::ReadBytes(test::CorpusPath(c.file));
    CXmlDocument doc;
    Load(doc, original);
    EXPECT_TRUE(doc.CheckDocument());
    EXPECT_EQ(doc.Encoding(), c.encoding);
    EXPECT_EQ(doc.CodePageName(), c.codePage);
    EXPECT_EQ(SecondPortName(doc), c.secondPort);
    // The lookup above has moved the cursor but changed no text, so the bytes must still be those
    // of the file.
    EXPECT_EQ(doc.EncodeDocument(), original);  // untouched: byte for byte

    ASSERT_TRUE(FindBaudRate(doc));
    EXPECT_EQ(doc.GetAttribute(u"value"), u"9600");
    ASSERT_TRUE(doc.SetAttribute(u"value", u"19200"));
    // The quotes are part of the pattern, so the same digits inside a longer value would not
    // match.
    const std::string from = "\"9600\"";
    const std::string to = "\"19200\"";
    // In the UTF-16 files each character takes two bytes, so both the pattern and its replacement
    // are widened in the byte order of the file; the value 2 selects big-endian.
    const std::string expected = c.wide == 0 ? ReplaceOnce(original, from, to)
                                             : ReplaceOnce(original, Wide(from, c.wide == 2), Wide(to, c.wide == 2));
    EXPECT_EQ(doc.EncodeDocument(), expected);

    CXmlDocument reread;
    Load(reread, doc.EncodeDocument());
    EXPECT_EQ(reread.Encoding(), c.encoding);
    // The port name has characters outside ASCII in five of the six files, so a wrong encoding on
    // writing would show here even though the edit itself is plain ASCII.
    EXPECT_EQ(SecondPortName(reread), c.secondPort);
  }
}

TEST(XmlCorpus, AnsiUndeclaredIsReadInTheAnsiCodePageAndWrittenInUtf8) {
  const std::string original = test::ReadBytes(test::CorpusPath("ansi-undeclared.properties"));
  CXmlDocument doc;
  Load(doc, original);
  EXPECT_TRUE(doc.CheckDocument());
  EXPECT_EQ(doc.Encoding(), DocumentEncoding::kUtf8);
  // The two answers differ on purpose: Encoding tells how the document will be written,
  // CodePageName which code page its bytes were read with.
  EXPECT_EQ(doc.CodePageName(), platform::AnsiCodePage().name);
  // The ANSI code page belongs to the machine that runs the test. The checks above hold for any
  // page, while those below need windows-1252. GTEST_SKIP ends the test at this point.
  if (std::string(platform::AnsiCodePage().name) != "windows-1252") {
    GTEST_SKIP() << "the ANSI code page here is " << platform::AnsiCodePage().name;
  }
  EXPECT_EQ(SecondPortName(doc), u"Caf\u00e9");
  ASSERT_TRUE(FindBaudRate(doc));
  ASSERT_TRUE(doc.SetAttribute(u"value", u"19200"));
  // Writing in UTF-8 turns the single byte E9 into C3 A9, so besides the edited value this is the
  // one other difference expected in the saved bytes.
  std::string expected = ReplaceOnce(original, "\"Caf\xE9\"", "\"Caf\xC3\xA9\"");
  expected = ReplaceOnce(expected, "\"9600\"", "\"19200\"");
  EXPECT_EQ(doc.EncodeDocument(), expected);
}

TEST(XmlEncoding, DetectionRules) {
  struct Case {
    const char* what;
    std::string bytes;
    DocumentEncoding encoding;
    const char* codePage;
    std::u16string value;  // of the attribute v of the root
    bool damaged;
  };
  const std::string decl1252 = "<?xml version=\"1.0\" encoding=\"windows-1252\"?>";
  const std::string ansi = platform::AnsiCodePage().name;
  // The ISO-8859-1 row contains the byte 80, which must become U+0080; read as windows-1252 it
  // would be the euro sign. In the row with 1100 blanks the declaration names windows-1252, so the
  // empty code page name shows that it was not seen.
  const Case cases[] = {
      {"mark beats declaration", "\xEF\xBB\xBF" + decl1252 + "<a v='\xC3\xA9'/>", DocumentEncoding::kUtf8Bom, "",
       u"\u00e9", false},
      {"declared code page, single quotes, other names first",
       "<?xml version='1.0' standalone='yes' encoding='ISO-8859-1' ?><a v='\xE9\x80'/>", DocumentEncoding::kCodePage,
       "iso-8859-1", u"\u00e9\u0080", false},
      {"declared UTF-8 with a bad byte", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a v='\xE9'/>",
       DocumentEncoding::kUtf8, "", u"\uFFFD", true},
      {"UTF-16 declared on 8-bit bytes counts as undeclared",
       "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a v='\xC3\xA9'/>", DocumentEncoding::kUtf8, "", u"\u00e9", false},
      {"unknown declared encoding counts as undeclared",
       "<?xml version=\"1.0\" encoding=\"x-martian\"?><a v='ok'/>", DocumentEncoding::kUtf8, "", u"ok", false},
      {"'<' first: UTF-8 even when invalid", "<a v='\xE9'/>", DocumentEncoding::kUtf8, "", u"\uFFFD", true},
      {"no mark, valid UTF-8 after a blank", " <a v='\xE2\x82\xAC'/>", DocumentEncoding::kUtf8, "", u"\u20ac",
       false},
      {"a declaration beyond 1024 bytes is not seen", std::string(1100, ' ') + decl1252 + "<a v='x'/>",
       DocumentEncoding::kUtf8, "", u"x", false},
      {"UTF-16LE without a mark", Wide("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a v='x'/>", false),
       DocumentEncoding::kUtf16LENoMark, "", u"x", false},
      {"UTF-16BE without a mark", Wide("<?xml version=\"1.0\"?><a v='x'/>", true), DocumentEncoding::kUtf16BENoMark,
       "", u"x", false},
      {"odd byte at the end of UTF-16", "\xFF\xFE" + Wide("<a v='x'/>", false) + "\n", DocumentEncoding::kUtf16LE,
       "", u"x", true},
      {"lone surrogate in UTF-16", "\xFF\xFE" + Wide("<a v='", false) + std::string("\x00\xD8", 2) +
           Wide("'/>", false), DocumentEncoding::kUtf16LE, "", std::u16string(1, u'\xD800'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CXmlDocument doc;
    Load(doc, c.bytes);
    EXPECT_EQ(doc.Encoding(), c.encoding);
    EXPECT_EQ(doc.CodePageName(), c.codePage);
    // Bytes that cannot be decoded mark the document as ill-formed even where its markup is
    // correct, as with the lone E9 in a document declared as UTF-8.
    EXPECT_EQ(doc.IsIllFormed(), c.damaged);
    // Damaged documents can still be searched, so the rows with bad bytes check the value as well.
    ASSERT_TRUE(doc.FindElement(u"a"));
    EXPECT_EQ(doc.GetAttribute(u"v"), c.value);
    // Damage is not always reversible: a bad byte read as U+FFFD has lost its original value, so
    // only undamaged input is expected back byte for byte.
    if (!c.damaged) {
      EXPECT_EQ(doc.EncodeDocument(), c.bytes);
    }
  }
  // The one case that must go through the ANSI fallback (a non-UTF-8 byte, no '<' first).
  CXmlDocument doc;
  // The 1100 blanks keep '<' from being the first character, and the final E9 makes the bytes
  // invalid as UTF-8, so both rules that would choose UTF-8 fail.
  Load(doc, std::string(1100, ' ') + "<a v='x'/>\xE9");
  // Only the name is compared, because what E9 decodes to depends on the code page of the machine.
  EXPECT_EQ(doc.CodePageName(), ansi);
}

TEST(XmlEncoding, CodePageDocumentsKeepWhatTheCodePageCannotHold) {
  CXmlDocument doc;
  Load(doc, test::ReadBytes(test::CorpusPath("windows-1252-declared.properties")));
  ASSERT_TRUE(FindBaudRate(doc));
  // The first two characters exist in windows-1252 as the bytes E9 and 80. The Japanese letter and
  // the emoji do not and become numeric references. The emoji is two UTF-16 units in memory but
  // must be written as one reference, 1F600.
  const std::u16string value = u"\u00e9\u20ac \u30dd \U0001F600 <";
  ASSERT_TRUE(doc.SetAttribute(u"value", value));
  const std::string bytes = doc.EncodeDocument();
  EXPECT_NE(bytes.find("value=\"\xE9\x80 &#x30DD; &#x1F600; &lt;\""), std::string::npos);
  CXmlDocument reread;
  Load(reread, bytes);
  EXPECT_FALSE(reread.IsIllFormed());
  ASSERT_TRUE(FindBaudRate(reread));
  EXPECT_EQ(reread.GetAttribute(u"value"), value);

  // Shift_JIS holds the Japanese as such.
  CXmlDocument sjis;
  Load(sjis, test::ReadBytes(test::CorpusPath("shift_jis-declared.properties")));
  ASSERT_TRUE(FindBaudRate(sjis));
  ASSERT_TRUE(sjis.SetAttribute(u"value", u"\u30dd\\~"));
  // The letter becomes the two bytes 83 7C instead of a reference. The second of them is also the
  // ASCII code of the vertical bar, so the bytes have to be treated as a pair.
  EXPECT_NE(sjis.EncodeDocument().find("value=\"\x83\x7C\\~\""), std::string::npos);
}

TEST(XmlEncoding, FilesAndTheirErrors) {
  test::TempFolder folder;
  const std::u16string path = test::PathU16(folder.Path() / "doc.properties");
  const std::string original = test::ReadBytes(test::CorpusPath("utf16le-bom.properties"));
  test::WriteBytes(folder.Path() / "doc.properties", original);

  CXmlDocument doc;
  // Reading only brings in the text. ParseDocument has to follow before elements can be found.
  ASSERT_EQ(doc.ReadDocumentFile(path), platform::ErrorKind::kNone);
  doc.ParseDocument();
  ASSERT_TRUE(FindBaudRate(doc));
  ASSERT_TRUE(doc.SetAttribute(u"value", u"1"));
  ASSERT_TRUE(doc.WriteDocumentFile(path));
  // The file must still be UTF-16LE with its mark, although a value was changed and is now
  // shorter.
  EXPECT_EQ(test::ReadBytes(folder.Path() / "doc.properties"), ReplaceOnce(original, Wide("\"9600\"", false),
                                                                         Wide("\"1\"", false)));

  const std::u16string before = doc.DocumentText();
  EXPECT_EQ(doc.ReadDocumentFile(test::PathU16(folder.Path() / "missing.properties")), platform::ErrorKind::kFileNotFound);
  // A missing folder is reported differently from a missing file in a folder that exists, so
  // callers can tell the two apart.
  EXPECT_EQ(doc.ReadDocumentFile(test::PathU16(folder.Path() / "no" / "missing.properties")), platform::ErrorKind::kPathNotFound);
  // The failed reads must leave the loaded document as it was, not emptied or half replaced.
  EXPECT_EQ(doc.DocumentText(), before);
  // Writing does not create the missing folder; it fails.
  EXPECT_FALSE(doc.WriteDocumentFile(test::PathU16(folder.Path() / "no" / "file")));
}

TEST(PlatformCodePage, NamesAndConversions) {
  const platform::CodePage* sjis = platform::FindCodePage("Shift_JIS");
  ASSERT_NE(sjis, nullptr);
  // The pointers are compared, not the names: an alias or another spelling must lead to the same
  // code page object.
  EXPECT_EQ(platform::FindCodePage("SJIS"), sjis);
  EXPECT_EQ(platform::FindCodePage("shift-jis"), sjis);
  const platform::CodePage* w1252 = platform::FindCodePage("WINDOWS-1252");
  ASSERT_NE(w1252, nullptr);
  EXPECT_EQ(platform::FindCodePage("cp1252"), w1252);
  EXPECT_NE(platform::FindCodePage("latin1"), nullptr);
  EXPECT_EQ(platform::FindCodePage("utf-8"), nullptr);  // the UTF encodings are the engine's own
  EXPECT_EQ(platform::FindCodePage(""), nullptr);
  // Upper and lower case do not matter, but a blank is not accepted in place of the hyphen.
  EXPECT_EQ(platform::FindCodePage("windows 1252"), nullptr);

  // Every byte of windows-1252 reads and writes back unchanged, the five undefined ones too.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::u16string text;
  // Starts with the opposite of the expected result, so the check fails if the call forgets to set
  // it. The same is done with lossy below.
  bool damaged = true;
  ASSERT_TRUE(platform::DecodeCodePage(*w1252, all, text, damaged));
  EXPECT_FALSE(damaged);
  // One UTF-16 unit for each byte, so the position in the text is the byte value, which the next
  // three lines rely on.
  ASSERT_EQ(text.size(), 256u);
  EXPECT_EQ(text[0x80], u'\u20ac');
  EXPECT_EQ(text[0x81], u'\u0081');
  EXPECT_EQ(text[0xE9], u'\u00e9');
  std::string back;
  bool lossy = true;
  ASSERT_TRUE(platform::EncodeCodePage(*w1252, text, back, lossy));
  EXPECT_FALSE(lossy);
  EXPECT_EQ(back, all);

  // A character the code page lacks becomes a question mark and sets lossy, but the call still
  // succeeds. The output held 256 bytes before, so this also shows that it is replaced and not
  // appended to.
  ASSERT_TRUE(platform::EncodeCodePage(*w1252, u"a\u30ddb", back, lossy));
  EXPECT_TRUE(lossy);
  EXPECT_EQ(back, "a?b");

  // Shift_JIS is the Windows table: 0x5C and 0x7E are ASCII.
  ASSERT_TRUE(platform::DecodeCodePage(*sjis, "\\~\x83\x7C", text, damaged));
  EXPECT_FALSE(damaged);
  EXPECT_EQ(text, u"\\~\u30dd");
  // The byte 83 begins a two-byte character, but the input ends there. The call succeeds and
  // reports damage; only the letter before it is checked, so the test leaves open what stands for
  // the broken byte.
  ASSERT_TRUE(platform::DecodeCodePage(*sjis, "a\x83", text, damaged));
  EXPECT_TRUE(damaged);
  EXPECT_EQ(text.substr(0, 1), u"a");
}

}  // namespace
}  // namespace qlx
