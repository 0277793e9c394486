// POSIX form of the file operations: the Win32 meaning of each (write-through, replace with
// the target's rights kept) built from open/write/fsync/rename and a flush of the folder.
//
// The data folder may be writable by an account other than the caller's (every member of its
// group may change the settings), so nothing here opens, creates, re-modes or renames a file by
// following a symbolic link at its own name: files are created exclusively (O_EXCL|O_NOFOLLOW)
// after a stale plain file was removed, owner and mode are set through the descriptor, and a
// link at the name is refused with kStoppedOnLink. Links among the folders of the path
// are followed (an administrator may move the data folder that way).
//
// Rights on Linux: "every account may change the settings" is membership of the group that owns
// the data folder. Folders are created 02775 (set-group-ID, so that what is made in them belongs
// to that group), property files 0664; nothing is writable by others.
#include "platform/fs.h"
#include "platform/system_fs.h"
#include "platform/test_seams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/text.h"
#include "platform/unique_resource.h"

namespace qlx::platform {

namespace {

// Every descriptor opened here is owned by one of these and closed when it goes. Where the close
// itself must be checked (the end of a write), CloseChecked closes it first.
struct DescriptorTraits {
  using Handle = int;
  static int None() { return -1; }
  static void Release(int fd) { (void)close(fd); }
};
using Descriptor = UniqueResource<DescriptorTraits>;

// Closes `fd` now, reporting a failing close (on some file systems the last word on a write).
int CloseChecked(Descriptor& fd) { return close(fd.Release()); }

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

// Mode of the folders the library creates, and of a property file it creates.
constexpr mode_t kFolderMode = S_ISGID | 0775;
constexpr mode_t kDataRootMode = 0755;
constexpr mode_t kNewFileMode = 0664;

// Set while ReadWholeFileIfPresent runs on this thread: a missing file needs no look at its folder.
thread_local bool t_presenceOnly = false;

// errno as an error; ENOENT is told apart by whether the file's folder exists ("file" against
// "path" not found).
Error FileError(int error, const std::string& path) {
  const Error e = Error::FromSystem(static_cast<uint32_t>(error));
  if (e == ErrorKind::kFileNotFound && error == ENOENT && !t_presenceOnly && !FolderExists(ParentOf(path))) {
    return Error(ErrorKind::kPathNotFound, e.code());
  }
  return e;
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

Error SyncFolder(const std::string& folder) {
  const Descriptor fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return FileError(errno, folder);
  return fsync(fd.Get()) == 0 ? Error() : FileError(errno, folder);
}

// What stands at a name, without following a link there: 0 for nothing, else the lstat mode.
// -1 with errno on a failure other than "nothing there".
int LinkStat(const std::string& path, struct stat& st) {
  if (lstat(path.c_str(), &st) == 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

// The refusal for something at a name that is not a plain file: a link, or a FIFO, socket,
// device or folder put there, is neither followed nor touched.
Error NotAPlainFile(const struct stat&) { return Error::Of(ErrorKind::kStoppedOnLink); }

// The status of what stands at `native`, a link not followed: the error of reading it, or
// NotAPlainFile for anything but a plain file.
Error PlainFileStat(const std::string& native, struct stat& st) {
  if (lstat(native.c_str(), &st) != 0) return FileError(errno, native);
  if (!S_ISREG(st.st_mode)) return NotAPlainFile(st);
  return Error();
}

// Clears the name for a file to be created: a plain file there (a stale one) is removed; a link
// or anything other than a plain file is refused and left alone.
Error RemoveStale(const std::string& path) {
  struct stat st {};
  const int found = LinkStat(path, st);
  if (found < 0) return FileError(errno, path);
  if (found == 0) return Error();
  if (!S_ISREG(st.st_mode)) return NotAPlainFile(st);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return FileError(errno, path);
  return Error();
}

// A new file, created exclusively and without following a link; none with `error` set.
Descriptor CreateExclusive(const std::string& path, mode_t mode, Error& error) {
  Descriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.Valid()) return fd;
  const int saved = errno;
  struct stat st {};
  // Something was put at the name after it was cleared: say what it is.
  error = saved == EEXIST && LinkStat(path, st) == 1 ? NotAPlainFile(st) : FileError(saved, path);
  if (error.ok()) error = Error::Of(ErrorKind::kAccessDenied);
  return fd;
}

// Owner and mode that a file taking the place of `target` gets: the target's owner and group
// and its permission bits without write access for others (and without set-ID bits).
mode_t ReplacementMode(const struct stat& target) { return target.st_mode & 0777 & ~static_cast<mode_t>(S_IWOTH); }

// Gives the open file `fd` the owner and group `uid`/`gid` (as far as this process may: only a
// privileged one gives a file away; another keeps its own) and then `mode` (a change of owner
// may clear mode bits, so the mode goes second).
Error SetOwnerAndMode(int fd, const struct stat& current, uid_t uid, gid_t gid, mode_t mode,
                         const std::string& path) {
  if (current.st_uid != uid || current.st_gid != gid) {
    if (fchown(fd, uid, gid) != 0) {
      if (errno != EPERM) return FileError(errno, path);
      // The group alone may still be given when this account belongs to it; where it may not,
      // the file keeps this account's group.
      if (current.st_gid != gid && fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
      }
    }
  }
  if ((current.st_mode & 07777) != mode && fchmod(fd, mode) != 0) return FileError(errno, path);
  return Error();
}

// Writes all bytes to the new file, flushes it and closes it; the first error.
Error FillAndClose(Descriptor& fd, const void* data, size_t size, const std::string& path) {
  if (!WriteAll(fd.Get(), static_cast<const char*>(data), size) || fsync(fd.Get()) != 0) {
    return FileError(errno, path);
  }
  if (CloseChecked(fd) != 0) return FileError(errno, path);
  return Error();
}

// CreateExclusive at a name that is usually free: only when something is there is it looked at,
// and a stale plain file removed (RemoveStale) before the second try.
Descriptor CreateFresh(const std::string& path, mode_t mode, Error& error) {
  Descriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.Valid()) return fd;
  if (errno != EEXIST) {
    error = FileError(errno, path);
    if (error.ok()) error = Error::Of(ErrorKind::kAccessDenied);
    return fd;
  }
  error = RemoveStale(path);
  return error.ok() ? CreateExclusive(path, mode, error) : Descriptor();
}

// Creates one folder with `mode` (whatever the umask) and flushes its new entry into the parent:
// a change reported in it must not lose the folder at a power cut. An existing folder is no
// error and flushes nothing.
Error MakeFolder(const std::string& native, mode_t mode) {
  if (mkdir(native.c_str(), mode & 0777) != 0) {
    if (errno == EEXIST && FolderExists(native)) return Error();
    return FileError(errno, native);
  }
  {
    const Descriptor fd(open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) return FileError(errno, native);
    // mkdir(2) applies the umask and ignores the set-group-ID bit.
    if (fchmod(fd.Get(), mode) != 0 || fsync(fd.Get()) != 0) return FileError(errno, native);
  }
  return SyncFolder(ParentOf(native));
}

}  // namespace

// Straight into the caller's string, sized once from the file's length: a caller that passes a
// string it has used before reads without any allocation. The length is taken as the end: the
// property files are replaced whole, never written in place, and read under their lock. A file
// that shows no length (a file of the kernel's, say) is read until the end.
Error SysReadFile(const std::u16string& path, std::string& bytes) {
  const std::string native = Native(path);
  // Not through a link at the file's own name, and never blocked by a FIFO planted there.
  const Descriptor file(open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.Valid()) return FileError(errno, native);
  const int fd = file.Get();
  struct stat st {};
  if (fstat(fd, &st) != 0) return FileError(errno, native);
  if (!S_ISREG(st.st_mode)) return FileError(EACCES, native);
  const auto fail = [&](int error) {
    bytes.clear();
    return FileError(error, native);
  };
  const auto size = static_cast<size_t>(st.st_size);
  bytes.resize(size + kReadShift);
  const size_t shift = ReadShift(bytes.data());
  const ssize_t first = ReadUpTo(fd, &bytes[shift], size);
  if (first < 0) return fail(errno);
  size_t got = static_cast<size_t>(first);
  if (shift != 0) std::memmove(&bytes[0], &bytes[shift], got);
  bytes.resize(got);
  if (size == 0) {
    char more[4096];
    for (;;) {
      const ssize_t n = ReadUpTo(fd, more, sizeof(more));
      if (n < 0) return fail(errno);
      if (n == 0) break;
      bytes.append(more, static_cast<size_t>(n));
      got += static_cast<size_t>(n);
    }
  }
  bytes.resize(got);
  return Error();
}

Error SysWriteFile(const std::u16string& path, const void* data, size_t size) {
  const std::string native = Native(path);
  Error error;
  Descriptor fd = CreateFresh(native, 0644, error);
  if (!fd.Valid()) return error;
  return FillAndClose(fd, data, size, native);
}

Error SysWriteReplacement(const std::u16string& path, const void* data, size_t size,
                             const std::u16string& replaced) {
  const std::string native = Native(path);
  const std::string target = Native(replaced);
  struct stat targetStat {};
  const int found = LinkStat(target, targetStat);
  if (found < 0) return FileError(errno, target);
  if (found == 1 && !S_ISREG(targetStat.st_mode)) return NotAPlainFile(targetStat);
  // Owner only while it is written: nobody else can open it before it has its final rights.
  Error error;
  Descriptor fd = CreateFresh(native, 0600, error);
  if (!fd.Valid()) return error;
  struct stat own {};
  if (fstat(fd.Get(), &own) != 0) return FileError(errno, native);
  if (found == 1) {
    error = SetOwnerAndMode(fd.Get(), own, targetStat.st_uid, targetStat.st_gid, ReplacementMode(targetStat), native);
  } else {
    // A first file: the group of its folder, group-writable.
    struct stat folder {};
    const gid_t gid = stat(ParentOf(native).c_str(), &folder) == 0 ? folder.st_gid : own.st_gid;
    error = SetOwnerAndMode(fd.Get(), own, own.st_uid, gid, kNewFileMode, native);
  }
  if (!error.ok()) return error;
  // Data, owner and mode reach the disk with one flush.
  return FillAndClose(fd, data, size, native);
}

Error SysCreateEmptyFile(const std::u16string& path) {
  const std::string native = Native(path);
  Error error;
  Descriptor fd = CreateExclusive(native, 0600, error);
  if (!fd.Valid()) return error;
  struct stat own {};
  struct stat folder {};
  if (fstat(fd.Get(), &own) != 0) return FileError(errno, native);
  const gid_t gid = stat(ParentOf(native).c_str(), &folder) == 0 ? folder.st_gid : own.st_gid;
  if (const Error rc = SetOwnerAndMode(fd.Get(), own, own.st_uid, gid, kNewFileMode, native)) return rc;
  return FillAndClose(fd, "", 0, native);
}

Error SysFileAttributes(const std::u16string& path) {
  const std::string native = Native(path);
  struct stat st {};
  // A link at the name is something at the name, dangling or not.
  if (lstat(native.c_str(), &st) != 0) return FileError(errno, native);
  return Error();
}

Error SysReplaceFile(const std::u16string& replaced, const std::u16string& replacement) {
  const std::string target = Native(replaced);
  const std::string source = Native(replacement);
  struct stat targetStat {};
  // As on Windows, the file to be replaced must exist; and neither name may be a link.
  if (const Error rc = PlainFileStat(target, targetStat)) return rc;
  struct stat sourceStat {};
  if (const Error rc = PlainFileStat(source, sourceStat)) return rc;
  const mode_t mode = ReplacementMode(targetStat);
  if (sourceStat.st_uid != targetStat.st_uid || sourceStat.st_gid != targetStat.st_gid ||
      (sourceStat.st_mode & 07777) != mode) {
    // A replacement not written by writeReplacement: carry the target's owner and rights over
    // through a descriptor (never by name), and flush them with it.
    const Descriptor fd(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid()) return FileError(errno, source);
    struct stat own {};
    if (fstat(fd.Get(), &own) != 0) return FileError(errno, source);
    if (!S_ISREG(own.st_mode)) return Error::Of(ErrorKind::kAccessDenied);
    if (const Error rc = SetOwnerAndMode(fd.Get(), own, targetStat.st_uid, targetStat.st_gid, mode, source)) {
      return rc;
    }
    if (fsync(fd.Get()) != 0) return FileError(errno, source);
  }
  if (rename(source.c_str(), target.c_str()) != 0) return FileError(errno, target);
  return SyncFolder(ParentOf(target));
}

Error SysCreateFolder(const std::u16string& path) { return MakeFolder(Native(path), kFolderMode); }

Error SysDeleteFile(const std::u16string& path) {
  const std::string native = Native(path);
  return unlink(native.c_str()) == 0 ? Error() : FileError(errno, native);
}

Error SysLinkFile(const std::u16string& existing, const std::u16string& added) {
  const std::string source = Native(existing);
  const std::string name = Native(added);
  struct stat st {};
  if (const Error rc = PlainFileStat(source, st)) return rc;
  // link(2) does not follow a symbolic link at `existing` (Linux), and never writes through one
  // at `added`: it fails with EEXIST whatever stands there.
  if (link(source.c_str(), name.c_str()) != 0) return FileError(errno, name);
  return Error();
}

Error SysMoveFile(const std::u16string& target, const std::u16string& source) {
  const std::string to = Native(target);
  const std::string from = Native(source);
  struct stat st {};
  if (const Error rc = PlainFileStat(from, st)) return rc;
  const int found = LinkStat(to, st);
  if (found < 0) return FileError(errno, to);
  if (found == 1 && !S_ISREG(st.st_mode)) return NotAPlainFile(st);
  if (rename(from.c_str(), to.c_str()) != 0) return FileError(errno, to);
  return Error();
}

Error ReadWholeFileIfPresent(const std::u16string& path, std::string& bytes) {
  struct PresenceOnly {
    const bool previous = t_presenceOnly;
    PresenceOnly() { t_presenceOnly = true; }
    ~PresenceOnly() { t_presenceOnly = previous; }
  } scope;
  return FileSystem().readFile(path, bytes);
}

namespace {

// The folder last found in place (or made), by the variable's value it came from; empty: none.
std::mutex g_appDataMutex;
std::string g_appDataBase;
std::u16string g_appDataFolder;

}  // namespace

bool CommonAppDataFolder(std::u16string& folder, bool /*typeDefault*/) {
  if (seams::CommonAppDataOverride(folder)) return true;
  const char* env = std::getenv("QLX_COMMON_APPDATA");
  std::string base = (env != nullptr && env[0] != '\0') ? env : "/var/lib";
  std::lock_guard<std::mutex> guard(g_appDataMutex);
  if (base != g_appDataBase) {
    // Like CSIDL_FLAG_CREATE: the folder itself is created when absent (one level).
    if (!FolderExists(base) && MakeFolder(base, kDataRootMode) && !FolderExists(base)) return false;
    g_appDataBase = base;
    g_appDataFolder = Utf8ToUtf16(base);
  }
  folder = g_appDataFolder;
  return true;
}

void ForgetCommonAppDataFolder() {
  std::lock_guard<std::mutex> guard(g_appDataMutex);
  g_appDataBase.clear();
  seams::NextCommonAppDataGeneration();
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
