// Save through the temporary file, recovery of a save that stopped before its replacement, the
// access rights of new files and the location of the property files.
//
// States of one property file on disk, and what the next open makes of them:
//   clean                  file complete, no temporary file        loads the file
//   interrupted write      file as before, temporary file partial   the temporary file fails the
//                                                                   check and is left; loads the file
//   replacement not done   file as before (or empty, as the first  the temporary file is removed;
//   or failed              save creates it), temporary file         loads the file
//                          complete
//   replacement half done  file missing, temporary file complete    the temporary file takes the
//                                                                   file's place; loads the new content
//   never created          neither exists                           not found (or created empty)
//
// A complete temporary file beside the property file is therefore never installed: it is either
// a save that stopped before its replacement (never reported, so the previous content is a whole
// state the caller may find) or one whose replacement failed and was reported as failed, whose
// change must not come back. Only a replacement that got half-way leaves the property file
// missing (on POSIX the rename is atomic and never does; on Windows a replacement that could not
// move the new file in does), and then the temporary file is all that holds the data.
#include "store/durable_save.h"

#include <mutex>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "store/property_store.h"

namespace qlx {

namespace {

constexpr char16_t kRootName[] = u"xmlroot";

bool IsMissing(const std::u16string& path) {
  return platform::FileAttributesError(path) == platform::ErrorKind::kFileNotFound;
}

}  // namespace

std::u16string BackupPathOf(const std::u16string& filePath) { return filePath + u"backup"; }

bool IsWritablePropertyDocument(CXmlDocument& document) {
  if (!document.CheckDocument()) return false;
  // The check has made the first element the only one at the document level.
  document.ResetToDocument();
  return document.FindElement(kRootName);
}

namespace {

SaveResult SaveBytes(std::string_view bytes, const std::u16string& filePath,
                     const std::function<bool()>& beforeReplacement) {
  if (bytes.empty()) return SaveResult::kFailed;
  if (bytes.size() > kMaxPropertyFileBytes) {
    // A file that is already past the ceiling (written by other means) may still shrink.
    std::string current;
    if (platform::ReadWholeFile(filePath, current) || bytes.size() > current.size()) {
      return SaveResult::kRefusedSize;
    }
  }
  const bool missing = IsMissing(filePath);
  const std::u16string backup = BackupPathOf(filePath);
  const auto failure = [](const platform::Error& error) {
    return error == platform::ErrorKind::kStoppedOnLink ? SaveResult::kRefusedLink : SaveResult::kFailed;
  };
  if (const platform::Error rc = platform::WriteReplacementFile(backup, bytes.data(), bytes.size(), filePath)) {
    // A temporary file that reached the disk in full despite the error would otherwise be taken
    // for an unfinished save. A link at either name was left alone, and so is it now.
    if (rc != platform::ErrorKind::kStoppedOnLink) (void)platform::DeleteFileAt(backup);
    return failure(rc);
  }
  if (beforeReplacement && !beforeReplacement()) {
    (void)platform::DeleteFileAt(backup);
    return SaveResult::kFailed;
  }
  // Created only now, once the new content is safe in the temporary file: a failed write never
  // leaves an empty property file behind.
  const platform::Error created = missing ? platform::CreateEmptyFile(filePath) : platform::Error();
  if (created == platform::ErrorKind::kStoppedOnLink) {
    (void)platform::DeleteFileAt(backup);
    return SaveResult::kRefusedLink;
  }
  if (const platform::Error replaced = platform::ReplaceFileWriteThrough(filePath, backup)) {
    // Without a file to replace (its creation failed) nothing was lost either.
    if (created || platform::FileAttributesError(filePath).ok()) {
      // The previous content is whole: the temporary file goes. Should the removal fail, the
      // next open leaves it all the same, since the property file is in place.
      (void)platform::DeleteFileAt(backup);
      return failure(replaced);
    }
    // The replacement lost the property file itself: the temporary file is the only copy left of
    // the data. Put it in place; when that fails too it stays for the next open to install.
    if (platform::CreateEmptyFile(filePath) || platform::ReplaceFileWriteThrough(filePath, backup)) {
      return SaveResult::kFailed;
    }
    platform::GrantEveryoneAccess(filePath);
    return SaveResult::kSaved;
  }
  if (missing) platform::GrantEveryoneAccess(filePath);
  return SaveResult::kSaved;
}

}  // namespace

SaveResult SaveThroughBackup(const CXmlDocument& document, const std::u16string& filePath,
                             const std::function<bool()>& beforeReplacement) {
  if (filePath.empty()) return SaveResult::kFailed;
  // The bytes go from the document's reused buffer straight to the temporary file.
  SaveResult result = SaveResult::kFailed;
  document.UseEncodedDocument([&](std::string_view bytes) {
    result = SaveBytes(bytes, filePath, beforeReplacement);
    return true;
  });
  return result;
}

void RecoverFromBackup(const std::u16string& fullPath) {
  if (fullPath.empty()) return;
  const std::u16string backup = BackupPathOf(fullPath);
  std::string bytes;
  if (platform::ReadWholeFileIfPresent(backup, bytes)) return;  // the usual case: there is none
  CXmlDocument scratch;
  scratch.LoadBytes(bytes);
  scratch.ParseDocument();
  // Only what a save would have written is considered; a partial file stays until the next save
  // overwrites it.
  if (!IsWritablePropertyDocument(scratch)) return;
  if (!IsMissing(fullPath)) {
    // Beside a property file in place, a complete temporary file is a save that never reached
    // its replacement or one whose replacement failed: not installed (see the table above).
    (void)platform::DeleteFileAt(backup);
    return;
  }
  (void)platform::CreateEmptyFile(fullPath);
  platform::GrantEveryoneAccess(fullPath);
  (void)platform::ReplaceFileWriteThrough(fullPath, backup);
}

void GrantEveryoneAccess(const std::u16string& fullPath) { platform::GrantEveryoneAccess(fullPath); }

std::u16string PropertyFilePath(const std::u16string& fileName) {
  std::u16string folder;
  if (platform::IsFullPath(fileName)) return fileName;
  // Without a data folder there is no place for the file: the bare name would put it in whatever
  // folder the caller happens to run in, where no other process looks.
  if (!platform::CommonAppDataFolder(folder, false) && !platform::CommonAppDataFolder(folder, true)) {
    return u"";
  }
  // A folder that cannot be created shows up as a failing read or save of the file itself. Each
  // folder created is flushed into its parent before this returns (platform::CreateFolder), so
  // the first change saved in it cannot lose it at a power cut.
  std::u16string path = platform::JoinPath(folder, u"zorvel");
  (void)platform::CreateFolder(path);
  path = platform::JoinPath(path, u"quillane");
  (void)platform::CreateFolder(path);
  return platform::JoinPath(path, fileName);
}

namespace {

// The folder of the property files as this process last made it, and the machine-wide folder it
// was made in. Neither moves while the process runs (the machine-wide folder is resolved once,
// see platform::CommonAppDataFolder), so the two folders are created once for each machine-wide
// folder; an open that finds the folder gone has it made again (ForgetDataFolder).
std::mutex g_dataFolderMutex;
std::u16string g_dataFolderBase;
std::u16string g_dataFolder;
uint64_t g_dataFolderGeneration = 0;

}  // namespace

std::u16string KnownPropertyFilePath(const std::u16string& fileName) {
  std::u16string base;
  if (fileName.empty() || fileName.find_first_of(u"/\\") != std::u16string::npos) return PropertyFilePath(fileName);
  if (!platform::CommonAppDataFolder(base, false) && !platform::CommonAppDataFolder(base, true)) {
    return u"";
  }
  const uint64_t generation = platform::CommonAppDataGeneration();
  std::lock_guard<std::mutex> guard(g_dataFolderMutex);
  if (base != g_dataFolderBase || g_dataFolder.empty() || generation != g_dataFolderGeneration) {
    const std::u16string file = PropertyFilePath(fileName);
    if (file.empty()) return file;
    g_dataFolderBase = base;
    g_dataFolderGeneration = generation;
    g_dataFolder = file.substr(0, file.size() - fileName.size());
    return file;
  }
  return g_dataFolder + fileName;
}

void ForgetDataFolder() { platform::ForgetCommonAppDataFolder(); }

}  // namespace qlx
