// Conversions between UTF-16 and the code pages that a property file may be written in.
//
// A code page is known by one table that is the same on every system: the name an XML
// declaration gives it ("windows-1252", "Shift_JIS", "ISO-8859-1", ...), its Windows number and
// the iconv name of the same mapping. Windows converts through MultiByteToWideChar and
// WideCharToMultiByte with the number; POSIX through iconv with the name (Shift_JIS is iconv's
// CP932, which is the table Windows means by that name: 0x5C is the backslash, not the yen).
//
// All functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qlx::platform {

struct CodePage {
  const char* name;       // canonical name ("windows-1252"), for messages and tests
  uint32_t windowsId;     // Windows code page number
  const char* iconvName;  // iconv's name for the same mapping
  bool singleByte;        // one byte per character (the sets a Linux locale may name as ANSI)
};

// The code page that `name` stands for, compared without regard to case, '-' and '_' (so
// "Shift_JIS", "shift-jis" and "SJIS" are one), or nullptr when the table does not know it.
const CodePage* FindCodePage(std::string_view name);

// The system's ANSI code page: Windows: GetACP() (windows-1252 when it is none of the table, such
// as UTF-8); POSIX: the single-byte set that the environment's locale names (LC_ALL, LC_CTYPE,
// LANG), else windows-1252.
const CodePage& AnsiCodePage();

// Decodes `bytes` into `out` (replaced). A byte sequence that is no character of the code page
// is replaced (POSIX: U+FFFD per byte; Windows: the system's replacement) and sets `damaged`.
// false, with `out` untouched, when this system cannot convert the code page at all.
bool DecodeCodePage(const CodePage& codePage, std::string_view bytes, std::u16string& out, bool& damaged);

// Encodes `text` into `out` (replaced). A character that the code page lacks (and a lone
// surrogate) becomes the code page's default character, usually '?', and sets `lossy`; no
// best-fit substitution is made. false, with `out` untouched, when the code page is unavailable.
bool EncodeCodePage(const CodePage& codePage, std::u16string_view text, std::string& out, bool& lossy);

// For the system converters: the row of a Windows number (nullptr when none), and windows-1252.
const CodePage* FindCodePageById(uint32_t windowsId);
const CodePage& DefaultAnsiCodePage();

}  // namespace qlx::platform
