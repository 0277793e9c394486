// The library's text helpers: the readings of numbers in wide text, and (from platform/text.h,
// where the platform needs them too) the conversions between UTF-16 and UTF-8 and the decimal
// form of a number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace qlx {

// Length of a NUL-terminated UTF-16 string; 0 for nullptr.
size_t Length16(const char16_t* text);

// The standard wide-string-to-integer reading: leading white space, an optional sign, then
// decimal digits up to the first other character; 0 without digits; saturated to the signed
// 32-bit range and delivered as its 32-bit pattern.
uint32_t ParseSignedDecimal(std::u16string_view text);
// The same reading without saturation to 32 bits: the value as a wide `long` would hold it
// (64-bit), saturated to the 64-bit range.
int64_t ParseLongDecimal(std::u16string_view text);

}  // namespace qlx
