/*
 * Reads decimal numbers from UTF-16 text, clamping at the range ends; the 32-bit reading narrows
 * the 64-bit one.
 */
#include "core/text.h"

namespace qlx {

size_t Length16(const char16_t* text) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (text[n] != u'\0') ++n;
  return n;
}

int64_t ParseLongDecimal(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  // Accumulate as a negative number so that the most negative value fits.
  constexpr int64_t kMin = INT64_MIN;
  int64_t value = 0;
  bool saturated = false;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    const int digit = text[i] - u'0';
    if (!saturated) {
      // Tests whether value * 10 - digit would pass the minimum, without overflowing: after
      // 922337203685477580, a digit 8 still fits and a 9 saturates.
      if (value < (kMin + digit) / 10) {
        saturated = true;
      } else {
        value = value * 10 - digit;
      }
    }
  }
  if (saturated) return negative ? INT64_MIN : INT64_MAX;
  // Negating the minimum would overflow, so "9223372036854775808" without a minus gives INT64_MAX.
  if (!negative) return value == kMin ? INT64_MAX : -value;
  return value;
}

uint32_t ParseSignedDecimal(std::u16string_view text) {
  int64_t value = ParseLongDecimal(text);
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  // "-1" comes out as 0xFFFFFFFF.
  return static_cast<uint32_t>(static_cast<int32_t>(value));
}

}  // namespace qlx
