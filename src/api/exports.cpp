// The 21 exported functions: argument checks, the library-wide lock for local targets, one
// back-end per call, and the translation of a missing file reported by the factory.
#include <memory>
#include <new>

#include "api/factory.h"
#include "api/missing_file.h"
#include "core/connector_key.h"
#include "core/result_codes.h"
#include "platform/sync.h"

#include "qlx/qlx.h"

namespace qlx {

namespace {

static_assert(sizeof(QLX_CHAR) == sizeof(char16_t), "QLX_CHAR holds UTF-16 code units");

// Serialises the local calls of this process; built when the library is loaded.
platform::CriticalSection g_libraryLock;

const char16_t* Text(const QLX_CHAR* s) { return reinterpret_cast<const char16_t*>(s); }
char16_t* Text(QLX_CHAR* s) { return reinterpret_cast<char16_t*>(s); }

bool NonEmpty(const QLX_CHAR* s) { return s != nullptr && s[0] != 0; }

// What a factory result of "file not found" becomes for an export.
using Missing = MissingFileRule;

class LibraryLockGuard {
 public:
  explicit LibraryLockGuard(bool take) : taken_(take) {
    if (taken_) g_libraryLock.Enter();
  }
  ~LibraryLockGuard() {
    if (taken_) g_libraryLock.Leave();
  }
  LibraryLockGuard(const LibraryLockGuard&) = delete;
  LibraryLockGuard& operator=(const LibraryLockGuard&) = delete;

 private:
  bool taken_;
};

// Steps 2 to 5 of every export with a target; the arguments have been checked.
template <typename Operation>
uint32_t Run(const QLX_CHAR* target, const char16_t* fileName, bool createIfMissing, Missing missing,
             uint32_t* countOnMissing, Operation operation) noexcept {
  try {
    const char16_t* t = Text(target);
    LibraryLockGuard lock(IsLocalTarget(t));
    IPortConfig* raw = nullptr;
    const uint32_t rc = CreatePortConfig(t, fileName, createIfMissing, &raw);
    if (rc != 0) return TranslateFactoryResult(rc, missing, countOnMissing);
    std::unique_ptr<IPortConfig> backend(raw);
    return operation(*backend);
  } catch (const std::bad_alloc&) {
    return QLX_ERR_FAILED;
  } catch (...) {
    return QLX_ERR_FAILED;
  }
}

}  // namespace

}  // namespace qlx

using qlx::IPortConfig;
using qlx::Missing;
using qlx::NonEmpty;
using qlx::Run;
using qlx::Text;

extern "C" {

QLX_API uint32_t QLX_CALL QLX_GetVersion(QLX_CHAR* buffer, uint32_t count) {
  if (buffer == nullptr || count < 9) return QLX_ERR_FAILED;
  const char16_t version[] = u"3.37.0.0";
  for (int i = 0; i < 9; ++i) buffer[i] = static_cast<QLX_CHAR>(version[i]);
  return QLX_OK;
}

QLX_API uint32_t QLX_CALL QLX_EnumPortName(const QLX_CHAR* target, uint32_t* count, QLX_CHAR* buffer) {
  if (count == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, qlx::kPropertiesFileName, false, Missing::kNoPorts, count,
             [&](IPortConfig& c) { return c.EnumPortName(count, Text(buffer)); });
}

QLX_API uint32_t QLX_CALL QLX_AddPort(const QLX_CHAR* target, uint32_t* count, QLX_CHAR* buffer) {
  if (count == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, qlx::kPropertiesFileName, true, Missing::kUnchanged, nullptr,
             [&](IPortConfig& c) { return c.AddPort(count, Text(buffer)); });
}

QLX_API uint32_t QLX_CALL QLX_DelPort(const QLX_CHAR* target, const QLX_CHAR* portName) {
  if (!NonEmpty(portName)) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, qlx::kPropertiesFileName, false, Missing::kNothing, nullptr,
             [&](IPortConfig& c) { return c.DelPort(Text(portName)); });
}

