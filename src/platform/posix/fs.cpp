// POSIX form of the file operations: the Win32 meaning of each (write-through, replace with
// the target's rights kept) built from open/write/fsync/rename and a flush of the folder.
#include "platform/fs.h"
#include "platform/access_rights.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/text.h"

namespace qlx::platform {

namespace {

std::string Native(const std::u16string& path) { return Utf16ToUtf8(path); }

std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool FolderExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One mapper from errno to the Win32-style codes; `path` tells "file" from "path" not found.
uint32_t MapErrno(int error, const std::string& path) {
  switch (error) {
    case 0:
      return 0;
    case ENOENT:
      return FolderExists(ParentOf(path)) ? kErrorFileNotFound : kErrorPathNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    default:
      return 0x10000u + static_cast<uint32_t>(error);
  }
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// read(2) until `size` bytes are in or the end is reached; the count read, or -1 with errno.
ssize_t ReadUpTo(int fd, char* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, data + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Where a read puts its data in the destination: 0, or kReadShift when the destination starts
// less than 32 bytes past a page boundary, which is where the allocator places a large block.
// Some processors copy page-cache pages into such a destination several times slower than into
// any other (on AMD EPYC with fast string moves: 200 us instead of 25 us for 330 KB); 64 bytes
// further in the copy runs at full speed, and one move in user space, which the C library does
// well at any distance, puts the data in place.
constexpr size_t kReadShift = 64;

size_t ReadShift(const char* destination) {
  const auto offset = reinterpret_cast<uintptr_t>(destination) % 4096;
  return offset != 0 && offset < 32 ? kReadShift : 0;
}

// Straight into the caller's string, sized once from the file's length: a caller that passes a
// string it has used before reads without any allocation. A file that grows while it is read is
// still read to its end.
uint32_t SysReadFile(const std::u16string& path, std::string& bytes) {
  const std::string native = Native(path);
  const int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return MapErrno(errno, native);
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int error = S_ISDIR(st.st_mode) ? EACCES : errno;
    close(fd);
    return MapErrno(error, native);
  }
  const auto fail = [&](int error) {
    close(fd);
    bytes.clear();
    return MapErrno(error, native);
  };
  const auto size = static_cast<size_t>(st.st_size);
  bytes.resize(size + kReadShift);
  const size_t shift = ReadShift(bytes.data());
  const ssize_t first = ReadUpTo(fd, &bytes[shift], size);
  if (first < 0) return fail(errno);
  size_t got = static_cast<size_t>(first);
  if (shift != 0) std::memmove(&bytes[0], &bytes[shift], got);
  bytes.resize(got);
  if (got == size) {
    // The length said this is all; a small probe confirms the end.
    char more[4096];
    for (;;) {
      const ssize_t n = ReadUpTo(fd, more, sizeof(more));
      if (n < 0) return fail(errno);
      if (n == 0) break;
      bytes.append(more, static_cast<size_t>(n));
      got += static_cast<size_t>(n);
    }
  }
  close(fd);
  bytes.resize(got);
  return 0;
}

uint32_t WriteAndSync(const std::u16string& path, const void* data, size_t size) {
  const std::string native = Native(path);
  const int fd = open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return MapErrno(errno, native);
  if (!WriteAll(fd, static_cast<const char*>(data), size) || fsync(fd) != 0) {
    const int error = errno;
    close(fd);
    return MapErrno(error, native);
  }
  if (close(fd) != 0) return MapErrno(errno, native);
  return 0;
}

uint32_t SysWriteFile(const std::u16string& path, const void* data, size_t size) {
  return WriteAndSync(path, data, size);
}

uint32_t SysCreateEmptyFile(const std::u16string& path) { return WriteAndSync(path, "", 0); }

uint32_t SysFileAttributes(const std::u16string& path) {
  const std::string native = Native(path);
  struct stat st {};
  if (stat(native.c_str(), &st) != 0) return MapErrno(errno, native);
  return 0;
}

uint32_t SyncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return MapErrno(errno, folder);
  const int rc = fsync(fd);
  const int error = errno;
  close(fd);
  return rc == 0 ? 0 : MapErrno(error, folder);
}

uint32_t SysReplaceFile(const std::u16string& replaced, const std::u16string& replacement) {
  const std::string target = Native(replaced);
  const std::string source = Native(replacement);
  struct stat targetStat {};
  // As on Windows, the file to be replaced must exist.
  if (stat(target.c_str(), &targetStat) != 0) return MapErrno(errno, target);
  struct stat sourceStat {};
  if (stat(source.c_str(), &sourceStat) != 0) return MapErrno(errno, source);
  // Carry the target's owner and rights over to the new content, then swap it in atomically.
  // The owner goes first: a change of owner may clear mode bits, the mode is set after it.
  if (sourceStat.st_uid != targetStat.st_uid || sourceStat.st_gid != targetStat.st_gid) {
    // Only a privileged process may give a file away; the others keep their own ownership.
    if (chown(source.c_str(), targetStat.st_uid, targetStat.st_gid) != 0 && errno != EPERM) {
      return MapErrno(errno, source);
    }
  }
  if (chmod(source.c_str(), targetStat.st_mode & 07777) != 0) return MapErrno(errno, source);
  if (rename(source.c_str(), target.c_str()) != 0) return MapErrno(errno, target);
  return SyncFolder(ParentOf(target));
}

uint32_t SysCreateFolder(const std::u16string& path) {
  const std::string native = Native(path);
  if (mkdir(native.c_str(), 0777) == 0) return 0;
  if (errno == EEXIST && FolderExists(native)) return 0;
  return MapErrno(errno, native);
}

uint32_t SysDeleteFile(const std::u16string& path) {
  const std::string native = Native(path);
  return unlink(native.c_str()) == 0 ? 0 : MapErrno(errno, native);
}

const FileSystemOps kSystemOps = {SysReadFile,       SysWriteFile,   SysCreateEmptyFile,
                                  SysFileAttributes, SysReplaceFile, SysCreateFolder,
                                  SysDeleteFile,     GrantEveryoneAccessToFile};

std::atomic<const FileSystemOps*> g_ops{&kSystemOps};

std::mutex g_folderMutex;
std::u16string g_folderOverride;

}  // namespace

const FileSystemOps& FileSystem() { return *g_ops.load(); }
const FileSystemOps& SystemFileSystem() { return kSystemOps; }
void SetFileSystemForTesting(const FileSystemOps* ops) { g_ops.store(ops != nullptr ? ops : &kSystemOps); }

bool CommonAppDataFolder(std::u16string& folder, bool /*typeDefault*/) {
  {
    std::lock_guard<std::mutex> guard(g_folderMutex);
    if (!g_folderOverride.empty()) {
      folder = g_folderOverride;
      return true;
    }
  }
  const char* env = std::getenv("QLX_COMMON_APPDATA");
  std::string base = (env != nullptr && env[0] != '\0') ? env : "/var/lib";
  if (!FolderExists(base)) {
    // Like CSIDL_FLAG_CREATE: the folder itself is created when absent.
    if (mkdir(base.c_str(), 0777) != 0 && !FolderExists(base)) return false;
  }
  folder = Utf8ToUtf16(base);
  return true;
}

void SetCommonAppDataFolderForTesting(const std::u16string& folder) {
  std::lock_guard<std::mutex> guard(g_folderMutex);
  g_folderOverride = folder;
}

std::u16string JoinPath(const std::u16string& base, const std::u16string& more) {
  if (IsFullPath(more)) return more;
  if (base.empty()) return more;
  if (more.empty()) return base;
  std::u16string out = base;
  if (out.back() != u'/') out.push_back(u'/');
  size_t start = 0;
  while (start < more.size() && more[start] == u'/') ++start;
  out.append(more, start, std::u16string::npos);
  return out;
}

bool IsFullPath(const std::u16string& path) { return !path.empty() && path[0] == u'/'; }

}  // namespace qlx::platform
