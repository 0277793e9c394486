// CPropertyStore: key paths over the "type" levels of a property file.
//
// Every operation starts at the top position (just inside "xmlroot", before its first child) and
// descends one of two ways:
// - the strict walk (writes and deletes) enters a level for every component but the last; a
//   missing level is created by the writes and ends the deletes;
// - the lenient walk (reads and listings) enters levels while components name them and stops at
//   the first that does not; that component becomes the key.
// A scan looks at the children of one level from the cursor on; when it fails, the current
// element is the last one it examined, which is where an added element goes.
#include "store/property_store.h"

#include "core/text.h"
#include "qlx/qlx.h"
#include "platform/fs.h"
#include "store/durable_save.h"

namespace qlx {

namespace {

// Views, so that no lookup measures the names again.
constexpr std::u16string_view kRoot = u"xmlroot";
constexpr std::u16string_view kType = u"type";
constexpr std::u16string_view kProperty = u"property";
constexpr std::u16string_view kValueAttr = u"value";
constexpr std::u16string_view kIdAttr = u"id";
constexpr std::u16string_view kValueTypeAttr = u"valuetype";
constexpr std::u16string_view kNumber = u"number";
constexpr std::u16string_view kString = u"string";
constexpr std::u16string_view kBinary = u"binary";
constexpr std::u16string_view kTopPosition = u"";
// The text of a file that the store creates.
constexpr char16_t kFreshText[] = u"<xmlroot/>\r\n";

using Components = std::vector<std::u16string>;

void AddRoot(CXmlDocument& document) {
  document.ResetToDocument();
  (void)document.AddElement(kRoot);
}

void SaveTopPosition(CXmlDocument& document) {
  document.ResetToDocument();
  // Without a root the top is the document level itself: lookups then find nothing of ours.
  if (document.FindElement(kRoot)) (void)document.EnterElement();
  document.ResetLevel();
  document.SavePosition(kTopPosition);
}

void GoToTop(CXmlDocument& document) {
  if (!document.RestorePosition(kTopPosition)) SaveTopPosition(document);
}

// The next child named `name` whose attribute `attribute` equals `key`.
bool Scan(CXmlDocument& document, std::u16string_view name, std::u16string_view attribute,
          std::u16string_view key) {
  return document.FindElementWithAttribute(name, attribute, key);
}

bool ScanLevel(CXmlDocument& document, std::u16string_view key) { return Scan(document, kType, kValueAttr, key); }

bool ScanLeaf(CXmlDocument& document, std::u16string_view elementName, std::u16string_view key) {
  return Scan(document, elementName, kIdAttr, key);
}

// Strict walk over all components but the last. Returns the index of the first component whose
// level is missing (the cursor then rests on the last level examined), or the index of the last
// component when every level exists (the cursor is inside the last one, with no current element).
size_t StrictWalk(CXmlDocument& document, const Components& components) {
  size_t index = 0;
  while (index + 1 < components.size()) {
    if (!ScanLevel(document, components[index]) || !document.EnterElement()) return index;
    ++index;
  }
  return index;
}

// Creates the levels from `from` to the last but one component, each entered in turn.
bool CreateLevels(CXmlDocument& document, const Components& components, size_t from) {
  for (size_t index = from; index + 1 < components.size(); ++index) {
    if (!document.AddElement(kType) || !document.SetAttribute(kValueAttr, components[index]) ||
        !document.EnterElement()) {
      return false;
    }
  }
  return true;
}

// Strict walk that creates what is missing; false when a level could not be created.
bool WalkCreating(CXmlDocument& document, const Components& components) {
  const size_t reached = StrictWalk(document, components);
  return reached + 1 >= components.size() || CreateLevels(document, components, reached);
}

// Lenient walk; returns the key for the leaf lookup.
const std::u16string& LenientWalk(CXmlDocument& document, const Components& components) {
  for (const std::u16string& component : components) {
    if (!ScanLevel(document, component) || !document.EnterElement()) return component;
  }
  return components.back();
}

bool IsBlank(const std::u16string& text) {
  for (char16_t c : text) {
    if (c != u' ' && c != u'\t' && c != u'\r' && c != u'\n') return false;
  }
  return true;
}

uint32_t MapReadError(const platform::Error& error) {
  switch (error.kind()) {
    case platform::ErrorKind::kNone:
      return QLX_OK;
    case platform::ErrorKind::kFileNotFound:
      return QLX_ERR_FILE_NOT_FOUND;
    case platform::ErrorKind::kPathNotFound:
      return QLX_ERR_PATH_NOT_FOUND;
    case platform::ErrorKind::kAccessDenied:
    case platform::ErrorKind::kReadOnly:
    case platform::ErrorKind::kStoppedOnLink:  // a link at the file's name is not read through
      return QLX_ERR_FILE_ACCESS_DENIED;
    case platform::ErrorKind::kSharingViolation:
      return QLX_ERR_FILE_BUSY;
    default:
      return QLX_ERR_FAILED;
  }
}

}  // namespace

struct CPropertyStore::Impl {
  std::unique_ptr<CXmlDocument> document = std::make_unique<CXmlDocument>();
  std::u16string filePath;
  bool deferred = false;
  bool changed = false;  // a deferred save is outstanding
  const std::function<bool()>* beforeReplacement = nullptr;  // for the deferred save only

