// Windows code-page conversions: MultiByteToWideChar and WideCharToMultiByte.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <climits>

#include "platform/codepage.h"

namespace qlx::platform {

// Both conversions measure with a first call, fill a local buffer with a second, and swap it into
// the caller's string only on success, so a failure leaves that string as it was. Empty input is
// answered early, since the Windows calls reject a zero length. Lengths above INT_MAX are refused
// because those calls take an int.
bool DecodeCodePage(const CodePage& codePage, std::string_view bytes, std::u16string& out, bool& damaged) {
  const UINT id = codePage.windowsId;
  if (!IsValidCodePage(id) || bytes.size() > static_cast<size_t>(INT_MAX)) return false;
  damaged = false;
  if (bytes.empty()) {
    out.clear();
    return true;
  }
  const int length = static_cast<int>(bytes.size());
  DWORD flags = MB_ERR_INVALID_CHARS;
  int units = MultiByteToWideChar(id, flags, bytes.data(), length, nullptr, 0);
  if (units == 0) {
    const DWORD error = GetLastError();
    // Bytes 41 FF in UTF-8 (65001) fail the strict call; the second pass then yields two units, A
    // and U+FFFD, with damaged set.
    if (error == ERROR_NO_UNICODE_TRANSLATION) {
      damaged = true;
    } else if (error != ERROR_INVALID_FLAGS) {
      return false;
    }
    // Converted again with the system's replacement for what does not decode.
    flags = 0;
    units = MultiByteToWideChar(id, flags, bytes.data(), length, nullptr, 0);
    if (units == 0) return false;
  }
  std::u16string text(static_cast<size_t>(units), u'\0');
  if (MultiByteToWideChar(id, flags, bytes.data(), length, reinterpret_cast<wchar_t*>(&text[0]), units) != units) {
    return false;
  }
  out.swap(text);
  return true;
}

bool EncodeCodePage(const CodePage& codePage, std::u16string_view text, std::string& out, bool& lossy) {
  const UINT id = codePage.windowsId;
  if (!IsValidCodePage(id) || text.size() > static_cast<size_t>(INT_MAX)) return false;
  lossy = false;
  if (text.empty()) {
    out.clear();
    return true;
  }
  const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  const int length = static_cast<int>(text.size());
  // No best fit: a character that the code page lacks must show as lost, not as a look-alike.
  DWORD flags = WC_NO_BEST_FIT_CHARS;
  BOOL usedDefault = FALSE;
  // Without best fit, U+0100 in code page 1252 becomes the default character and sets usedDefault,
  // where best fit would give a plain A.
  int size = WideCharToMultiByte(id, flags, wide, length, nullptr, 0, nullptr, &usedDefault);
  if (size == 0 && GetLastError() == ERROR_INVALID_FLAGS) {
    flags = 0;
    size = WideCharToMultiByte(id, flags, wide, length, nullptr, 0, nullptr, &usedDefault);
  }
  if (size == 0) return false;
  std::string bytes(static_cast<size_t>(size), '\0');
  // Cleared so that lossy reflects the converting call alone, not the measuring one.
  usedDefault = FALSE;
  if (WideCharToMultiByte(id, flags, wide, length, &bytes[0], size, nullptr, &usedDefault) != size) return false;
  lossy = usedDefault != FALSE;
  out.swap(bytes);
  return true;
}

const CodePage& AnsiCodePage() {
  // GetACP may name a page that the lookup does not find, hence the null check.
  const CodePage* found = FindCodePageById(GetACP());
  return found != nullptr ? *found : DefaultAnsiCodePage();
}

}  // namespace qlx::platform
