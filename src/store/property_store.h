// CPropertyStore: one property file in memory, addressed by key paths, each change saved before
// the operation returns. Not safe for concurrent use: its owner holds the library-wide lock and
// the file's cross-process lock for the store's whole life. Writes no log records, takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qlx/qlx.h"
#include "xml/xml_document.h"

namespace qlx {

// What a delete came to: whether something was removed from the document, and the result of
// saving that: 0, or Save's code, when the file then still holds it. Nothing removed saves
// nothing and is 0.
struct DeleteOutcome {
  bool removed = false;
  uint32_t result = QLX_OK;
  bool operator==(const DeleteOutcome& other) const { return removed == other.removed && result == other.result; }
  bool operator!=(const DeleteOutcome& other) const { return !(*this == other); }
};

class CPropertyStore {
 public:
  // A document holding only the root "xmlroot"; no file path.
  CPropertyStore();
  // Builds the path (data folder + "zorvel" + "quillane" + name; a full path stands as given)
  // and reads the file; starts from a fresh root-only document when it cannot be read or fails
  // the document check. Writes nothing.
  explicit CPropertyStore(const std::u16string& fileNameOrPath);
  ~CPropertyStore();
  CPropertyStore(const CPropertyStore&) = delete;
  CPropertyStore& operator=(const CPropertyStore&) = delete;

  // Reads and parses the file at `path` (the document check is not applied: a damaged file loads
  // with whatever parsed); does not change the file path. A file without content (nothing but
  // white space) loads as a new file would start, in the encoding it was read in. 0,
  // QLX_ERR_FILE_NOT_FOUND, QLX_ERR_PATH_NOT_FOUND, QLX_ERR_FILE_ACCESS_DENIED, QLX_ERR_FILE_BUSY
  // or QLX_ERR_FAILED.
  uint32_t Load(const std::u16string& path);
  // Writes the whole document to the file path through "<path>backup" and a write-through
  // replacement; a file that did not exist gets the Everyone rights. 0 when the file holds the
  // document. Otherwise the file is untouched, and the code tells why:
  // - QLX_ERR_FILE_ACCESS_DENIED: a link stands at the file's or its temporary file's name;
  // - QLX_ERR_INVALID_ARGUMENT: the file would pass its size ceiling (kMaxPropertyFileBytes);
  // - QLX_ERR_FAILED: the write or the replacement failed (see durable_save.h), there is no file
  //   path, or the document is not one well-formed "xmlroot" element (a damaged file that was
  //   loaded, or a foreign root): such a file is never overwritten, so that nothing that could be
  //   read from it is lost.
  // The first two are refusals that a caller reports as they are, rather than its own failure.
  // The document in memory keeps its changes either way.
  uint32_t Save();
  // While saves are deferred, Save applies the same check of the document and reports what it
  // would, but writes nothing: the changes of many operations stay in memory for one save.
  // SaveDeferred then writes them through Save (its code) and ends the deferral; it writes
  // nothing and returns 0 when no change was made.
  void DeferSaves();
  // `beforeReplacement`: as SaveThroughBackup's (store/durable_save.h).
  uint32_t SaveDeferred(const std::function<bool()>& beforeReplacement = nullptr);
  void SetFilePath(const std::u16string& path);
  const std::u16string& FilePath() const;

  // Data operations; each starts at the top position (just inside "xmlroot"; the document level
  // when there is no such root). Key paths: components separated by '/', empty ones dropped; the
  // components before the last name "type" levels by their "value", the last one a leaf by its
  // "id" (or, for the level operations, a level). Out arguments are left untouched on failure.
  // Every change is saved before the operation returns. A write returns 0, or QLX_ERR_FAILED when
  // the change could not be made (a value of another type under the key, say), or Save's code
  // when it could not be saved (the change then stays in memory); a delete returns its outcome.
  bool EnumTypes(std::u16string_view keyPath, std::vector<std::u16string>& out);
  bool EnumValueIds(std::u16string_view keyPath, std::u16string_view elementName, std::vector<std::u16string>& out);
  // The same listings handed one name at a time to `visit`, in document order, without a string
  // per name; the view is valid during the call only.
  using NameVisitor = std::function<void(std::u16string_view name)>;
  bool EnumTypes(std::u16string_view keyPath, const NameVisitor& visit);
  bool EnumValueIds(std::u16string_view keyPath, std::u16string_view elementName, const NameVisitor& visit);
  bool GetValue(std::u16string_view keyPath, std::u16string_view elementName, std::u16string_view valueType,
                std::u16string* out);
  bool GetPropertyValue(std::u16string_view keyPath, std::u16string_view valueType, std::u16string& out);
  bool GetPropertyString(std::u16string_view keyPath, std::u16string& out);
  bool GetNumber(std::u16string_view keyPath, std::u16string_view elementName, uint32_t* out);
  bool GetBinary(std::u16string_view keyPath, std::u16string_view elementName, std::vector<uint8_t>& out);
  uint32_t SetValue(std::u16string_view keyPath, std::u16string_view elementName, std::u16string_view valueType,
                    std::u16string_view value);
  uint32_t SetPropertyValue(std::u16string_view keyPath, std::u16string_view valueType, std::u16string_view value);
  uint32_t SetNumber(std::u16string_view keyPath, std::u16string_view elementName, uint32_t value);
  uint32_t SetBinary(std::u16string_view keyPath, std::u16string_view elementName, const uint8_t* data, size_t size);
  uint32_t AddType(std::u16string_view keyPath, std::u16string_view fragment);
  DeleteOutcome DeleteType(std::u16string_view keyPath);
  DeleteOutcome DeleteProperty(std::u16string_view keyPath);
  DeleteOutcome DeleteValue(std::u16string_view keyPath, std::u16string_view elementName);

  // The components of a key path; empty components are dropped.
  static std::vector<std::u16string> SplitPath(std::u16string_view keyPath);

  CXmlDocument& Document();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qlx
