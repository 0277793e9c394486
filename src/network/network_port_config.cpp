// INTERIM: every operation fails until the back-end is built.
#include "network/network_port_config.h"
#include "network/receive.h"
#include "transport/connection_manager.h"
#include "core/result_codes.h"

namespace qlx {

CNetworkPortConfig::CNetworkPortConfig(CConnectionManager* manager, CReceive* receiver)
    : manager_(manager), receiver_(receiver) {}
CNetworkPortConfig::~CNetworkPortConfig() {
  delete manager_;
  delete receiver_;
}

uint32_t CNetworkPortConfig::Initialize(const char16_t* /*source*/, bool /*createIfMissing*/) { return QLX_ERR_FAILED; }
uint32_t CNetworkPortConfig::EnumPortCapabilityValue(uint32_t /*propertyId*/, uint32_t* /*count*/, uint32_t* /*values*/) { return QLX_ERR_FAILED; }
uint32_t CNetworkPortConfig::GetPortCapabilityRange(uint32_t /*propertyId*/, uint32_t* /*minValue*/, uint32_t* /*maxValue*/) { return QLX_ERR_FAILED; }
uint32_t CNetworkPortConfig::GetPortCapabilityDefault(uint32_t /*propertyId*/, uint32_t* /*value*/) { return QLX_ERR_FAILED; }
uint32_t CNetworkPortConfig::GetPortCapabilityValue(const char16_t* /*portName*/, uint32_t /*capabilityId*/, uint32_t /*selector*/, uint32_t* /*value*/) { return QLX_ERR_FAILED; }
uint32_t CNetworkPortConfig::EnumPortName(uint32_t* /*count*/, char16_t* /*buffer*/) { return QLX_ERR_FAILED; }
uint32_t CNetworkPortConfig::AddPort(uint32_t* /*count*/, char16_t* /*buffer*/) { return QLX_ERR_FAILED; }
uint32_t CNetworkPortConfig::DelPort(const char16_t* /*portName*/) { return QLX_ERR_FAILED; }
uint32_t CNetworkPortConfig::GetPortConfigNumber(const char16_t* /*portName*/, uint32_t /*propertyId*/, uint32_t* /*value*/) { return QLX_ERR_FAILED; }
uint32_t CNetworkPortConfig::GetPortConfigString(const char16_t* /*portName*/, uint32_t /*propertyId*/, uint32_t* /*count*/, char16_t* /*buffer*/) { return QLX_ERR_FAILED; }
uint32_t CNetworkPortConfig::SetPortConfigNumber(const char16_t* /*portName*/, uint32_t /*propertyId*/, uint32_t /*value*/) { return QLX_ERR_FAILED; }
uint32_t CNetworkPortConfig::SetPortConfigString(const char16_t* /*portName*/, uint32_t /*propertyId*/, const char16_t* /*value*/) { return QLX_ERR_FAILED; }
uint32_t CNetworkPortConfig::DelPortConfig(const char16_t* /*portName*/, uint32_t /*propertyId*/) { return QLX_ERR_FAILED; }
uint32_t CNetworkPortConfig::EnumCustomValue(const char16_t* /*portName*/, uint32_t* /*count*/, char16_t* /*buffer*/) { return QLX_ERR_FAILED; }
uint32_t CNetworkPortConfig::GetCustomValueNumber(const char16_t* /*portName*/, const char16_t* /*key*/, uint32_t* /*value*/) { return QLX_ERR_FAILED; }
uint32_t CNetworkPortConfig::GetCustomValueString(const char16_t* /*portName*/, const char16_t* /*key*/, uint32_t* /*count*/, char16_t* /*buffer*/) { return QLX_ERR_FAILED; }
uint32_t CNetworkPortConfig::GetCustomValueBinary(const char16_t* /*portName*/, const char16_t* /*key*/, uint32_t* /*size*/, uint8_t* /*buffer*/) { return QLX_ERR_FAILED; }
uint32_t CNetworkPortConfig::SetCustomValueNumber(const char16_t* /*portName*/, const char16_t* /*key*/, uint32_t /*value*/) { return QLX_ERR_FAILED; }
uint32_t CNetworkPortConfig::SetCustomValueString(const char16_t* /*portName*/, const char16_t* /*key*/, const char16_t* /*value*/) { return QLX_ERR_FAILED; }
uint32_t CNetworkPortConfig::SetCustomValueBinary(const char16_t* /*portName*/, const char16_t* /*key*/, uint32_t /*size*/, const uint8_t* /*data*/) { return QLX_ERR_FAILED; }
uint32_t CNetworkPortConfig::DelCustomValue(const char16_t* /*portName*/, const char16_t* /*key*/) { return QLX_ERR_FAILED; }

}  // namespace qlx
