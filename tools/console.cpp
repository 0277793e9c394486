#include "console.h"

#include <cstdio>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "core/text.h"
#endif

namespace qlx::tool {

namespace {

std::FILE* File(Stream stream) { return stream == Stream::kOut ? stdout : stderr; }

#ifdef _WIN32
// true when the handle is a console and the text went to it; false for a file or a pipe.
bool WriteToConsole(Stream stream, std::string_view utf8) {
  HANDLE handle = GetStdHandle(stream == Stream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return false;
  // Keep the order with anything that went through the C stream before.
  std::fflush(File(stream));
  const std::u16string wide = Utf8ToUtf16(utf8);
  const wchar_t* data = reinterpret_cast<const wchar_t*>(wide.data());
  size_t left = wide.size();
  while (left > 0) {
    // WriteConsoleW may write less than asked, and old consoles refuse large requests.
    const DWORD chunk = static_cast<DWORD>(left < 8192 ? left : 8192);
    DWORD written = 0;
    // A console that refuses the text cannot be given it another way either.
    if (!WriteConsoleW(handle, data, chunk, &written, nullptr) || written == 0) break;
    data += written;
    left -= written;
  }
  return true;
}
#endif

}  // namespace

void Write(Stream stream, std::string_view utf8) {
#ifdef _WIN32
  if (WriteToConsole(stream, utf8)) return;
#endif
  std::fwrite(utf8.data(), 1, utf8.size(), File(stream));
}

bool FlushOutput() {
  const bool out = std::fflush(stdout) == 0 && !std::ferror(stdout);
  const bool err = std::fflush(stderr) == 0;
  return out && err;
}

}  // namespace qlx::tool
