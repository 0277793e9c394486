// Files and folders for the property store: the machine-wide data folder, whole-file reads
// with a classified error, write-through writes, and the replacement of a file by another.
//
// Errors are platform::Error values (error.h). The kinds these operations report on purpose:
// kFileNotFound, kPathNotFound, kAccessDenied, kSharingViolation, kNoSpace, and kStoppedOnLink
// for a link (POSIX: a symbolic link; Windows: a reparse point) or, on POSIX, anything else that
// is not a plain file standing at the file's own name where a save would create or replace a
// file, which was neither followed nor touched; any other failure keeps the system's code.
//
// Durability, as the power-cut tests model it: a write is on disk when its operation returns
// (data and the file's own metadata, not yet its name); a replacement is on disk with its name
// (the folder is flushed after it); a folder's creation is on disk with its name in the parent;
// a creation of an empty file and a removal are not flushed.
//
// Every operation goes through a table of functions that tests may replace (fault injection).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/error.h"

namespace qlx::platform {

// The operations below, as a replaceable table.
struct FileSystemOps {
  // Reads the whole file (opened for reading with read sharing only) into `bytes`, reusing the
  // room the string has; `bytes` is empty after a read that failed once the file was open. A
  // link at the name is not followed (kStoppedOnLink), anything but a plain file is refused
  // (kAccessDenied).
  Error (*readFile)(const std::u16string& path, std::string& bytes);
  // Writes a new file at the path (no sharing) with all bytes and flushes it before closing
  // (write-through): a plain file already there is removed first; a link there or anything
  // other than a plain file is refused (kStoppedOnLink; Windows: kAccessDenied for a folder) and left as it is; the file is then
  // created exclusively, without following links (POSIX: mode 0644 less the umask).
  Error (*writeFile)(const std::u16string& path, const void* data, size_t size);
  // Creates an empty file that must not exist yet (exclusive, write-through, no link followed);
  // POSIX: mode 0664 and the group of its folder.
  Error (*createEmptyFile)(const std::u16string& path);
  // No error when something exists at the path (a link counts, dangling or not), otherwise the
  // error of reading its attributes.
  Error (*fileAttributes)(const std::u16string& path);
  // Replaces `replaced` by `replacement` with write-through; afterwards `replacement` no longer
  // exists under its own name and `replaced` keeps its access rights (and on POSIX its owner,
  // group and mode, less write access for others). Both must be plain files (a link: kStoppedOnLink). On
  // POSIX the folder is flushed after the rename.
  Error (*replaceFile)(const std::u16string& replaced, const std::u16string& replacement);
  // Creates one folder; an existing folder is no error. POSIX: mode 02775 whatever the
  // umask, and the new entry is flushed into the parent before it returns (Windows: nothing
  // beyond what the file system's own log gives; the replacement's write-through commits it).
  Error (*createFolder)(const std::u16string& path);
  Error (*deleteFile)(const std::u16string& path);
  // Gives every account that may change the settings the modify rights on the file (Windows:
  // an explicit entry for Everyone in its access list; POSIX: the group of its folder, with read
  // and write for the group, read for others, and no write for others). Failures are silent,
  // as they are for the caller.
  void (*grantEveryoneAccess)(const std::u16string& path);
  // The temporary file of a save: as writeFile, and the new file is made to take the place of
  // `replaced` (POSIX: created owner-only, then given the owner, group and mode that
  // replaceFile would carry over from `replaced`, or those of createEmptyFile when `replaced`
  // does not exist, through the descriptor before the data are flushed). `replaced` itself must
  // be a plain file or absent (a link: kStoppedOnLink).
  Error (*writeReplacement)(const std::u16string& path, const void* data, size_t size,
                               const std::u16string& replaced);
  // Gives the plain file at `existing` a second name `added` in the same folder (a hard link:
  // both names are one file, whose content outlives the replacement of either). Nothing may be
  // at `added` (kAlreadyExists); a link at `existing` is refused (kStoppedOnLink). POSIX: not
  // flushed (see above); Windows: CreateHardLinkW.
  Error (*linkFile)(const std::u16string& existing, const std::u16string& added);
  // Moves the plain file `source` to `target` in the same folder, replacing a plain file there
  // (a link at either name: kStoppedOnLink). Unlike replaceFile the target need not exist and
  // keeps nothing of a file it replaces. POSIX: rename(2), not flushed (see above); Windows:
  // MoveFileExW with write-through.
  Error (*moveFile)(const std::u16string& target, const std::u16string& source);
};

// The table in force (the system's own unless a test installed another).
const FileSystemOps& FileSystem();
// The system's own table, for wrappers that forward to it.
const FileSystemOps& SystemFileSystem();
// Test seam: nullptr restores the system's table. Not exported.
void SetFileSystemForTesting(const FileSystemOps* ops);

inline Error ReadWholeFile(const std::u16string& path, std::string& bytes) {
  return FileSystem().readFile(path, bytes);
}
// A read that asks whether the file is there at all (the temporary file of a save, looked for at
// every open, and usually absent): ReadWholeFile through the same operation of the table, except
// that a missing file is kFileNotFound whether or not its folder exists. POSIX otherwise looks at
// the folder to tell kPathNotFound apart, a system call of its own; Windows tells them apart at
// no cost.
Error ReadWholeFileIfPresent(const std::u16string& path, std::string& bytes);
inline Error WriteWholeFile(const std::u16string& path, const void* data, size_t size) {
  return FileSystem().writeFile(path, data, size);
}
inline Error WriteReplacementFile(const std::u16string& path, const void* data, size_t size,
                                     const std::u16string& replaced) {
  return FileSystem().writeReplacement(path, data, size, replaced);
}
inline Error CreateEmptyFile(const std::u16string& path) { return FileSystem().createEmptyFile(path); }
inline Error FileAttributesError(const std::u16string& path) { return FileSystem().fileAttributes(path); }
inline Error ReplaceFileWriteThrough(const std::u16string& replaced, const std::u16string& replacement) {
  return FileSystem().replaceFile(replaced, replacement);
}
inline Error CreateFolder(const std::u16string& path) { return FileSystem().createFolder(path); }
inline Error DeleteFileAt(const std::u16string& path) { return FileSystem().deleteFile(path); }
inline void GrantEveryoneAccess(const std::u16string& path) { FileSystem().grantEveryoneAccess(path); }
inline Error LinkFile(const std::u16string& existing, const std::u16string& added) {
  return FileSystem().linkFile(existing, added);
}
inline Error MoveFileTo(const std::u16string& target, const std::u16string& source) {
  return FileSystem().moveFile(target, source);
}

// The machine-wide application-data folder (Windows: CSIDL_COMMON_APPDATA, created when absent;
// POSIX: $QLX_COMMON_APPDATA or /var/lib, created when absent). `typeDefault` asks for the
// default rather than the current location (Windows: SHGFP_TYPE_DEFAULT). false when it cannot be
// found. Resolved once per process, since the system does not move it while the process runs:
// Windows asks the shell once for each `typeDefault`; POSIX reads the variable at every call
// and looks at (or creates) the folder once for each value it has. ForgetCommonAppDataFolder
// makes the next call ask again.
bool CommonAppDataFolder(std::u16string& folder, bool typeDefault = false);
void ForgetCommonAppDataFolder();
// Changes whenever the folder that CommonAppDataFolder names may have changed or been removed
// (ForgetCommonAppDataFolder, SetCommonAppDataFolderForTesting): what a caller made in it before
// may be gone.
uint64_t CommonAppDataGeneration();
// Test seam: a folder that CommonAppDataFolder returns instead (empty string restores). Not exported.
void SetCommonAppDataFolderForTesting(const std::u16string& folder);

// Appends a component with one separator between them; a full path as `more` replaces `base`
// (the behaviour of PathAppendW).
std::u16string JoinPath(const std::u16string& base, const std::u16string& more);
// true for a full path (Windows: drive or UNC; POSIX: leading '/').
bool IsFullPath(const std::u16string& path);

}  // namespace qlx::platform