  DeleteOutcome RemoveCurrentAndSave(CPropertyStore& store) {
    DeleteOutcome outcome;
    if (!document->RemoveElement()) return outcome;
    outcome.removed = true;
    outcome.result = store.Save();
    return outcome;
  }
};

CPropertyStore::CPropertyStore() : impl_(std::make_unique<Impl>()) {
  AddRoot(*impl_->document);
  SaveTopPosition(*impl_->document);
}

CPropertyStore::CPropertyStore(const std::u16string& fileNameOrPath) : impl_(std::make_unique<Impl>()) {
  impl_->filePath = PropertyFilePath(fileNameOrPath);
  CXmlDocument& document = *impl_->document;
  bool usable = false;
  if (document.ReadDocumentFile(impl_->filePath).ok()) {
    document.ParseDocument();
    usable = document.CheckDocument();
  }
  if (!usable) {
    impl_->document = std::make_unique<CXmlDocument>();
    AddRoot(*impl_->document);
  }
  SaveTopPosition(*impl_->document);
}

CPropertyStore::~CPropertyStore() = default;

uint32_t CPropertyStore::Load(const std::u16string& path) {
  CXmlDocument& document = *impl_->document;
  const platform::Error error = document.ReadDocumentFile(path);
  if (error.ok()) {
    document.ParseDocument();
    // A file without any content has nothing to lose: it starts as a new file would, in the
    // encoding it was read in, so that the next change writes a readable file.
    if (IsBlank(document.DocumentText())) document.SetDocumentText(kFreshText);
  }
  SaveTopPosition(document);
  return MapReadError(error);
}

uint32_t CPropertyStore::Save() {
  CXmlDocument& document = *impl_->document;
  const bool writable = IsWritablePropertyDocument(document);
  GoToTop(document);
  // A document that lost its single "xmlroot" (damaged on reading, or by an edit of one) would
  // overwrite a file that still holds what could be read from it.
  if (!writable) return QLX_ERR_FAILED;
  if (impl_->deferred) {
    impl_->changed = true;
    return QLX_OK;
  }
  switch (SaveThroughBackup(document, impl_->filePath,
                            impl_->beforeReplacement != nullptr ? *impl_->beforeReplacement : nullptr)) {
    case SaveResult::kSaved:
      return QLX_OK;
    case SaveResult::kFailed:
      break;
    case SaveResult::kRefusedLink:
      return QLX_ERR_FILE_ACCESS_DENIED;
    case SaveResult::kRefusedSize:
      return QLX_ERR_INVALID_ARGUMENT;
  }
  return QLX_ERR_FAILED;
}

void CPropertyStore::DeferSaves() { impl_->deferred = true; }

uint32_t CPropertyStore::SaveDeferred(const std::function<bool()>& beforeReplacement) {
  impl_->deferred = false;
  if (!impl_->changed) return QLX_OK;
  impl_->changed = false;
  impl_->beforeReplacement = beforeReplacement ? &beforeReplacement : nullptr;
  const uint32_t rc = Save();
  impl_->beforeReplacement = nullptr;
  return rc;
}

void CPropertyStore::SetFilePath(const std::u16string& path) { impl_->filePath = path; }

const std::u16string& CPropertyStore::FilePath() const { return impl_->filePath; }

CXmlDocument& CPropertyStore::Document() { return *impl_->document; }

std::vector<std::u16string> CPropertyStore::SplitPath(std::u16string_view keyPath) {
  Components components;
  size_t start = 0;
  while (start <= keyPath.size()) {
    size_t end = keyPath.find(u'/', start);
    if (end == std::u16string_view::npos) end = keyPath.size();
    if (end > start) components.emplace_back(keyPath.substr(start, end - start));
    start = end + 1;
  }
  return components;
}

bool CPropertyStore::EnumTypes(std::u16string_view keyPath, std::vector<std::u16string>& out) {
  out.clear();
  return EnumTypes(keyPath, [&out](std::u16string_view name) { out.emplace_back(name); });
}

bool CPropertyStore::EnumTypes(std::u16string_view keyPath, const NameVisitor& visit) {
  CXmlDocument& document = *impl_->document;
  GoToTop(document);
  const Components components = SplitPath(keyPath);
  if (!components.empty()) (void)LenientWalk(document, components);
  // After a walk that stopped, the scan has already passed the level's last "type": nothing is left.
  std::u16string scratch;
  while (document.FindElement(kType)) visit(document.AttributeView(kValueAttr, scratch));
  return true;
}

bool CPropertyStore::EnumValueIds(std::u16string_view keyPath, std::u16string_view elementName,
                                  std::vector<std::u16string>& out) {
  out.clear();
  return EnumValueIds(keyPath, elementName, [&out](std::u16string_view name) { out.emplace_back(name); });
}

bool CPropertyStore::EnumValueIds(std::u16string_view keyPath, std::u16string_view elementName,
                                  const NameVisitor& visit) {
  CXmlDocument& document = *impl_->document;
  const Components components = SplitPath(keyPath);
  if (components.empty()) return EnumTypes(keyPath, visit);
  GoToTop(document);
  (void)LenientWalk(document, components);
  std::u16string scratch;
  while (document.FindElement(elementName)) visit(document.AttributeView(kIdAttr, scratch));
  return true;
}

bool CPropertyStore::GetValue(std::u16string_view keyPath, std::u16string_view elementName,
                              std::u16string_view valueType, std::u16string* out) {
  CXmlDocument& document = *impl_->document;
  GoToTop(document);
  const Components components = SplitPath(keyPath);
  if (components.empty()) return false;
  const std::u16string& key = LenientWalk(document, components);
  document.ResetLevel();
  if (!ScanLeaf(document, elementName, key)) return false;
  if (!document.AttributeEquals(kValueTypeAttr, valueType)) return false;
  if (out != nullptr) document.GetAttribute(kValueAttr, *out);
  return true;
}

bool CPropertyStore::GetPropertyValue(std::u16string_view keyPath, std::u16string_view valueType,
                                      std::u16string& out) {
  return GetValue(keyPath, kProperty, valueType, &out);
}

bool CPropertyStore::GetPropertyString(std::u16string_view keyPath, std::u16string& out) {
  return GetPropertyValue(keyPath, kString, out);
}

bool CPropertyStore::GetNumber(std::u16string_view keyPath, std::u16string_view elementName, uint32_t* out) {
  std::u16string text;
  if (!GetValue(keyPath, elementName, kNumber, &text)) return false;
  if (out != nullptr) *out = ParseSignedDecimal(text);
  return true;
}

bool CPropertyStore::GetBinary(std::u16string_view keyPath, std::u16string_view elementName,
                               std::vector<uint8_t>& out) {
  std::u16string text;
  if (!GetValue(keyPath, elementName, kBinary, &text)) return false;
  out = CXmlDocument::DecodeBase64(text);
  return true;
}

uint32_t CPropertyStore::SetValue(std::u16string_view keyPath, std::u16string_view elementName,
                              std::u16string_view valueType, std::u16string_view value) {
  CXmlDocument& document = *impl_->document;
  GoToTop(document);
  const Components components = SplitPath(keyPath);
  if (components.empty()) return QLX_ERR_FAILED;
  if (!WalkCreating(document, components)) return QLX_ERR_FAILED;
  const std::u16string& key = components.back();
  if (ScanLeaf(document, elementName, key)) {
    if (!document.AttributeEquals(kValueTypeAttr, valueType)) return QLX_ERR_FAILED;
    if (!document.SetAttribute(kValueAttr, value)) return QLX_ERR_FAILED;
    return Save();
  }
  if (!document.AddElement(elementName) || !document.SetAttribute(kIdAttr, key) ||
      !document.SetAttribute(kValueTypeAttr, valueType) || !document.SetAttribute(kValueAttr, value)) {
    return QLX_ERR_FAILED;
  }
  return Save();
}

uint32_t CPropertyStore::SetPropertyValue(std::u16string_view keyPath, std::u16string_view valueType,
                                      std::u16string_view value) {
  return SetValue(keyPath, kProperty, valueType, value);
}

uint32_t CPropertyStore::SetNumber(std::u16string_view keyPath, std::u16string_view elementName, uint32_t value) {
  return SetValue(keyPath, elementName, kNumber, FormatUnsigned(value));
}

uint32_t CPropertyStore::SetBinary(std::u16string_view keyPath, std::u16string_view elementName,
                                   const uint8_t* data, size_t size) {
  return SetValue(keyPath, elementName, kBinary, CXmlDocument::EncodeBase64(size != 0 ? data : nullptr, size));
}

uint32_t CPropertyStore::AddType(std::u16string_view keyPath, std::u16string_view fragment) {
  CXmlDocument& document = *impl_->document;
  GoToTop(document);
  const Components components = SplitPath(keyPath);
  if (components.empty()) {
    document.SetDocumentText(fragment);
    SaveTopPosition(document);
    return Save();
  }
  if (!WalkCreating(document, components)) return QLX_ERR_FAILED;
  const std::u16string& key = components.back();
  if (!ScanLevel(document, key)) {
    if (!document.AddElement(kType) || !document.SetAttribute(kValueAttr, key)) return QLX_ERR_FAILED;
  }
  std::u16string markup;
  {
    CXmlDocument scratch;
    scratch.SetDocumentText(fragment);
    scratch.ResetToDocument();
    if (scratch.FindElement(kRoot)) markup = scratch.GetInnerMarkup();
  }
  (void)document.SetInnerMarkup(markup);
  return Save();
}

DeleteOutcome CPropertyStore::DeleteType(std::u16string_view keyPath) {
  CXmlDocument& document = *impl_->document;
  GoToTop(document);
  const Components components = SplitPath(keyPath);
  // Only the top level is addressed: the first component names the level to remove.
  if (components.empty() || !ScanLevel(document, components.front())) return DeleteOutcome();
  return impl_->RemoveCurrentAndSave(*this);
}

DeleteOutcome CPropertyStore::DeleteProperty(std::u16string_view keyPath) { return DeleteValue(keyPath, kProperty); }

DeleteOutcome CPropertyStore::DeleteValue(std::u16string_view keyPath, std::u16string_view elementName) {
  CXmlDocument& document = *impl_->document;
  GoToTop(document);
  const Components components = SplitPath(keyPath);
  if (components.empty()) return DeleteOutcome();
  if (StrictWalk(document, components) + 1 < components.size()) return DeleteOutcome();
  const std::u16string& key = components.back();
  if (ScanLeaf(document, elementName, key)) return impl_->RemoveCurrentAndSave(*this);
  // No leaf of that name: a level of that name after the last leaf examined goes instead.
  if (ScanLevel(document, key)) return impl_->RemoveCurrentAndSave(*this);
  return DeleteOutcome();
}

}  // namespace qlx
