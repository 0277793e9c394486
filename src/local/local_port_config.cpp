// INTERIM: every operation fails until the back-end is built.
#include "local/local_port_config.h"
#include "core/result_codes.h"

namespace qlx {

CLocalPortConfig::CLocalPortConfig() = default;
CLocalPortConfig::~CLocalPortConfig() = default;

uint32_t CLocalPortConfig::Initialize(const char16_t* /*source*/, bool /*createIfMissing*/) { return QLX_ERR_FAILED; }
uint32_t CLocalPortConfig::EnumPortCapabilityValue(uint32_t /*propertyId*/, uint32_t* /*count*/, uint32_t* /*values*/) { return QLX_ERR_FAILED; }
uint32_t CLocalPortConfig::GetPortCapabilityRange(uint32_t /*propertyId*/, uint32_t* /*minValue*/, uint32_t* /*maxValue*/) { return QLX_ERR_FAILED; }
uint32_t CLocalPortConfig::GetPortCapabilityDefault(uint32_t /*propertyId*/, uint32_t* /*value*/) { return QLX_ERR_FAILED; }
uint32_t CLocalPortConfig::GetPortCapabilityValue(const char16_t* /*portName*/, uint32_t /*capabilityId*/, uint32_t /*selector*/, uint32_t* /*value*/) { return QLX_ERR_FAILED; }
uint32_t CLocalPortConfig::EnumPortName(uint32_t* /*count*/, char16_t* /*buffer*/) { return QLX_ERR_FAILED; }
uint32_t CLocalPortConfig::AddPort(uint32_t* /*count*/, char16_t* /*buffer*/) { return QLX_ERR_FAILED; }
uint32_t CLocalPortConfig::DelPort(const char16_t* /*portName*/) { return QLX_ERR_FAILED; }
uint32_t CLocalPortConfig::GetPortConfigNumber(const char16_t* /*portName*/, uint32_t /*propertyId*/, uint32_t* /*value*/) { return QLX_ERR_FAILED; }
uint32_t CLocalPortConfig::GetPortConfigString(const char16_t* /*portName*/, uint32_t /*propertyId*/, uint32_t* /*count*/, char16_t* /*buffer*/) { return QLX_ERR_FAILED; }
uint32_t CLocalPortConfig::SetPortConfigNumber(const char16_t* /*portName*/, uint32_t /*propertyId*/, uint32_t /*value*/) { return QLX_ERR_FAILED; }
uint32_t CLocalPortConfig::SetPortConfigString(const char16_t* /*portName*/, uint32_t /*propertyId*/, const char16_t* /*value*/) { return QLX_ERR_FAILED; }
uint32_t CLocalPortConfig::DelPortConfig(const char16_t* /*portName*/, uint32_t /*propertyId*/) { return QLX_ERR_FAILED; }
uint32_t CLocalPortConfig::EnumCustomValue(const char16_t* /*portName*/, uint32_t* /*count*/, char16_t* /*buffer*/) { return QLX_ERR_FAILED; }
uint32_t CLocalPortConfig::GetCustomValueNumber(const char16_t* /*portName*/, const char16_t* /*key*/, uint32_t* /*value*/) { return QLX_ERR_FAILED; }
uint32_t CLocalPortConfig::GetCustomValueString(const char16_t* /*portName*/, const char16_t* /*key*/, uint32_t* /*count*/, char16_t* /*buffer*/) { return QLX_ERR_FAILED; }
uint32_t CLocalPortConfig::GetCustomValueBinary(const char16_t* /*portName*/, const char16_t* /*key*/, uint32_t* /*size*/, uint8_t* /*buffer*/) { return QLX_ERR_FAILED; }
uint32_t CLocalPortConfig::SetCustomValueNumber(const char16_t* /*portName*/, const char16_t* /*key*/, uint32_t /*value*/) { return QLX_ERR_FAILED; }
uint32_t CLocalPortConfig::SetCustomValueString(const char16_t* /*portName*/, const char16_t* /*key*/, const char16_t* /*value*/) { return QLX_ERR_FAILED; }
uint32_t CLocalPortConfig::SetCustomValueBinary(const char16_t* /*portName*/, const char16_t* /*key*/, uint32_t /*size*/, const uint8_t* /*data*/) { return QLX_ERR_FAILED; }
uint32_t CLocalPortConfig::DelCustomValue(const char16_t* /*portName*/, const char16_t* /*key*/) { return QLX_ERR_FAILED; }

}  // namespace qlx
