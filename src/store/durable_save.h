// The file protocol under CPropertyStore::Save and the recovery step: a document is written to
// "<file>backup" first and then swapped in with a write-through replacement, so that the property
// file on disk always holds either its previous or its new content, never a mix of both. Also the
// access rights of new files and the location of the property files.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "xml/xml_document.h"

namespace qlx {

// The ceiling on a property file's size on disk. A save that would make the file larger than
// this, and larger than it already is, is refused and writes nothing: one caller (a network
// client of the service, say) cannot grow the file without bound and slow every other call.
// 999 ports with every setting (texts of 64 characters) and four custom values each (a number, a
// text of 256 characters, two binary values of 1 KB) take 5.4 MB in UTF-8, a third of it, and
// 10.8 MB in UTF-16.
constexpr size_t kMaxPropertyFileBytes = size_t{16} << 20;

enum class SaveResult {
  kSaved,         // the file holds the document
  kFailed,        // the write or the replacement failed; the file holds its previous content
  kRefusedLink,   // a link stands at the file's or the temporary file's name; nothing written
  kRefusedSize,   // the file would pass kMaxPropertyFileBytes; nothing written
};

// The temporary file of a property file: its full path followed directly by "backup".
std::u16string BackupPathOf(const std::u16string& filePath);

// Writes the document to BackupPathOf(filePath) (created afresh, never through a link, with the
// owner and rights of the file it is to replace) and replaces filePath by it. A file that did not
// exist is created empty just before the replacement (the replacement needs one to replace) and
// gets the Everyone rights afterwards. Anything but kSaved leaves the previous content:
// - the temporary file could not be written: it is removed and the property file is untouched;
// - the replacement failed with the property file still in place: the temporary file is
//   removed, and should that fail, the next open still does not install it (RecoverFromBackup
//   installs only in place of a missing file);
// - the replacement lost the property file itself (possible on Windows): the temporary file is
//   moved in all the same, and the save succeeds when that works; otherwise it stays as the only
//   copy of the data, for the next open to install.
// `beforeReplacement`, when given, runs once the temporary file is on disk and before anything
// else is done to the property file (its creation included): a companion file put in place there
// reaches the disk no later than the replacement (the folder's flush after it). false from it
// stops the save as a failed write does (kFailed, the temporary file removed).
// An empty filePath writes nothing and gives kFailed.
SaveResult SaveThroughBackup(const CXmlDocument& document, const std::u16string& filePath,
                             const std::function<bool()>& beforeReplacement = nullptr);

// true when the document may be written to a property file: it passes the document check and its
// one root element is "xmlroot". Anything else would leave a file that the store cannot read back
// (or one that has lost its root), so it is never written. Moves the document's cursor.
bool IsWritablePropertyDocument(CXmlDocument& document);

// Completes a save whose replacement got half-way: when "<fullPath>backup" passes the document
// check and its root is "xmlroot" (what Save writes) and the file at fullPath is missing, the
// backup takes its place (the file created first with the Everyone rights). Such a backup beside
// a file that is in place belongs to a save that never reached its replacement or whose
// replacement failed: it is removed, not installed. Any other backup stays where it is for the
// next save to overwrite. Every failure is ignored. Call it under the file's cross-process lock,
// before loading the file.
void RecoverFromBackup(const std::u16string& fullPath);

// Gives Everyone read, write, execute and delete rights on the file through an explicit entry
// (POSIX: read and write for group and other). Failures are silent.
void GrantEveryoneAccess(const std::u16string& fullPath);

// The full path of a property file: data folder, "zorvel", "quillane", then the name (a full path
// is returned as it stands); the two folders are created when absent. Empty when the data folder
// cannot be found or created: such a file can be neither read nor saved.
std::u16string PropertyFilePath(const std::u16string& fileName);
// The same path for the calls that open a property file again and again: the two folders are
// created only the first time this process names a file of a machine-wide folder (the process
// that removes them knows it, or an open finds the folder missing: see ForgetDataFolder). A name
// with a separator (a full path among them) goes through PropertyFilePath itself.
std::u16string KnownPropertyFilePath(const std::u16string& fileName);
// Forgets the data folder that KnownPropertyFilePath has made: the next call looks the
// machine-wide folder up again and creates the two folders when absent. For an open that found
// the file's folder missing (someone removed it while this process ran).
void ForgetDataFolder();

}  // namespace qlx
