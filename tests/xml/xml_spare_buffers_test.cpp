// The buffers that one document hands on to the next: only their room goes on, never anything
// they held, and the room kept is bounded.
#include "xml/xml_spare_buffers.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/codepage.h"
#include "xml_test_util.h"

namespace qlx {
namespace {

using test::Load;

// A large document in UTF-8, parsed, edited and encoded, so that all of its buffers are handed on.
void UseALargeDocument() {
  // The loop below stops at the first length of 300000 bytes or more, so every buffer sized after
  // this text is far larger than the ones the small documents need.
  std::string text = "<xmlroot>\r\n";
  while (text.size() < 300000) text += "<type value=\"LEFT-OVER\"><property id=\"x\" value=\"1\"/></type>\r\n";
  text += "</xmlroot>\r\n";
  CXmlDocument doc;
  Load(doc, text);
  // A failed ASSERT returns from this helper alone; the test that called it goes on.
  ASSERT_TRUE(doc.CheckDocument());
  ASSERT_TRUE(test::Walk(doc, {u"xmlroot"}));
  ASSERT_TRUE(doc.FindElement(u"type"));
  ASSERT_TRUE(doc.SetAttribute(u"value", u"changed"));
  ASSERT_FALSE(doc.EncodeDocument().empty());
}

struct SmallFile {
  const char* what;
  std::string bytes;
  std::u16string text;
  DocumentEncoding encoding;
};

// Each row is loaded straight after a large document has come and gone, so text, encoding or index
// entries left in a reused buffer would show up in the comparison.
TEST(XmlSpareBuffers, ADocumentAfterALargerOneHoldsOnlyItsOwnText) {
  // The UTF-16 rows contain NUL bytes, so their length is passed explicitly: 10 is a two-byte mark
  // plus four units, 24 is twelve units without a mark. The expected text never includes the mark.
  const SmallFile files[] = {
      {"UTF-8", "<r v=\"1\"/>", u"<r v=\"1\"/>", DocumentEncoding::kUtf8},
      {"UTF-8 with a mark", "\xEF\xBB\xBF<r/>", u"<r/>", DocumentEncoding::kUtf8Bom},
      {"UTF-16LE", std::string("\xFF\xFE<\0r\0/\0>\0", 10), u"<r/>", DocumentEncoding::kUtf16LE},
      {"UTF-16BE", std::string("\xFE\xFF\0<\0r\0/\0>", 10), u"<r/>", DocumentEncoding::kUtf16BE},
      {"declared UTF-16 without a mark", std::string("<\0?\0x\0m\0l\0 \0?\0>\0<\0r\0/\0>\0", 24), u"<?xml ?><r/>",
       DocumentEncoding::kUtf16LENoMark},
      {"a declared code page", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><r v=\"\xE9\"/>",
       u"<?xml version=\"1.0\" encoding=\"windows-1252\"?><r v=\"\u00e9\"/>", DocumentEncoding::kCodePage},
      {"empty", "", u"", DocumentEncoding::kUtf8},
  };
  for (const SmallFile& file : files) {
    SCOPED_TRACE(file.what);
    // Run again for each row; otherwise a row would follow the small document of the row before
    // it.
    UseALargeDocument();
    CXmlDocument doc;
    Load(doc, file.bytes);
    EXPECT_EQ(doc.DocumentText(), file.text);
    EXPECT_EQ(doc.Encoding(), file.encoding);
    EXPECT_TRUE(doc.IndexMatchesText());
  }
}

// Both documents are loaded before either is edited, so two live documents sharing one spare would
// spoil each other's text.
TEST(XmlSpareBuffers, DocumentsAliveTogetherKeepTheirOwnBuffers) {
  UseALargeDocument();
  CXmlDocument first;
  CXmlDocument second;
  Load(first, "<a x=\"1\"/>");
  Load(second, "<b y=\"2\"/>");
  first.ResetToDocument();
  ASSERT_TRUE(first.FindElement(u"a"));
  ASSERT_TRUE(first.SetAttribute(u"x", u"one"));
  EXPECT_EQ(first.EncodeDocument(), "<a x=\"one\"/>");
  EXPECT_EQ(second.EncodeDocument(), "<b y=\"2\"/>");
}

TEST(XmlSpareBuffers, OnlyRoomWithinTheBoundIsKeptAndTheLargerWins) {
  std::string big;
  big.reserve(1 << 20);
  // Assigning short text keeps the reserved capacity and gives KeepSpare something to clear.
  big = "content";
  xml::KeepSpare(big);
  EXPECT_TRUE(big.empty());
  std::string small;
  small.reserve(64 << 10);
  xml::KeepSpare(small);  // smaller than the spare held: freed
  std::string taken = xml::TakeSpareBytes();
  EXPECT_TRUE(taken.empty());
  EXPECT_GE(taken.capacity(), size_t{1} << 20);
  // Taking empties the slot. Had the 64 KiB string been kept beside the larger one, its capacity
  // would show here.
  EXPECT_TRUE(xml::TakeSpareBytes().capacity() < (size_t{64} << 10));  // nothing else was kept

  std::string huge;
  // One byte over the bound is enough for the room to be refused.
  huge.reserve(xml::kMaxSpareBytes + 1);
  xml::KeepSpare(huge);
  EXPECT_LT(xml::TakeSpareBytes().capacity(), xml::kMaxSpareBytes);

  std::u16string text;
  xml::ReserveWithSpare(text, 1000);
  EXPECT_TRUE(text.empty());
  EXPECT_GE(text.capacity(), 1000u);
}

}  // namespace
}  // namespace qlx
