// The system's own file operations, one set for each system (posix/fs.cpp, win32/fs.cpp); fs.cpp
// holds the table of them. What each does is said at its entry of FileSystemOps (fs.h).
#pragma once

#include <cstddef>
#include <string>

#include "platform/error.h"

namespace qlx::platform {

Error SysReadFile(const std::u16string& path, std::string& bytes);
Error SysWriteFile(const std::u16string& path, const void* data, size_t size);
Error SysCreateEmptyFile(const std::u16string& path);
Error SysFileAttributes(const std::u16string& path);
Error SysReplaceFile(const std::u16string& replaced, const std::u16string& replacement);
Error SysCreateFolder(const std::u16string& path);
Error SysDeleteFile(const std::u16string& path);
Error SysWriteReplacement(const std::u16string& path, const void* data, size_t size, const std::u16string& replaced);
Error SysLinkFile(const std::u16string& existing, const std::u16string& added);
Error SysMoveFile(const std::u16string& target, const std::u16string& source);

}  // namespace qlx::platform
