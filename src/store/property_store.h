// CPropertyStore: one property file in memory, addressed by key paths, each change saved before
// the operation returns. Not safe for concurrent use: its owner holds the library-wide lock and
// the file's cross-process lock for the store's whole life. Writes no log records, takes no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xml/xml_document.h"

namespace qlx {

// A reference-counted block of bytes in one heap allocation; an empty value is no buffer at all.
class SharedBuffer {
 public:
  // nullptr when the memory cannot be obtained. The count starts at 1.
  static SharedBuffer* Create(const uint8_t* data, uint64_t size);
  void AddRef();
  void Release();  // frees the block when the count drops below 1
  uint64_t Size() const { return size_; }
  uint8_t* Data();

 private:
  SharedBuffer() = default;
  std::atomic<int64_t> refCount_{1};
  uint64_t size_ = 0;
};

// Owns one reference to a SharedBuffer (or none).
class SharedBufferRef {
 public:
  SharedBufferRef() = default;
  explicit SharedBufferRef(SharedBuffer* adopted) : buffer_(adopted) {}
  SharedBufferRef(const SharedBufferRef& other);
  SharedBufferRef& operator=(const SharedBufferRef& other);
  SharedBufferRef(SharedBufferRef&& other) noexcept;
  SharedBufferRef& operator=(SharedBufferRef&& other) noexcept;
  ~SharedBufferRef();
  SharedBuffer* Get() const { return buffer_; }
  void Reset(SharedBuffer* adopted = nullptr);

 private:
  SharedBuffer* buffer_ = nullptr;
};

// Results of the delete operations.
enum class DeleteOutcome {
  kNotFound,         // nothing was removed; the file is untouched
  kRemoved,          // removed and saved
  kRemovedNotSaved,  // removed in memory, but the save failed: the file still holds it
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
  // replacement; a file that did not exist gets the Everyone rights. true when the file holds
  // the document. false, with the file untouched, when the write or the replacement failed (see
  // durable_save.h), when there is no file path, and when the document is not one well-formed
  // "xmlroot" element (a damaged file that was loaded, or a foreign root): such a file is never
  // overwritten, so that nothing that could be read from it is lost. The document in memory
  // keeps its changes either way.
  bool Save();
  // Why the last Save was refused, when the caller should report that rather than its own
  // failure: QLX_ERR_FILE_ACCESS_DENIED for a link at the file's or its temporary file's name,
  // QLX_ERR_INVALID_ARGUMENT for a change that would take the file past its size ceiling
  // (kMaxPropertyFileBytes). 0 after a save that succeeded or failed for another reason.
  uint32_t SaveRefusal() const;
  void ClearSaveRefusal();
  // While saves are deferred, Save applies the same check of the document and reports what it
  // would, but writes nothing: the changes of many operations stay in memory for one save.
  // SaveDeferred then writes them through Save (0, the refusal's code, or QLX_ERR_FAILED) and
  // ends the deferral; it writes nothing and returns 0 when no change was made.
  void DeferSaves();
  uint32_t SaveDeferred();
  void SetFilePath(const std::u16string& path);
  const std::u16string& FilePath() const;

  // Data operations; each starts at the top position (just inside "xmlroot"; the document level
  // when there is no such root). Key paths: components separated by '/', empty ones dropped; the
  // components before the last name "type" levels by their "value", the last one a leaf by its
  // "id" (or, for the level operations, a level). Out arguments are left untouched on failure.
  // Every change is saved before the operation returns; a change whose save failed stays in
  // memory and is reported as a failure (false, or DeleteOutcome::kRemovedNotSaved).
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
  bool GetBinary(std::u16string_view keyPath, std::u16string_view elementName, SharedBufferRef& inout);
  bool SetValue(std::u16string_view keyPath, std::u16string_view elementName, std::u16string_view valueType,
                std::u16string_view value);
  bool SetPropertyValue(std::u16string_view keyPath, std::u16string_view valueType, std::u16string_view value);
  bool SetNumber(std::u16string_view keyPath, std::u16string_view elementName, uint32_t value);
  bool SetBinary(std::u16string_view keyPath, std::u16string_view elementName, SharedBufferRef buffer);
  bool AddType(std::u16string_view keyPath, std::u16string_view fragment);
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
