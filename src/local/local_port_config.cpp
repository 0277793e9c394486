// CLocalPortConfig, in five divisions: the object (Initialize, the lock, destruction), the port
// list, the settings, the capabilities, and the custom values.
#include "local/local_port_config.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "core/connector_key.h"
#include "core/property_catalogue.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "local/local_backend.h"
#include "platform/fs.h"
#include "platform/sync.h"
#include "store/durable_save.h"
#include "store/property_store.h"
#include "xml/xml_document.h"

namespace qlx {

namespace {

constexpr char16_t kNumber[] = u"number";
constexpr char16_t kString[] = u"string";
constexpr char16_t kProperty[] = u"property";
constexpr char16_t kCustom[] = u"custom";
constexpr char16_t kPortNamePrefix[] = u"LMVPRT";

// The two settings from which the derived capability value is computed.
constexpr uint32_t kPortTypeId = 0;
constexpr uint32_t kDeviceTypeId = 2;

// One condition of a row of the derived-value table: any value, or exactly one.
struct Match {
  bool any;
  uint32_t value;
  constexpr bool Accepts(uint32_t candidate) const { return any || candidate == value; }
};
constexpr Match kAny{true, 0};
constexpr Match Is(uint32_t value) { return Match{false, value}; }

// The derived capability value (identifier 21) of a port: the first row of its port type whose
// device type and selector conditions hold. Rows of one port type stand together. A port type
// without rows, or a device type that no row of its port type accepts, has no derived value.
struct DerivedValueRow {
  uint32_t portType;
  Match deviceType;  // read from the port only for the port types with a row that names one
  Match selector;
  uint32_t value;
};
constexpr DerivedValueRow kDerivedValues[] = {
    {1, kAny, kAny, 9},
    {2, kAny, kAny, 7},
    {3, kAny, Is(2), 13},
    {3, kAny, kAny, 7},
    {4, Is(0), kAny, 7},
    {4, Is(1), kAny, 5},
    {5, kAny, kAny, 5},
    {6, Is(0), kAny, 7},
    {6, Is(1), kAny, 5},
};

std::u16string KeyPath(const char16_t* first, const char16_t* second) {
  std::u16string path(first);
  path.push_back(u'/');
  path.append(second);
  return path;
}

std::u16string PortNameOf(uint32_t number) {
  std::u16string name(kPortNamePrefix);
  name.push_back(static_cast<char16_t>(u'0' + number / 100 % 10));
  name.push_back(static_cast<char16_t>(u'0' + number / 10 % 10));
  name.push_back(static_cast<char16_t>(u'0' + number % 10));
  return name;
}

// Adds a name of the document to a list of names, leaving an empty one out: it cannot be told
// from the list's closing NUL where the exports hand the list over, and no operation can address
// it, so listing it would hide every name after it from the caller.
void AddName(IPortConfig::Names& names, std::u16string_view name) {
  if (!name.empty()) names.emplace_back(name);
}

// The number of a name of the generated form "LMVPRT" and three digits, or -1 for any other name.
int GeneratedNumber(std::u16string_view name) {
  constexpr size_t kPrefixLength = 6;
  if (name.size() != kPrefixLength + 3 || name.substr(0, kPrefixLength) != kPortNamePrefix) return -1;
  int number = 0;
  for (size_t i = kPrefixLength; i < name.size(); ++i) {
    if (name[i] < u'0' || name[i] > u'9') return -1;
    number = number * 10 + (name[i] - u'0');
  }
  return number;
}

// true when the text holds a surrogate without its partner. A file in UTF-8 or a code page has
// no form for one (it would read back as U+FFFD), and a UTF-16 file that holds one reads as
// damaged, which no later save may overwrite.
bool HasLoneSurrogate(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

// true when a custom-value key names a value of the port. Key paths drop empty components, so a
// key made of '/' alone adds nothing to the port's name: a write would land beside the ports,
// where no read of the port finds it.
bool NamesAValue(std::u16string_view key) { return key.find_first_not_of(u'/') != std::u16string_view::npos; }

// What every custom-value write asks of its key: that the value can be read back, listed and
// deleted under it.
bool IsWritableKey(std::u16string_view key) { return NamesAValue(key) && !HasLoneSurrogate(key); }

static_assert(CLocalPortConfig::kMaxBinaryValueSize == CXmlDocument::kMaxBinaryBytes,
              "a binary value is refused exactly when it could not be read back");

// A setting that could not be written has no value the caller can count on; a refused save is
// reported as the refusal it is.
uint32_t SettingWriteResult(uint32_t rc) { return rc == QLX_ERR_FAILED ? QLX_ERR_VALUE_UNAVAILABLE : rc; }

// The default of a setting in a capability file: 0 with `*value` set, or
// QLX_ERR_UNKNOWN_PROPERTY for an identifier outside the catalogue and for a file without a
// number default for it (`*value` untouched).
uint32_t ReadCapabilityDefault(CPropertyStore& capabilities, uint32_t propertyId, uint32_t* value) {
  const PropertyEntry* entry = FindProperty(propertyId);
  if (entry == nullptr) return QLX_ERR_UNKNOWN_PROPERTY;
  uint32_t fallback = 0;
  if (!capabilities.GetNumber(KeyPath(entry->name, u"default"), kProperty, &fallback)) return QLX_ERR_UNKNOWN_PROPERTY;
  *value = fallback;
  return QLX_OK;
}

// The end of this thread's lock waits (steady milliseconds); 0: none but kLockTimeoutMs.
thread_local uint64_t t_lockDeadline = 0;

uint32_t LockWaitMs() {
  if (t_lockDeadline == 0) return CLocalPortConfig::kLockTimeoutMs;
  const uint64_t now = platform::SteadyMs();
  return now >= t_lockDeadline
             ? 0
             : static_cast<uint32_t>(std::min<uint64_t>(t_lockDeadline - now, CLocalPortConfig::kLockTimeoutMs));
}

}  // namespace

// ---- the object ----

CLocalPortConfig::LockDeadline::LockDeadline(uint64_t steadyMs) : previous_(t_lockDeadline) {
  if (t_lockDeadline == 0 || steadyMs < t_lockDeadline) t_lockDeadline = steadyMs;
}

CLocalPortConfig::LockDeadline::~LockDeadline() { t_lockDeadline = previous_; }

template <typename Body>
uint32_t CLocalPortConfig::Guarded(Body body) noexcept {
  try {
    return body();
  } catch (...) {
    return QLX_ERR_FAILED;
  }
}

CLocalPortConfig::CLocalPortConfig() = default;

CLocalPortConfig::~CLocalPortConfig() {
  ReleaseFileLock();
  store_.reset();
}

uint32_t CLocalPortConfig::Initialize(const char16_t* source, bool createIfMissing) {
  if (source == nullptr || source[0] == u'\0') return QLX_ERR_INVALID_ARGUMENT;
  if (store_ != nullptr || lock_.Held()) return QLX_ERR_FAILED;
  try {
    return OpenDataFile(source, createIfMissing, lock_, store_);
  } catch (...) {
    store_.reset();
    ReleaseFileLock();
    return QLX_ERR_FAILED;
  }
}

uint32_t CLocalPortConfig::OpenDataFile(const char16_t* fileName, bool createIfMissing, platform::FileLock& lock,
                                        std::unique_ptr<CPropertyStore>& store) {
  std::u16string path = KnownPropertyFilePath(fileName);
  if (path.empty()) return QLX_ERR_FAILED;
  store.reset(new CPropertyStore());
  if (deferSaves_) store->DeferSaves();

  uint32_t rc = QLX_OK;
  for (int attempt = 0; attempt < 2; ++attempt) {
    switch (lock.Acquire(path, LockWaitMs())) {
      case platform::FileLock::Outcome::kHeld:
        break;
      case platform::FileLock::Outcome::kTimedOut:
        store.reset();
        return QLX_ERR_FILE_BUSY;
      case platform::FileLock::Outcome::kUnavailable:
        // Without a lock object the call goes on unserialised rather than failing every operation.
        break;
    }

    // Under the lock, before the file is read: a save that wrote its temporary file but did not
    // swap it in is completed now.
    RecoverFromBackup(path);

    // A missing file is reported by the read itself (QLX_ERR_FILE_NOT_FOUND, or
    // QLX_ERR_PATH_NOT_FOUND without its folder).
    store->SetFilePath(path);
    rc = store->Load(path);
    // The store keeps whatever parsed of a damaged file; an answer read from that part would be
    // a failure reported as success (an empty port list, a default instead of the stored value),
    // so a file that fails the check is no file to answer from, and none to write to either.
    if (rc == QLX_OK && !IsWritablePropertyDocument(store->Document())) rc = QLX_ERR_FAILED;
    if (rc != QLX_ERR_PATH_NOT_FOUND || attempt > 0) break;
    // The folder was removed since this process made it: made again, and the file opened anew.
    lock.Release();
    ForgetDataFolder();
    path = KnownPropertyFilePath(fileName);
    if (path.empty()) {
      store.reset();
      return QLX_ERR_FAILED;
    }
  }
  if (rc != QLX_OK) {
    store.reset();
    if (rc == QLX_ERR_PATH_NOT_FOUND) rc = QLX_ERR_FILE_NOT_FOUND;
    // The record names Initialize also for the capability file opened for a default.
    logger_.APILog(kNoLogId, 0, u"fopen", 0xFFFFFFFFu, rc, u"CLocalPortConfig::Initialize", kItemStr, fileName,
                   kItemEnd);
  }

  if (createIfMissing && rc == QLX_ERR_FILE_NOT_FOUND) {
    // A fresh root-only document, since the file cannot be read. A failed save shows in the
    // operation that follows, whose own save fails the same way.
    store.reset(new CPropertyStore(path));
    if (deferSaves_) store->DeferSaves();
    (void)store->Save();
    rc = QLX_OK;
  }

  if (rc != QLX_OK) lock.Release();
  return rc;
}

void CLocalPortConfig::ReleaseFileLock() { lock_.Release(); }

void CLocalPortConfig::DeferSaves() { deferSaves_ = true; }

uint32_t CLocalPortConfig::SaveDeferred(const std::function<bool()>& beforeReplacement) {
  if (store_ == nullptr) return QLX_ERR_FAILED;
  try {
    return store_->SaveDeferred(beforeReplacement);
  } catch (...) {
    return QLX_ERR_FAILED;
  }
}

void CLocalPortConfig::ShareCapabilities(CLocalPortConfig* capabilities, uint32_t openCode) {
  sharesCapabilities_ = true;
  capabilities_ = capabilities;
  capabilitiesCode_ = openCode;
}

// ---- the port list ----

uint32_t CLocalPortConfig::EnumPortName(Names& names) {
  return Guarded([&]() -> uint32_t {
    if (store_ == nullptr) return QLX_ERR_FAILED;
    Names found;
    if (!store_->EnumTypes(u"", [&found](std::u16string_view name) { AddName(found, name); })) return QLX_ERR_FAILED;
    names.swap(found);
    return QLX_OK;
  });
}

template <typename Visit>
uint32_t CLocalPortConfig::VisitPortList(Visit visit) {
  if (store_ == nullptr) return QLX_ERR_FAILED;
  // The list as EnumPortName delivers it: empty names left out, each name with its NUL, and the
  // closing NUL; a list longer than kPortListCapacity units is refused as it always was.
  uint64_t units = 0;
  if (!store_->EnumTypes(u"", [&](std::u16string_view name) {
        if (name.empty()) return;
        units += name.size() + 1;
        visit(name);
      })) {
    return QLX_ERR_FAILED;
  }
  if (units > 0 && units + 1 > kPortListCapacity) return QLX_ERR_BUFFER_TOO_SMALL;
  return QLX_OK;
}

uint32_t CLocalPortConfig::GetSortedPortNames(std::vector<std::u16string>& names) {
  return Guarded([&]() -> uint32_t {
    std::vector<std::u16string> found;
    const uint32_t rc = VisitPortList([&found](std::u16string_view name) { found.emplace_back(name); });
    if (rc != QLX_OK) return rc;
    std::sort(found.begin(), found.end());
    names.swap(found);
    return QLX_OK;
  });
}

uint32_t CLocalPortConfig::FindPort(const char16_t* portName) {
  if (portName == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Guarded([&]() -> uint32_t {
    // Whether some name equals the wanted one does not depend on their order: the list is
    // searched as it stands, which spares every per-port operation a sort.
    const std::u16string_view wanted(portName);
    bool found = false;
    const uint32_t rc = VisitPortList([&](std::u16string_view name) { found = found || name == wanted; });
    if (rc != QLX_OK) return rc;
    return found ? QLX_OK : QLX_ERR_PORT_NOT_FOUND;
  });
}

bool CLocalPortConfig::GeneratePortName(std::u16string& name) {
  try {
    // The smallest number from 1 whose generated name is not in use: what a walk over the sorted
    // list finds (generated names sort in numeric order), without sorting it. Names of other
    // forms are never a candidate.
    std::vector<bool> used(kMaxPortNumber + 1, false);
    const uint32_t rc = VisitPortList([&used](std::u16string_view existing) {
      const int number = GeneratedNumber(existing);
      if (number >= 0) used[static_cast<size_t>(number)] = true;
    });
    if (rc != QLX_OK) return false;
    for (uint32_t candidate = 1; candidate <= kMaxPortNumber; ++candidate) {
      if (!used[candidate]) {
        name = PortNameOf(candidate);
        return true;
      }
    }
    return false;
  } catch (...) {
    return false;
  }
}

uint32_t CLocalPortConfig::AddPort(uint32_t room, std::u16string& name) {
  return Guarded([&]() -> uint32_t {
    if (store_ == nullptr) return QLX_ERR_FAILED;
    std::u16string made;
    if (!GeneratePortName(made)) return QLX_ERR_NO_FREE_PORT_NAME;
    if (room < made.size() + 1) {
      name.swap(made);
      return QLX_ERR_BUFFER_TOO_SMALL;
    }
    const uint32_t rc = store_->AddType(made, u"");
    if (rc == QLX_OK) name.swap(made);
    return rc;
  });
}

uint32_t CLocalPortConfig::DelPort(const char16_t* portName) {
  if (portName == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Guarded([&]() -> uint32_t {
    if (store_ == nullptr) return QLX_ERR_FAILED;
    // A removal that could not be saved is a failure: the file still holds the port.
    return store_->DeleteType(portName).result;
  });
}

// ---- settings ----

uint32_t CLocalPortConfig::StartSetting(const char16_t* portName, uint32_t propertyId, const char16_t* valueType,
                                        std::u16string& path) {
  const uint32_t rc = FindPort(portName);
  if (rc != QLX_OK) return rc;
  const PropertyEntry* entry = FindProperty(propertyId);
  if (entry == nullptr || !PropertyHasType(propertyId, valueType)) return QLX_ERR_UNKNOWN_PROPERTY;
  if (propertyId == kRefusedNumberPropertyId && std::u16string_view(valueType) == kNumber) {
    return QLX_ERR_UNKNOWN_PROPERTY;
  }
  path = KeyPath(portName, entry->name);
  return QLX_OK;
}

uint32_t CLocalPortConfig::GetPortConfigNumber(const char16_t* portName, uint32_t propertyId, uint32_t* value) {
  if (portName == nullptr || value == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Guarded([&]() -> uint32_t {
    std::u16string path;
    uint32_t rc = StartSetting(portName, propertyId, kNumber, path);
    if (rc != QLX_OK) return rc;
    uint32_t stored = 0;
    if (store_->GetNumber(path, kProperty, &stored)) {
      *value = stored;
      return QLX_OK;
    }
    uint32_t fallback = 0;
    if (sharesCapabilities_) {
      if (capabilitiesCode_ != QLX_OK) return capabilitiesCode_;
      if (capabilities_ == nullptr || capabilities_->store_ == nullptr) return QLX_ERR_FAILED;
      if (ReadCapabilityDefault(*capabilities_->store_, propertyId, &fallback) != QLX_OK) {
        return QLX_ERR_VALUE_UNAVAILABLE;
      }
      *value = fallback;
      return QLX_OK;
    }
    // The default comes from the capability file, read through a store of its own under that
    // file's lock, taken while this file's lock is held (the one lock order) and given back
    // before this operation returns: the store goes first, then the lock.
    platform::FileLock capabilityLock;
    std::unique_ptr<CPropertyStore> capability;
    rc = OpenDataFile(kCapabilityFileName, false, capabilityLock, capability);
    if (rc != QLX_OK) return rc;
    if (ReadCapabilityDefault(*capability, propertyId, &fallback) != QLX_OK) return QLX_ERR_VALUE_UNAVAILABLE;
    *value = fallback;
    return QLX_OK;
  });
}

uint32_t CLocalPortConfig::GetPortConfigString(const char16_t* portName, uint32_t propertyId, std::u16string& value) {
  if (portName == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Guarded([&]() -> uint32_t {
    std::u16string path;
    const uint32_t rc = StartSetting(portName, propertyId, kString, path);
    if (rc != QLX_OK) return rc;
    std::u16string text;
    // String settings have no default.
    if (!store_->GetPropertyString(path, text)) return QLX_ERR_VALUE_UNAVAILABLE;
    value.swap(text);
    return QLX_OK;
  });
}

uint32_t CLocalPortConfig::SetPortConfigNumber(const char16_t* portName, uint32_t propertyId, uint32_t value) {
  if (portName == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Guarded([&]() -> uint32_t {
    std::u16string path;
    const uint32_t rc = StartSetting(portName, propertyId, kNumber, path);
    if (rc != QLX_OK) return rc;
    return SettingWriteResult(store_->SetNumber(path, kProperty, value));
  });
}

uint32_t CLocalPortConfig::SetPortConfigString(const char16_t* portName, uint32_t propertyId, const char16_t* value) {
  if (portName == nullptr || value == nullptr || HasLoneSurrogate(value)) return QLX_ERR_INVALID_ARGUMENT;
  return Guarded([&]() -> uint32_t {
    std::u16string path;
    const uint32_t rc = StartSetting(portName, propertyId, kString, path);
    if (rc != QLX_OK) return rc;
    return SettingWriteResult(store_->SetPropertyValue(path, kString, value));
  });
}

uint32_t CLocalPortConfig::DelPortConfig(const char16_t* portName, uint32_t propertyId) {
  if (portName == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Guarded([&]() -> uint32_t {
    if (store_ == nullptr) return QLX_ERR_FAILED;
    // A port that cannot be found has no setting to delete.
    if (FindPort(portName) != QLX_OK) return QLX_OK;
    const PropertyEntry* entry = FindProperty(propertyId);
    if (entry == nullptr) return QLX_OK;
    if (propertyId == kRefusedNumberPropertyId) return QLX_ERR_UNKNOWN_PROPERTY;
    // Number and string settings alike: the value type is not tested.
    return store_->DeleteProperty(KeyPath(portName, entry->name)).result;
  });
}

// ---- capabilities ----

uint32_t CLocalPortConfig::EnumPortCapabilityValue(uint32_t propertyId, std::vector<uint32_t>& values) {
  return Guarded([&]() -> uint32_t {
    if (store_ == nullptr) return QLX_ERR_FAILED;
    const PropertyEntry* entry = FindProperty(propertyId);
    if (entry == nullptr) return QLX_ERR_UNKNOWN_PROPERTY;
    std::u16string list;
    if (!store_->GetPropertyValue(KeyPath(entry->name, u"list"), kString, list)) return QLX_ERR_UNKNOWN_PROPERTY;
    // Empty pieces (a leading, trailing or doubled '/') are no values.
    std::vector<uint32_t> parsed;
    const std::u16string_view text(list);
    size_t start = 0;
    while (start <= text.size()) {
      size_t stop = text.find(u'/', start);
      if (stop == std::u16string_view::npos) stop = text.size();
      if (stop > start) parsed.push_back(ParseSignedDecimal(text.substr(start, stop - start)));
      start = stop + 1;
    }
    values.swap(parsed);
    return QLX_OK;
  });
}

uint32_t CLocalPortConfig::GetPortCapabilityRange(uint32_t propertyId, uint32_t* minValue, uint32_t* maxValue) {
  if (minValue == nullptr || maxValue == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Guarded([&]() -> uint32_t {
    if (store_ == nullptr) return QLX_ERR_FAILED;
    const PropertyEntry* entry = FindProperty(propertyId);
    if (entry == nullptr) return QLX_ERR_UNKNOWN_PROPERTY;
    uint32_t low = 0;
    uint32_t high = 0;
    if (!store_->GetNumber(KeyPath(entry->name, u"min"), kProperty, &low) ||
        !store_->GetNumber(KeyPath(entry->name, u"max"), kProperty, &high)) {
      return QLX_ERR_UNKNOWN_PROPERTY;
    }
    *minValue = low;
    *maxValue = high;
    return QLX_OK;
  });
}

uint32_t CLocalPortConfig::GetPortCapabilityDefault(uint32_t propertyId, uint32_t* value) {
  if (value == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Guarded([&]() -> uint32_t {
    if (store_ == nullptr) return QLX_ERR_FAILED;
    return ReadCapabilityDefault(*store_, propertyId, value);
  });
}

uint32_t CLocalPortConfig::GetPortCapabilityValue(const char16_t* portName, uint32_t capabilityId, uint32_t selector,
                                                  uint32_t* value) {
  if (portName == nullptr || value == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Guarded([&]() -> uint32_t {
    if (capabilityId != kDerivedCapabilityId) return QLX_ERR_UNKNOWN_PROPERTY;
    uint32_t portType = 0;
    uint32_t rc = GetPortConfigNumber(portName, kPortTypeId, &portType);
    if (rc != QLX_OK) return rc;
    // The rows of this port type.
    const auto ofPortType = [portType](const DerivedValueRow& row) { return row.portType == portType; };
    const DerivedValueRow* const first = std::find_if(std::begin(kDerivedValues), std::end(kDerivedValues), ofPortType);
    const DerivedValueRow* const last = std::find_if_not(first, std::end(kDerivedValues), ofPortType);
    if (first == last) return QLX_ERR_VALUE_UNAVAILABLE;
    // The device type is read only for the port types whose rows depend on it.
    uint32_t deviceType = 0;
    if (std::any_of(first, last, [](const DerivedValueRow& row) { return !row.deviceType.any; })) {
      rc = GetPortConfigNumber(portName, kDeviceTypeId, &deviceType);
      if (rc != QLX_OK) return rc;
    }
    for (const DerivedValueRow* row = first; row != last; ++row) {
      if (row->deviceType.Accepts(deviceType) && row->selector.Accepts(selector)) {
        *value = row->value;
        return QLX_OK;
      }
    }
    return QLX_ERR_VALUE_UNAVAILABLE;
  });
}

// ---- custom values ----

uint32_t CLocalPortConfig::EnumCustomValue(const char16_t* portName, Names& keys) {
  if (portName == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Guarded([&]() -> uint32_t {
    const uint32_t rc = FindPort(portName);
    if (rc != QLX_OK) return rc;
    Names found;
    if (!store_->EnumValueIds(portName, kCustom, [&found](std::u16string_view key) { AddName(found, key); })) {
      return QLX_ERR_FAILED;
    }
    keys.swap(found);
    return QLX_OK;
  });
}

uint32_t CLocalPortConfig::GetCustomValueNumber(const char16_t* portName, const char16_t* key, uint32_t* value) {
  if (portName == nullptr || key == nullptr || value == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Guarded([&]() -> uint32_t {
    const uint32_t rc = FindPort(portName);
    if (rc != QLX_OK) return rc;
    uint32_t stored = 0;
    if (!store_->GetNumber(KeyPath(portName, key), kCustom, &stored)) return QLX_ERR_CUSTOM_VALUE_NOT_FOUND;
    *value = stored;
    return QLX_OK;
  });
}

uint32_t CLocalPortConfig::GetCustomValueString(const char16_t* portName, const char16_t* key, std::u16string& value) {
  if (portName == nullptr || key == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Guarded([&]() -> uint32_t {
    const uint32_t rc = FindPort(portName);
    if (rc != QLX_OK) return rc;
    std::u16string text;
    if (!store_->GetValue(KeyPath(portName, key), kCustom, kString, &text)) return QLX_ERR_CUSTOM_VALUE_NOT_FOUND;
    value.swap(text);
    return QLX_OK;
  });
}

uint32_t CLocalPortConfig::GetCustomValueBinary(const char16_t* portName, const char16_t* key,
                                                std::vector<uint8_t>& bytes) {
  if (portName == nullptr || key == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Guarded([&]() -> uint32_t {
    const uint32_t rc = FindPort(portName);
    if (rc != QLX_OK) return rc;
    std::vector<uint8_t> stored;
    if (!store_->GetBinary(KeyPath(portName, key), kCustom, stored)) return QLX_ERR_CUSTOM_VALUE_NOT_FOUND;
    bytes.swap(stored);
    return QLX_OK;
  });
}

uint32_t CLocalPortConfig::SetCustomValueNumber(const char16_t* portName, const char16_t* key, uint32_t value) {
  if (portName == nullptr || key == nullptr || !IsWritableKey(key)) return QLX_ERR_INVALID_ARGUMENT;
  return Guarded([&]() -> uint32_t {
    const uint32_t rc = FindPort(portName);
    if (rc != QLX_OK) return rc;
    return store_->SetNumber(KeyPath(portName, key), kCustom, value);
  });
}

uint32_t CLocalPortConfig::SetCustomValueString(const char16_t* portName, const char16_t* key, const char16_t* value) {
  if (portName == nullptr || key == nullptr || value == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  if (!IsWritableKey(key) || HasLoneSurrogate(value)) return QLX_ERR_INVALID_ARGUMENT;
  return Guarded([&]() -> uint32_t {
    const uint32_t rc = FindPort(portName);
    if (rc != QLX_OK) return rc;
    return store_->SetValue(KeyPath(portName, key), kCustom, kString, value);
  });
}

uint32_t CLocalPortConfig::SetCustomValueBinary(const char16_t* portName, const char16_t* key, uint32_t size,
                                                const uint8_t* data) {
  if (portName == nullptr || key == nullptr || (size != 0 && data == nullptr)) return QLX_ERR_INVALID_ARGUMENT;
  if (size > kMaxBinaryValueSize || !IsWritableKey(key)) return QLX_ERR_INVALID_ARGUMENT;
  return Guarded([&]() -> uint32_t {
    const uint32_t rc = FindPort(portName);
    if (rc != QLX_OK) return rc;
    return store_->SetBinary(KeyPath(portName, key), kCustom, data, size);
  });
}

uint32_t CLocalPortConfig::DelCustomValue(const char16_t* portName, const char16_t* key) {
  if (portName == nullptr || key == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Guarded([&]() -> uint32_t {
    if (store_ == nullptr) return QLX_ERR_FAILED;
    // A key of '/' alone names no value of the port (see NamesAValue).
    if (!NamesAValue(key) || FindPort(portName) != QLX_OK) return QLX_OK;
    // The value stored under exactly this key goes first; only when there is none does a
    // "PortConnector." key delete the string it maps to. Either way every value that can be
    // written under such a key (numbers and binary values keep the key as given) can be deleted.
    DeleteOutcome outcome = store_->DeleteValue(KeyPath(portName, key), kCustom);
    if (!outcome.removed && IsConnectorKey(key)) outcome = store_->DeleteValue(KeyPath(portName, kConnectorKey), kCustom);
    // A removal that could not be saved is a failure: the file still holds the value.
    return outcome.result;
  });
}

uint32_t OpenLocalPortConfig(const char16_t* fileName, bool createIfMissing, IPortConfig** config) {
  return HandOverInitialized(std::unique_ptr<IPortConfig>(new (std::nothrow) CLocalPortConfig()), fileName,
                             createIfMissing, config);
}

}  // namespace qlx
