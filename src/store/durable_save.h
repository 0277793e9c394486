// The file protocol under CPropertyStore::Save and the recovery step: a document is written to
// "<file>backup" first and then swapped in with a write-through replacement, so that the property
// file on disk always holds either its previous or its new content, never a mix of both.
#pragma once

#include <string>

#include "xml/xml_document.h"

namespace qlx {

// The temporary file of a property file: its full path followed directly by "backup".
std::u16string BackupPathOf(const std::u16string& filePath);

// Writes the document to BackupPathOf(filePath) and replaces filePath by it. A file that did not
// exist is created just before the replacement (the replacement needs one to replace) and gets
// the Everyone rights afterwards. false when the property file does not hold the document:
// - the temporary file could not be written: it is removed and the property file is untouched;
// - the replacement failed: the temporary file is removed while the property file is still in
//   place (so that a failed change does not come back at the next open), and stays only when
//   the property file is gone, for the recovery step to install.
// An empty filePath writes nothing and gives false.
bool SaveThroughBackup(const CXmlDocument& document, const std::u16string& filePath);

// true when the document may be written to a property file: it passes the document check and its
// one root element is "xmlroot". Anything else would leave a file that the store cannot read back
// (or one that has lost its root), so it is never written. Moves the document's cursor.
bool IsWritablePropertyDocument(CXmlDocument& document);

}  // namespace qlx
