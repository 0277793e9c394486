#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <atomic>
#include <mutex>

#include "platform/fs.h"
#include "platform/system_fs.h"
#include "platform/test_seams.h"
#include "platform/win32/handle.h"
#include "platform/win32/wide.h"

namespace qlx::platform {

namespace {

// The flags of every file this table creates: write-through, and a reparse point (a symbolic
// link) at the file's own name is opened as itself rather than followed. Creation is exclusive
// (CREATE_NEW) after a stale plain file was deleted, so a reparse point planted at the name makes
// the creation fail instead of writing wherever it points. Creating a symbolic link needs a
// privilege that standard accounts lack; a hard link planted at the name is only a name, which
// the deletion removes. Folders above the file are followed as the system resolves them.
constexpr DWORD kCreateFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OPEN_REPARSE_POINT;

// No error when nothing is at the name or a plain file is; kStoppedOnLink for a reparse point,
// kAccessDenied for a folder.
Error PlainOrAbsent(const std::u16string& path, bool& exists) {
  const DWORD attributes = GetFileAttributesW(W(path));
  exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (!exists) return Error();
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Error::Of(ErrorKind::kStoppedOnLink);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Error::Of(ErrorKind::kAccessDenied);
  return Error();
}

// Removes a stale plain file at the name; refuses anything else.
Error RemoveStale(const std::u16string& path) {
  bool exists = false;
  if (const Error rc = PlainOrAbsent(path, exists)) return rc;
  if (exists && !DeleteFileW(W(path))) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return Error::FromSystem(error);
  }
  return Error();
}

// `cleared`: the name was cleared just before, so something found there now was put there since;
// otherwise a name that is taken gives kAlreadyExists, for the caller to clear it.
Error CreateNewAndWrite(const std::u16string& path, const void* data, size_t size, bool cleared) {
  const win32::UniqueHandle file(CreateFileW(W(path), GENERIC_WRITE, 0, nullptr, CREATE_NEW, kCreateFlags, nullptr));
  if (!file.Valid()) {
    const DWORD error = GetLastError();
    bool exists = false;
    if (error == ERROR_FILE_EXISTS && !cleared) return Error::Of(ErrorKind::kAlreadyExists);
    // Something was put at the name after it was cleared: say what it is.
    if (error == ERROR_FILE_EXISTS) {
      const Error what = PlainOrAbsent(path, exists);
      return what ? what : Error::Of(ErrorKind::kAccessDenied);
    }
    return Error::FromSystem(error);
  }
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(file.Get(), p, chunk, &written, nullptr) || written == 0) {
      const DWORD error = GetLastError();
      return Error::FromSystem(error != 0 ? error : ERROR_WRITE_FAULT);
    }
    p += written;
    size -= written;
  }
  if (!FlushFileBuffers(file.Get())) return Error::Last();
  return Error();
}

}  // namespace

