// INTERIM: replaced by the network back-end's own header.
#pragma once

#include "core/port_config.h"

namespace qlx {

class CConnectionManager;
class CReceive;

class CNetworkPortConfig : public IPortConfig {
 public:
  // Takes ownership of both.
  CNetworkPortConfig(CConnectionManager* manager, CReceive* receiver);
  ~CNetworkPortConfig() override;
  uint32_t Initialize(const char16_t* source, bool createIfMissing) override;
  uint32_t EnumPortCapabilityValue(uint32_t propertyId, uint32_t* count, uint32_t* values) override;
  uint32_t GetPortCapabilityRange(uint32_t propertyId, uint32_t* minValue, uint32_t* maxValue) override;
  uint32_t GetPortCapabilityDefault(uint32_t propertyId, uint32_t* value) override;
  uint32_t GetPortCapabilityValue(const char16_t* portName, uint32_t capabilityId, uint32_t selector,
                                  uint32_t* value) override;
  uint32_t EnumPortName(uint32_t* count, char16_t* buffer) override;
  uint32_t AddPort(uint32_t* count, char16_t* buffer) override;
  uint32_t DelPort(const char16_t* portName) override;
  uint32_t GetPortConfigNumber(const char16_t* portName, uint32_t propertyId, uint32_t* value) override;
  uint32_t GetPortConfigString(const char16_t* portName, uint32_t propertyId, uint32_t* count,
                               char16_t* buffer) override;
  uint32_t SetPortConfigNumber(const char16_t* portName, uint32_t propertyId, uint32_t value) override;
  uint32_t SetPortConfigString(const char16_t* portName, uint32_t propertyId, const char16_t* value) override;
  uint32_t DelPortConfig(const char16_t* portName, uint32_t propertyId) override;
  uint32_t EnumCustomValue(const char16_t* portName, uint32_t* count, char16_t* buffer) override;
  uint32_t GetCustomValueNumber(const char16_t* portName, const char16_t* key, uint32_t* value) override;
  uint32_t GetCustomValueString(const char16_t* portName, const char16_t* key, uint32_t* count,
                                char16_t* buffer) override;
  uint32_t GetCustomValueBinary(const char16_t* portName, const char16_t* key, uint32_t* size,
                                uint8_t* buffer) override;
  uint32_t SetCustomValueNumber(const char16_t* portName, const char16_t* key, uint32_t value) override;
  uint32_t SetCustomValueString(const char16_t* portName, const char16_t* key, const char16_t* value) override;
  uint32_t SetCustomValueBinary(const char16_t* portName, const char16_t* key, uint32_t size,
                                const uint8_t* data) override;
  uint32_t DelCustomValue(const char16_t* portName, const char16_t* key) override;

 private:
  CConnectionManager* manager_;
  CReceive* receiver_;
};

}  // namespace qlx
