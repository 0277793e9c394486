// Conversions between the library's UTF-16 strings and UTF-8, and small text helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qlx {

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
// UTF-8 to UTF-16; an invalid sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
// Appends the UTF-8 form of one code point (at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t codePoint);
// true when the bytes are well-formed UTF-8 (no overlong forms, no encoded surrogates).
bool IsValidUtf8(std::string_view bytes);

// Length of a NUL-terminated UTF-16 string; 0 for nullptr.
size_t Length16(const char16_t* text);

// The standard wide-string-to-integer reading: leading white space, an optional sign, then
// decimal digits up to the first other character; 0 without digits; saturated to the signed
// 32-bit range and delivered as its 32-bit pattern.
uint32_t ParseSignedDecimal(std::u16string_view text);
// The same reading without saturation to 32 bits: the value as a wide `long` would hold it
// (64-bit), saturated to the 64-bit range.
int64_t ParseLongDecimal(std::u16string_view text);

// Unsigned decimal text of a 32-bit value: digits only, "0" for zero.
std::u16string FormatUnsigned(uint32_t value);

}  // namespace qlx
