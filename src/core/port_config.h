// The back-end interface behind every exported operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result_codes.h"

namespace qlx {

// One back-end serves exactly one exported call on one thread: the factory constructs and
// initialises it, the export calls one operation, then destroys it. Names, keys and texts given
// are NUL-terminated UTF-16. Every operation from Initialize on returns a result code and, for 0,
// hands its value back whole in the output argument (which it leaves as it found it otherwise);
// fitting a value into a caller's buffer is the exports' part (and the service's reply writer
// sends a value whole).
class IPortConfig {
 public:
  // A list of names as the port list and the custom keys come: in document order.
  using Names = std::vector<std::u16string>;

  virtual ~IPortConfig() = default;
  // Local: source is the file name; network: source is the target "host:port".
  virtual uint32_t Initialize(const char16_t* source, bool createIfMissing) = 0;
  virtual uint32_t EnumPortCapabilityValue(uint32_t propertyId, std::vector<uint32_t>& values) = 0;
  virtual uint32_t GetPortCapabilityRange(uint32_t propertyId, uint32_t* minValue, uint32_t* maxValue) = 0;
  virtual uint32_t GetPortCapabilityDefault(uint32_t propertyId, uint32_t* value) = 0;
  virtual uint32_t GetPortCapabilityValue(const char16_t* portName, uint32_t capabilityId, uint32_t selector,
                                          uint32_t* value) = 0;
  virtual uint32_t EnumPortName(Names& names) = 0;
  // `room`: the units the caller has for the new name and its NUL. A back-end may decline to add
  // a port whose name would not fit: QLX_ERR_BUFFER_TOO_SMALL, with the name it would have added
  // in `name` (the local one does; the service adds the port all the same, since the caller's
  // room does not travel).
  virtual uint32_t AddPort(uint32_t room, std::u16string& name) = 0;
  virtual uint32_t DelPort(const char16_t* portName) = 0;
  virtual uint32_t GetPortConfigNumber(const char16_t* portName, uint32_t propertyId, uint32_t* value) = 0;
  virtual uint32_t GetPortConfigString(const char16_t* portName, uint32_t propertyId, std::u16string& value) = 0;
  virtual uint32_t SetPortConfigNumber(const char16_t* portName, uint32_t propertyId, uint32_t value) = 0;
  virtual uint32_t SetPortConfigString(const char16_t* portName, uint32_t propertyId, const char16_t* value) = 0;
  virtual uint32_t DelPortConfig(const char16_t* portName, uint32_t propertyId) = 0;
  virtual uint32_t EnumCustomValue(const char16_t* portName, Names& keys) = 0;
  virtual uint32_t GetCustomValueNumber(const char16_t* portName, const char16_t* key, uint32_t* value) = 0;
  virtual uint32_t GetCustomValueString(const char16_t* portName, const char16_t* key, std::u16string& value) = 0;
  virtual uint32_t GetCustomValueBinary(const char16_t* portName, const char16_t* key, std::vector<uint8_t>& bytes) = 0;
  virtual uint32_t SetCustomValueNumber(const char16_t* portName, const char16_t* key, uint32_t value) = 0;
  virtual uint32_t SetCustomValueString(const char16_t* portName, const char16_t* key, const char16_t* value) = 0;
  virtual uint32_t SetCustomValueBinary(const char16_t* portName, const char16_t* key, uint32_t size,
                                        const uint8_t* data) = 0;
  virtual uint32_t DelCustomValue(const char16_t* portName, const char16_t* key) = 0;
};

// Initializes a back-end just constructed (nullptr: it could not be) and hands it to `*config`;
// `*config` stays nullptr when either step fails.
inline uint32_t HandOverInitialized(std::unique_ptr<IPortConfig> backend, const char16_t* source,
                                    bool createIfMissing, IPortConfig** config) {
  *config = nullptr;
  if (backend == nullptr) return QLX_ERR_FAILED;
  const uint32_t rc = backend->Initialize(source, createIfMissing);
  if (rc != 0) return rc;
  *config = backend.release();
  return 0;
}

// File names that the exports bind.
constexpr const char16_t* kPropertiesFileName = u"qlx.properties";
constexpr const char16_t* kCapabilityFileName = u"qlx.portcapability";

}  // namespace qlx
