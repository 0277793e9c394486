// The text forms that the platform speaks to the system in, and that every layer above uses:
// UTF-16 (the library's strings) to and from UTF-8 (POSIX file names, sockets' host names,
// environment values), and the decimal form of a number. Pure functions, the same on every
// system; core/text.h brings them to the layers above together with the library's own readings.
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

// Unsigned decimal text of a 32-bit value: digits only, "0" for zero.
std::u16string FormatUnsigned(uint32_t value);

}  // namespace qlx
