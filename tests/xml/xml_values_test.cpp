// Values: references decoded on read, base64 in the line layout of "binary" values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xml_test_util.h"

namespace qlx {
namespace {

// The raw text goes between double quotes in an attribute, so it must not contain a plain double
// quote itself. The checks are EXPECT because ASSERT cannot be used in a function that returns a
// value.
std::u16string ReadValue(const std::u16string& raw) {
  CXmlDocument doc;
  doc.SetDocumentText(u"<a v=\"" + raw + u"\"/>");
  EXPECT_FALSE(doc.IsIllFormed()) << test::U8(raw);
  EXPECT_TRUE(doc.FindElement(u"a"));
  return doc.GetAttribute(u"v");
}

TEST(XmlReferences, DecodedOrKeptAsWritten) {
  struct Case {
    const char16_t* raw;
    const char16_t* decoded;
  };
  // Numeric references may be decimal or hexadecimal, with leading zeros. U+10437 lies above
  // U+FFFF and becomes the two units D801 DC37. Names are case-sensitive: yuml is U+00FF, Yuml is
  // U+0178. The twenty-digit number exceeds 64 bits, so a sum that wrapped round could pass for a
  // valid character.
  const Case cases[] = {
      {u"&amp;&lt;&gt;&apos;&quot;", u"&<>'\""},
      {u"&#65;&#x42;&#x6a;&#0000067;", u"ABjC"},
      {u"&#x10437;", u"\U00010437"},
      {u"&#9;&#10;&#13;", u"\t\n\r"},
      {u"&nbsp;&iexcl;&eacute;&yuml;&Yuml;&THORN;", u"\u00a0\u00a1\u00e9\u00ff\u0178\u00de"},
      {u"&euro;&ndash;&hellip;&trade;&OElig;", u"\u20ac\u2013\u2026\u2122\u0152"},
      // Values that no character of the file could hold stay as written.
      {u"&#0;&#1;&#xD800;&#xFFFE;&#x110000;&#99999999999999999999;", u"&#0;&#1;&#xD800;&#xFFFE;&#x110000;&#99999999999999999999;"},
      // Unknown names, and names in the wrong case, stay as written.
      {u"&unknown;&Amp;&EURO;&nbspx;", u"&unknown;&Amp;&EURO;&nbspx;"},
      {u"plain", u"plain"},
      {u"", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadValue(c.raw), c.decoded) << test::U8(c.raw);
}

// The text opens with CR LF and holds 64 digits, or 48 bytes, to a line. A full line or a padded
// group is followed by CR LF; an unpadded group that leaves its line short is not.
TEST(XmlBase64, LineLayout) {
  struct Case {
    size_t size;
    std::u16string text;
  };
  // Zero bytes encode to the digit A throughout, so the expected texts differ in layout and
  // padding alone.
  const std::u16string line(64, u'A');
  const Case cases[] = {
      {0, u"\r\n"},
      {1, u"\r\nAA==\r\n"},
      {2, u"\r\nAAA=\r\n"},
      {3, u"\r\nAAAA"},
      {47, u"\r\n" + line.substr(0, 63) + u"=\r\n"},  // a padded group that completes a line: one CR LF
      {48, u"\r\n" + line + u"\r\n"},
      {49, u"\r\n" + line + u"\r\nAA==\r\n"},
      {51, u"\r\n" + line + u"\r\nAAAA"},
      {96, u"\r\n" + line + u"\r\n" + line + u"\r\n"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> zeros(c.size, 0);
    EXPECT_EQ(CXmlDocument::EncodeBase64(zeros.data(), zeros.size()), c.text) << c.size;
  }
  const uint8_t bytes[] = {0x01, 0x02, 0x03};
  EXPECT_EQ(CXmlDocument::EncodeBase64(bytes, 3), u"\r\nAQID");
  EXPECT_EQ(CXmlDocument::EncodeBase64(bytes, 1), u"\r\nAQ==\r\n");
  EXPECT_EQ(CXmlDocument::EncodeBase64(nullptr, 0), u"\r\n");
}

TEST(XmlBase64, RoundTripAndDecodingRules) {
  // Sizes up to 200 cover each remainder modulo 3 and run past four full lines of 48 bytes.
  for (size_t size = 0; size <= 200; ++size) {
    std::vector<uint8_t> data(size);
    // The factor 37 is odd, so no byte value repeats within 200 positions and a misplaced byte is
    // noticed.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
    EXPECT_EQ(CXmlDocument::DecodeBase64(CXmlDocument::EncodeBase64(data.data(), size)), data) << size;
  }
  std::vector<uint8_t> limit(CXmlDocument::kMaxBinaryBytes, 0xA5);
  EXPECT_EQ(CXmlDocument::DecodeBase64(CXmlDocument::EncodeBase64(limit.data(), limit.size())), limit);
  // One byte over the limit makes the decoder return nothing at all, not a shortened value.
  limit.push_back(0x5A);
  EXPECT_TRUE(CXmlDocument::DecodeBase64(CXmlDocument::EncodeBase64(limit.data(), limit.size())).empty());

  using Bytes = std::vector<uint8_t>;
  EXPECT_EQ(CXmlDocument::DecodeBase64(u"AQ=="), (Bytes{0x01}));
  // CR and LF are skipped wherever they stand, even alone or inside a group of four.
  EXPECT_EQ(CXmlDocument::DecodeBase64(u"A\r\nQ\nI\rD"), (Bytes{0x01, 0x02, 0x03}));
  EXPECT_EQ(CXmlDocument::DecodeBase64(u"AQI"), (Bytes{0x01, 0x02}));          // no padding
  // The values 0 and 16 give the bits 000000 010000, whose first eight make 0x01, just as "AQ=="
  // does.
  EXPECT_EQ(CXmlDocument::DecodeBase64(u" Q=="), (Bytes{0x01}));               // ' ' is a digit of value 0
  EXPECT_EQ(CXmlDocument::DecodeBase64(u"//8="), (Bytes{0xFF, 0xFF}));
  EXPECT_TRUE(CXmlDocument::DecodeBase64(u"").empty());
  EXPECT_TRUE(CXmlDocument::DecodeBase64(u"\r\n").empty());
  // A single digit carries six bits, too few for a byte.
  EXPECT_TRUE(CXmlDocument::DecodeBase64(u"A").empty());
  EXPECT_TRUE(CXmlDocument::DecodeBase64(u"====").empty());
  // Oversized by digits alone, whatever they hold.
  EXPECT_TRUE(CXmlDocument::DecodeBase64(std::u16string(5460, u'#')).empty());
  // 5456 digits are 1364 groups, or 4092 bytes, and are accepted; the 5460 above would make 4095
  // and are refused. '#' is no base64 digit, yet it counts towards the size and still yields
  // output.
  EXPECT_EQ(CXmlDocument::DecodeBase64(std::u16string(5456, u'#')).size(), 4092u);
}

}  // namespace
}  // namespace qlx
