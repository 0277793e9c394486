// The tool's two output streams. Text is UTF-8 inside the tool; on a Windows console it is
// written as UTF-16 so that every character shows whatever the console's code page, and
// everywhere else (Linux, pipes and files on Windows) as UTF-8 bytes.
#pragma once

#include <string_view>

namespace qlx::tool {

enum class Stream { kOut, kErr };

void Write(Stream stream, std::string_view utf8);
// Flushes both streams; false when the data could not be written (a full disk, a closed pipe).
bool FlushOutput();

}  // namespace qlx::tool
