/*
 * Holds the fixed table of settings and finds rows by walking it from the top until the row with
 * the empty name. PropertyHasType builds on FindProperty, so an identifier without a row has no
 * type.
 */
#include "core/property_catalogue.h"

namespace qlx {

// A row's position is not its identifier: 21 has no row, so 22 stands at index 21.
const PropertyEntry PropertyCatalogue[28] = {
    {0, u"PortType", u"number"},
    {1, u"PortName", u"string"},
    {2, u"DeviceType", u"number"},
    {3, u"DeviceID", u"number"},
    {4, u"ModelName", u"string"},
    {5, u"BaudRate", u"number"},
    {6, u"BaudRate.RP", u"number"},
    {7, u"DataBit", u"number"},
    {8, u"Parity", u"number"},
    {9, u"StopBits", u"number"},
    {10, u"FlowControl", u"number"},
    {11, u"FlowControl.DM", u"number"},
    {12, u"MonitorInterval", u"number"},
    {13, u"MonitorTimeout", u"number"},
    {14, u"WiredOffCount", u"number"},
    {15, u"WiredOfflineCount", u"number"},
    {16, u"WirelessOffCount", u"number"},
    {17, u"WirelessOfflineCount", u"number"},
    {18, u"PowerOffMonitorTimeout", u"number"},
    {19, u"PowerOffMonitorRetryCount", u"number"},
    {20, u"PowerOffMonitorInterval", u"number"},
    {22, u"NICMACAddress", u"string"},
    {23, u"BtOpenRetryTime", u"number"},
    {24, u"KeepaliveEnable", u"number"},
    {25, u"KeepaliveInterval", u"number"},
    // These two rows carry their identifiers in this order on purpose.
    {27, u"KeepaliveTimeout", u"number"},
    {26, u"UseGetCount", u"number"},
    {0, u"", u""},
};

const PropertyEntry* FindProperty(uint32_t id) {
  // The name is tested before the id, so the closing row, whose id is also 0, is not returned: 0
  // finds PortType.
  for (const PropertyEntry* row = PropertyCatalogue; row->name[0] != u'\0'; ++row) {
    if (row->id == id) return row;
  }
  return nullptr;
}

bool PropertyHasType(uint32_t id, std::u16string_view valueType) {
  const PropertyEntry* row = FindProperty(id);
  // Wrapping valueType in a view compares characters, not pointers.
  return row != nullptr && std::u16string_view(row->valueType) == valueType;
}

}  // namespace qlx
