// Escaping of attribute values on write and decoding of references on read. Internal to src/xml.
#pragma once

#include <string>
#include <string_view>

namespace qlx::platform {
struct CodePage;
}

namespace qlx::xml {

// The value as it is written between double quotes: '&', '<', '>', the apostrophe and the double
// quote as "&amp;", "&lt;", "&gt;", "&apos;" and "&quot;", everything else (CR, LF and tab
// included) as it is. With a code page, a character that it cannot hold is written as a
// hexadecimal character reference ("&#x30DD;"), so that saving the file loses nothing.
std::u16string EscapeAttributeValue(std::u16string_view value, const platform::CodePage* codePage);

// The text of a raw attribute value with its references decoded:
// - "&amp;" "&lt;" "&gt;" "&apos;" "&quot;";
// - "&#digits;" and "&#xhex;" of a character that XML allows (tab, LF, CR, U+0020..U+D7FF,
//   U+E000..U+FFFD, U+10000..U+10FFFF); a reference to any other value (such as "&#0;", a
//   surrogate, or beyond U+10FFFF) is kept as written, never turned into a character that the
//   file could not hold;
// - the named references of HTML 4 for Latin-1 (U+00A0..U+00FF, "nbsp" to "yuml"), its special
//   set ("OElig", "euro", "ndash", "lsquo", ...) and "fnof", "bull", "hellip", "trade", which
//   together name every character of windows-1252;
// - any other "&name;", and an '&' that begins no reference, kept as written.
// No attribute-value normalisation: CR, LF and tab read back as they stand.
std::u16string DecodeReferences(std::u16string_view raw);
// The same, appended to `out`.
void AppendDecodedReferences(std::u16string_view raw, std::u16string& out);

}  // namespace qlx::xml