QLX_API uint32_t QLX_CALL QLX_GetPortConfigNumber(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                  uint32_t propertyId, uint32_t* value) {
  if (!NonEmpty(portName) || value == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, qlx::kPropertiesFileName, false, Missing::kPortNotFound, nullptr,
             [&](IPortConfig& c) { return c.GetPortConfigNumber(Text(portName), propertyId, value); });
}

QLX_API uint32_t QLX_CALL QLX_GetPortConfigString(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                  uint32_t propertyId, uint32_t* count, QLX_CHAR* buffer) {
  if (!NonEmpty(portName) || count == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, qlx::kPropertiesFileName, false, Missing::kPortNotFound, nullptr,
             [&](IPortConfig& c) { return c.GetPortConfigString(Text(portName), propertyId, count, Text(buffer)); });
}

QLX_API uint32_t QLX_CALL QLX_SetPortConfigNumber(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                  uint32_t propertyId, uint32_t value) {
  if (!NonEmpty(portName)) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, qlx::kPropertiesFileName, false, Missing::kPortNotFound, nullptr,
             [&](IPortConfig& c) { return c.SetPortConfigNumber(Text(portName), propertyId, value); });
}

QLX_API uint32_t QLX_CALL QLX_SetPortConfigString(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                  uint32_t propertyId, const QLX_CHAR* value) {
  if (!NonEmpty(portName) || value == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, qlx::kPropertiesFileName, false, Missing::kPortNotFound, nullptr,
             [&](IPortConfig& c) { return c.SetPortConfigString(Text(portName), propertyId, Text(value)); });
}

QLX_API uint32_t QLX_CALL QLX_DelPortConfig(const QLX_CHAR* target, const QLX_CHAR* portName, uint32_t propertyId) {
  if (!NonEmpty(portName)) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, qlx::kPropertiesFileName, false, Missing::kNothing, nullptr,
             [&](IPortConfig& c) { return c.DelPortConfig(Text(portName), propertyId); });
}

QLX_API uint32_t QLX_CALL QLX_EnumPortCapabilityValue(const QLX_CHAR* target, uint32_t propertyId, uint32_t* count,
                                                      uint32_t* values) {
  if (count == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, qlx::kCapabilityFileName, false, Missing::kUnchanged, nullptr,
             [&](IPortConfig& c) { return c.EnumPortCapabilityValue(propertyId, count, values); });
}

QLX_API uint32_t QLX_CALL QLX_GetPortCapabilityRange(const QLX_CHAR* target, uint32_t propertyId, uint32_t* minValue,
                                                     uint32_t* maxValue) {
  if (minValue == nullptr || maxValue == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, qlx::kCapabilityFileName, false, Missing::kUnchanged, nullptr,
             [&](IPortConfig& c) { return c.GetPortCapabilityRange(propertyId, minValue, maxValue); });
}

QLX_API uint32_t QLX_CALL QLX_GetPortCapabilityDefault(const QLX_CHAR* target, uint32_t propertyId, uint32_t* value) {
  if (value == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, qlx::kCapabilityFileName, false, Missing::kUnchanged, nullptr,
             [&](IPortConfig& c) { return c.GetPortCapabilityDefault(propertyId, value); });
}

QLX_API uint32_t QLX_CALL QLX_GetPortCapabilityValue(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                     uint32_t capabilityId, uint32_t selector, uint32_t* value) {
  if (!NonEmpty(portName) || value == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, qlx::kPropertiesFileName, false, Missing::kPortNotFound, nullptr,
             [&](IPortConfig& c) { return c.GetPortCapabilityValue(Text(portName), capabilityId, selector, value); });
}