Error SysReadFile(const std::u16string& path, std::string& bytes) {
  const win32::UniqueHandle file(CreateFileW(W(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.Valid()) return Error::Last();
  // The attributes alone: GetFileInformationByHandle would also ask the volume for its serial
  // number, a round trip of its own on every read.
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (GetFileInformationByHandleEx(file.Get(), FileAttributeTagInfo, &info, sizeof(info)) &&
      (info.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    // Opened as itself: a link at the name is not read through.
    return Error::Of((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? ErrorKind::kStoppedOnLink
                                                                                 : ErrorKind::kAccessDenied);
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.Get(), &size)) return Error::Last();
  if (size.QuadPart > 0x7FFFFFFF) return Error::FromSystem(ERROR_FILE_TOO_LARGE);
  // Straight into the caller's string: a caller that passes a string it has used before reads
  // without any allocation.
  bytes.resize(static_cast<size_t>(size.QuadPart));
  size_t got = 0;
  while (got < bytes.size()) {
    DWORD n = 0;
    if (!ReadFile(file.Get(), &bytes[got], static_cast<DWORD>(bytes.size() - got), &n, nullptr)) {
      const DWORD error = GetLastError();
      bytes.clear();
      return Error::FromSystem(error);
    }
    if (n == 0) break;
    got += n;
  }
  bytes.resize(got);
  return Error();
}

// The name is usually free: only when something is there is it looked at, and a stale plain file
// removed before the second try.
Error SysWriteFile(const std::u16string& path, const void* data, size_t size) {
  const Error first = CreateNewAndWrite(path, data, size, false);
  if (first != ErrorKind::kAlreadyExists) return first;
  if (const Error rc = RemoveStale(path)) return rc;
  return CreateNewAndWrite(path, data, size, true);
}

// The temporary file needs no rights of its own: ReplaceFileW carries the replaced file's access
// list over to it.
Error SysWriteReplacement(const std::u16string& path, const void* data, size_t size,
                             const std::u16string& replaced) {
  bool exists = false;
  if (const Error rc = PlainOrAbsent(replaced, exists)) return rc;
  return SysWriteFile(path, data, size);
}

Error SysCreateEmptyFile(const std::u16string& path) { return CreateNewAndWrite(path, "", 0, true); }

Error SysFileAttributes(const std::u16string& path) {
  if (GetFileAttributesW(W(path)) == INVALID_FILE_ATTRIBUTES) return Error::Last();
  return Error();
}

Error SysReplaceFile(const std::u16string& replaced, const std::u16string& replacement) {
  bool exists = false;
  if (const Error rc = PlainOrAbsent(replaced, exists)) return rc;
  if (const Error rc = PlainOrAbsent(replacement, exists)) return rc;
  if (!ReplaceFileW(W(replaced), W(replacement), nullptr, REPLACEFILE_WRITE_THROUGH, nullptr, nullptr)) {
    return Error::Last();
  }
  return Error();
}

// Nothing is flushed here: NTFS logs the new entry, and the write-through replacement of the
// first file saved in the folder commits that log before the save returns.
Error SysCreateFolder(const std::u16string& path) {
  if (CreateDirectoryW(W(path), nullptr)) return Error();
  const DWORD error = GetLastError();
  return error == ERROR_ALREADY_EXISTS ? Error() : Error::FromSystem(error);
}

Error SysDeleteFile(const std::u16string& path) { return DeleteFileW(W(path)) ? Error() : Error::Last(); }

Error SysLinkFile(const std::u16string& existing, const std::u16string& added) {
  bool exists = false;
  if (const Error rc = PlainOrAbsent(existing, exists)) return rc;
  if (!exists) return Error::Of(ErrorKind::kFileNotFound);
  if (!CreateHardLinkW(W(added), W(existing), nullptr)) {
    const DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? Error::Of(ErrorKind::kAlreadyExists)
                                                                       : Error::FromSystem(error);
  }
  return Error();
}

Error SysMoveFile(const std::u16string& target, const std::u16string& source) {
  bool exists = false;
  if (const Error rc = PlainOrAbsent(source, exists)) return rc;
  if (const Error rc = PlainOrAbsent(target, exists)) return rc;
  if (!MoveFileExW(W(source), W(target), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return Error::Last();
  return Error();
}

Error ReadWholeFileIfPresent(const std::u16string& path, std::string& bytes) { return ReadWholeFile(path, bytes); }

namespace {

// The shell's answers so far, by `typeDefault`; empty: not asked yet (or forgotten).
std::mutex g_appDataMutex;
std::u16string g_appData[2];

}  // namespace

bool CommonAppDataFolder(std::u16string& folder, bool typeDefault) {
  if (seams::CommonAppDataOverride(folder)) return true;
  std::lock_guard<std::mutex> guard(g_appDataMutex);
  std::u16string& known = g_appData[typeDefault ? 1 : 0];
  if (known.empty()) {
    wchar_t path[MAX_PATH] = {};
    const HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr,
                                        typeDefault ? SHGFP_TYPE_DEFAULT : SHGFP_TYPE_CURRENT, path);
    if (FAILED(hr)) return false;
    known = U(path);
  }
  folder = known;
  return true;
}

void ForgetCommonAppDataFolder() {
  std::lock_guard<std::mutex> guard(g_appDataMutex);
  g_appData[0].clear();
  g_appData[1].clear();
  seams::NextCommonAppDataGeneration();
}

std::u16string JoinPath(const std::u16string& base, const std::u16string& more) {
  // A path of MAX_PATH or more does not fit PathAppendW: joined by hand so that nothing is cut
  // or dropped silently.
  const auto joinByHand = [&] {
    if (IsFullPath(more)) return more;
    std::u16string out = base;
    if (!out.empty() && out.back() != u'\\') out.push_back(u'\\');
    return out + more;
  };
  wchar_t buffer[MAX_PATH] = {};
  if (base.size() >= MAX_PATH) return joinByHand();
  base.copy(reinterpret_cast<char16_t*>(buffer), base.size());
  if (!PathAppendW(buffer, W(more))) return joinByHand();
  return U(buffer);
}

bool IsFullPath(const std::u16string& p) {
  if (p.size() >= 3 && p[1] == u':' && (p[2] == u'\\' || p[2] == u'/')) return true;
  return p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\';
}

}  // namespace qlx::platform
