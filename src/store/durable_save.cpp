// Save through the temporary file, recovery of a save that stopped before its replacement, the
// access rights of new files and the location of the property files.
//
// States of one property file on disk, and what the next open makes of them:
//   clean                  file complete, no temporary file        loads the file
//   interrupted write      file as before, temporary file partial   the temporary file fails the
//                                                                   check and is left; loads the file
//   interrupted replace    file as before or missing, temporary     the temporary file replaces the
//                          file complete                            file; loads the new content
//   never created          neither exists                           not found (or created empty)
#include "store/durable_save.h"

#include "platform/fs.h"
#include "store/property_store.h"

namespace qlx {

namespace {

constexpr char16_t kRootName[] = u"xmlroot";

bool IsMissing(const std::u16string& path) {
  return platform::FileAttributesError(path) == platform::kErrorFileNotFound;
}

}  // namespace

std::u16string BackupPathOf(const std::u16string& filePath) { return filePath + u"backup"; }

bool IsWritablePropertyDocument(CXmlDocument& document) {
  if (!document.CheckDocument()) return false;
  // The check has made the first element the only one at the document level.
  document.ResetToDocument();
  return document.FindElement(kRootName);
}

bool SaveThroughBackup(const CXmlDocument& document, const std::u16string& filePath) {
  if (filePath.empty()) return false;
  const bool missing = IsMissing(filePath);
  const std::u16string backup = BackupPathOf(filePath);
  if (!document.WriteDocumentFile(backup)) {
    // A temporary file that reached the disk in full despite the error would otherwise be taken
    // for an interrupted replacement at the next open and bring back a change reported as failed.
    (void)platform::DeleteFileAt(backup);
    return false;
  }
  // Created only now, once the new content is safe in the temporary file: a failed write never
  // leaves an empty property file behind.
  if (missing) (void)platform::CreateEmptyFile(filePath);
  if (platform::ReplaceFileWriteThrough(filePath, backup) != 0) {
    // With the property file still in place the previous content is whole: the temporary file
    // goes, or the next open would install a change that was reported as failed. Only when the
    // replacement lost the property file itself is the temporary file all that is left, and it
    // stays for the next open to install.
    if (platform::FileAttributesError(filePath) == 0) (void)platform::DeleteFileAt(backup);
    return false;
  }
  if (missing) platform::GrantEveryoneAccess(filePath);
  return true;
}

void RecoverFromBackup(const std::u16string& fullPath) {
  if (fullPath.empty()) return;
  const std::u16string backup = BackupPathOf(fullPath);
  CXmlDocument scratch;
  if (scratch.ReadDocumentFile(backup) != 0) return;  // the usual case: there is none
  scratch.ParseDocument();
  // Only what a save would have written is installed; a partial file stays until the next save
  // overwrites it.
  if (!IsWritablePropertyDocument(scratch)) return;
  if (IsMissing(fullPath)) {
    (void)platform::CreateEmptyFile(fullPath);
    platform::GrantEveryoneAccess(fullPath);
  }
  (void)platform::ReplaceFileWriteThrough(fullPath, backup);
}

void GrantEveryoneAccess(const std::u16string& fullPath) { platform::GrantEveryoneAccess(fullPath); }

std::u16string PropertyFilePath(const std::u16string& fileName) {
  std::u16string folder;
  if (!platform::CommonAppDataFolder(folder, false) && !platform::CommonAppDataFolder(folder, true)) {
    return fileName;
  }
  // A folder that cannot be created shows up as a failing read or save of the file itself.
  std::u16string path = platform::JoinPath(folder, u"zorvel");
  (void)platform::CreateFolder(path);
  path = platform::JoinPath(path, u"quillane");
  (void)platform::CreateFolder(path);
  return platform::JoinPath(path, fileName);
}

}  // namespace qlx