QLX_API uint32_t QLX_CALL QLX_EnumCustomValue(const QLX_CHAR* target, const QLX_CHAR* portName, uint32_t* count,
                                              QLX_CHAR* buffer) {
  if (!NonEmpty(portName) || count == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, qlx::kPropertiesFileName, false, Missing::kPortNotFound, nullptr,
             [&](IPortConfig& c) { return c.EnumCustomValue(Text(portName), count, Text(buffer)); });
}

QLX_API uint32_t QLX_CALL QLX_GetCustomValueNumber(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                   const QLX_CHAR* key, uint32_t* value) {
  if (!NonEmpty(portName) || !NonEmpty(key) || value == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, qlx::kPropertiesFileName, false, Missing::kPortNotFound, nullptr,
             [&](IPortConfig& c) { return c.GetCustomValueNumber(Text(portName), Text(key), value); });
}

QLX_API uint32_t QLX_CALL QLX_GetCustomValueString(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                   const QLX_CHAR* key, uint32_t* count, QLX_CHAR* buffer) {
  if (!NonEmpty(portName) || !NonEmpty(key) || count == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, qlx::kPropertiesFileName, false, Missing::kPortNotFound, nullptr, [&](IPortConfig& c) {
    return c.GetCustomValueString(Text(portName), qlx::MapConnectorKey(Text(key)), count, Text(buffer));
  });
}

QLX_API uint32_t QLX_CALL QLX_GetCustomValueBinary(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                   const QLX_CHAR* key, uint32_t* size, uint8_t* buffer) {
  if (!NonEmpty(portName) || !NonEmpty(key) || size == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, qlx::kPropertiesFileName, false, Missing::kPortNotFound, nullptr,
             [&](IPortConfig& c) { return c.GetCustomValueBinary(Text(portName), Text(key), size, buffer); });
}

QLX_API uint32_t QLX_CALL QLX_SetCustomValueNumber(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                   const QLX_CHAR* key, uint32_t value) {
  if (!NonEmpty(portName) || !NonEmpty(key)) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, qlx::kPropertiesFileName, false, Missing::kPortNotFound, nullptr,
             [&](IPortConfig& c) { return c.SetCustomValueNumber(Text(portName), Text(key), value); });
}

QLX_API uint32_t QLX_CALL QLX_SetCustomValueString(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                   const QLX_CHAR* key, const QLX_CHAR* value) {
  if (!NonEmpty(portName) || !NonEmpty(key) || value == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, qlx::kPropertiesFileName, false, Missing::kPortNotFound, nullptr, [&](IPortConfig& c) {
    return c.SetCustomValueString(Text(portName), qlx::MapConnectorKey(Text(key)), Text(value));
  });
}

QLX_API uint32_t QLX_CALL QLX_SetCustomValueBinary(const QLX_CHAR* target, const QLX_CHAR* portName,
                                                   const QLX_CHAR* key, uint32_t size, const uint8_t* data) {
  if (!NonEmpty(portName) || !NonEmpty(key) || size == 0 || data == nullptr) {
    return QLX_ERR_INVALID_ARGUMENT;
  }
  return Run(target, qlx::kPropertiesFileName, false, Missing::kPortNotFound, nullptr,
             [&](IPortConfig& c) { return c.SetCustomValueBinary(Text(portName), Text(key), size, data); });
}

QLX_API uint32_t QLX_CALL QLX_DelCustomValue(const QLX_CHAR* target, const QLX_CHAR* portName, const QLX_CHAR* key) {
  if (!NonEmpty(portName) || !NonEmpty(key)) return QLX_ERR_INVALID_ARGUMENT;
  return Run(target, qlx::kPropertiesFileName, false, Missing::kNothing, nullptr,
             // The key goes as given: the back-end deletes the value stored under exactly this key
             // when there is one, and otherwise the one a "PortConnector." key maps to, so that a
             // number or binary value stored under such a key can be deleted too.
             [&](IPortConfig& c) { return c.DelCustomValue(Text(portName), Text(key)); });
}

}  // extern "C"
