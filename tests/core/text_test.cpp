/*
 * Checks reading and writing of decimal numbers and conversion between UTF-8 and UTF-16, mostly on
 * malformed or extreme input.
 */
#include <gtest/gtest.h>

#include "core/text.h"

namespace qlx {
namespace {

TEST(Text, SignedDecimalReading) {
  struct Case {
    const char16_t* text;
    uint32_t expected;
  };
  // Reading stops at the first character that is not a digit, and no digits give 0. Values outside
  // the signed 32-bit range stick at its ends: 4294967295 reads as 0x7FFFFFFF.
  const Case cases[] = {
      {u"0", 0},
      {u"9600", 9600},
      {u"4294967295", 0x7FFFFFFF},
      {u"2147483647", 0x7FFFFFFF},
      {u"2147483648", 0x7FFFFFFF},
      {u"-2147483648", 0x80000000},
      {u"-99999999999999999999999", 0x80000000},
      {u" -1", 0xFFFFFFFF},
      {u"12abc", 12},
      {u"abc", 0},
      {u"", 0},
      {u"+7", 7},
      {u"\t\r\n 42", 42},
      {u"- 1", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSignedDecimal(c.text), c.expected) << std::string(c.text, c.text + 0);
}

TEST(Text, UnsignedFormatting) {
  EXPECT_EQ(FormatUnsigned(0), u"0");
  EXPECT_EQ(FormatUnsigned(9600), u"9600");
  EXPECT_EQ(FormatUnsigned(0xFFFFFFFFu), u"4294967295");
}

TEST(Text, Utf8RoundTripAndValidation) {
  const std::u16string text = u"Caf\u00e9-\u30dd\u30fc\u30c8 \U0001F600";
  EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
  EXPECT_TRUE(IsValidUtf8("plain"));
  EXPECT_FALSE(IsValidUtf8("\xC3"));              // truncated
  EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));      // encoded surrogate
  // A bad byte becomes one U+FFFD and the text around it survives. The literal is split so that
  // "b" is not read as a hex digit.
  EXPECT_EQ(Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");  // lone surrogate
}

}  // namespace
}  // namespace qlx
