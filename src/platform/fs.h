// Files and folders for the property store: the machine-wide data folder, whole-file reads
// with a classified error, write-through writes, and the replacement of a file by another.
//
// Errors are carried as Win32-style codes on every system, so that the callers map them once:
// 0 success, 2 file not found, 3 path not found, 5 access denied, 32 sharing violation,
// 112 disk full, and any other value for the rest (on POSIX: 0x10000 + errno).
//
// Every operation goes through a table of functions that tests may replace (fault injection).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qlx::platform {

constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorOther = 0xFFFF;

// The operations below, as a replaceable table.
struct FileSystemOps {
  // Reads the whole file (opened for reading with read sharing only) into `bytes`, reusing the
  // room the string has; `bytes` is empty after a read that failed once the file was open.
  uint32_t (*readFile)(const std::u16string& path, std::string& bytes);
  // Creates or truncates the file (no sharing), writes all bytes and flushes them to disk
  // before closing (write-through).
  uint32_t (*writeFile)(const std::u16string& path, const void* data, size_t size);
  // Creates an empty file (write access, no sharing, create always, write-through).
  uint32_t (*createEmptyFile)(const std::u16string& path);
  // 0 when something exists at the path, otherwise the error of reading its attributes.
  uint32_t (*fileAttributes)(const std::u16string& path);
  // Replaces `replaced` by `replacement` with write-through; afterwards `replacement` no longer
  // exists under its own name and `replaced` keeps its access rights (and on POSIX its mode and
  // owner). On POSIX the folder is flushed after the rename.
  uint32_t (*replaceFile)(const std::u16string& replaced, const std::u16string& replacement);
  // Creates one folder; an existing folder is no error (0).
  uint32_t (*createFolder)(const std::u16string& path);
  uint32_t (*deleteFile)(const std::u16string& path);
  // Gives Everyone the modify rights on the file (Windows: an explicit entry in its access list;
  // POSIX: read and write for group and other). Failures are silent, as they are for the caller.
  void (*grantEveryoneAccess)(const std::u16string& path);
};

// The table in force (the system's own unless a test installed another).
const FileSystemOps& FileSystem();
// The system's own table, for wrappers that forward to it.
const FileSystemOps& SystemFileSystem();
// Test seam: nullptr restores the system's table. Not exported.
void SetFileSystemForTesting(const FileSystemOps* ops);

inline uint32_t ReadWholeFile(const std::u16string& path, std::string& bytes) {
  return FileSystem().readFile(path, bytes);
}
inline uint32_t WriteWholeFile(const std::u16string& path, const void* data, size_t size) {
  return FileSystem().writeFile(path, data, size);
}
inline uint32_t CreateEmptyFile(const std::u16string& path) { return FileSystem().createEmptyFile(path); }
inline uint32_t FileAttributesError(const std::u16string& path) { return FileSystem().fileAttributes(path); }
inline uint32_t ReplaceFileWriteThrough(const std::u16string& replaced, const std::u16string& replacement) {
  return FileSystem().replaceFile(replaced, replacement);
}
inline uint32_t CreateFolder(const std::u16string& path) { return FileSystem().createFolder(path); }
inline uint32_t DeleteFileAt(const std::u16string& path) { return FileSystem().deleteFile(path); }
inline void GrantEveryoneAccess(const std::u16string& path) { FileSystem().grantEveryoneAccess(path); }

// The machine-wide application-data folder (Windows: CSIDL_COMMON_APPDATA, created when absent;
// POSIX: $QLX_COMMON_APPDATA or /var/lib). `typeDefault` asks for the default rather than the
// current location (Windows: SHGFP_TYPE_DEFAULT). false when it cannot be found.
bool CommonAppDataFolder(std::u16string& folder, bool typeDefault = false);
// Test seam: a folder that CommonAppDataFolder returns instead (empty string restores). Not exported.
void SetCommonAppDataFolderForTesting(const std::u16string& folder);

// Appends a component with one separator between them; a full path as `more` replaces `base`
// (the behaviour of PathAppendW).
std::u16string JoinPath(const std::u16string& base, const std::u16string& more);
// true for a full path (Windows: drive or UNC; POSIX: leading '/').
bool IsFullPath(const std::u16string& path);

}  // namespace qlx::platform
