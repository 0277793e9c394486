// The back-end interface behind every exported operation.
#pragma once

#include <cstdint>

namespace qlx {

// One back-end serves exactly one exported call on one thread: the factory constructs and
// initialises it, the export calls one operation, then destroys it. Strings are NUL-terminated
// UTF-16; counts follow the buffer contract of the public header (capacity in, needed size out).
// Every operation from Initialize on returns a result code.
class IPortConfig {
 public:
  virtual ~IPortConfig() = default;
  // Local: source is the file name; network: source is the target "host:port".
  virtual uint32_t Initialize(const char16_t* source, bool createIfMissing) = 0;
  virtual uint32_t EnumPortCapabilityValue(uint32_t propertyId, uint32_t* count, uint32_t* values) = 0;
  virtual uint32_t GetPortCapabilityRange(uint32_t propertyId, uint32_t* minValue, uint32_t* maxValue) = 0;
  virtual uint32_t GetPortCapabilityDefault(uint32_t propertyId, uint32_t* value) = 0;
  virtual uint32_t GetPortCapabilityValue(const char16_t* portName, uint32_t capabilityId, uint32_t selector,
                                          uint32_t* value) = 0;
  virtual uint32_t EnumPortName(uint32_t* count, char16_t* buffer) = 0;
  virtual uint32_t AddPort(uint32_t* count, char16_t* buffer) = 0;
  virtual uint32_t DelPort(const char16_t* portName) = 0;
  virtual uint32_t GetPortConfigNumber(const char16_t* portName, uint32_t propertyId, uint32_t* value) = 0;
  virtual uint32_t GetPortConfigString(const char16_t* portName, uint32_t propertyId, uint32_t* count,
                                       char16_t* buffer) = 0;
  virtual uint32_t SetPortConfigNumber(const char16_t* portName, uint32_t propertyId, uint32_t value) = 0;
  virtual uint32_t SetPortConfigString(const char16_t* portName, uint32_t propertyId, const char16_t* value) = 0;
  virtual uint32_t DelPortConfig(const char16_t* portName, uint32_t propertyId) = 0;
  virtual uint32_t EnumCustomValue(const char16_t* portName, uint32_t* count, char16_t* buffer) = 0;
  virtual uint32_t GetCustomValueNumber(const char16_t* portName, const char16_t* key, uint32_t* value) = 0;
  virtual uint32_t GetCustomValueString(const char16_t* portName, const char16_t* key, uint32_t* count,
                                        char16_t* buffer) = 0;
  virtual uint32_t GetCustomValueBinary(const char16_t* portName, const char16_t* key, uint32_t* size,
                                        uint8_t* buffer) = 0;
  virtual uint32_t SetCustomValueNumber(const char16_t* portName, const char16_t* key, uint32_t value) = 0;
  virtual uint32_t SetCustomValueString(const char16_t* portName, const char16_t* key, const char16_t* value) = 0;
  virtual uint32_t SetCustomValueBinary(const char16_t* portName, const char16_t* key, uint32_t size,
                                        const uint8_t* data) = 0;
  virtual uint32_t DelCustomValue(const char16_t* portName, const char16_t* key) = 0;
};

// File names that the exports bind.
constexpr const char16_t* kPropertiesFileName = u"qlx.properties";
constexpr const char16_t* kCapabilityFileName = u"qlx.portcapability";

}  // namespace qlx
