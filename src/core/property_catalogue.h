// The fixed list of port settings that the library knows.
#pragma once

#include <cstdint>
#include <string_view>

namespace qlx {

struct PropertyEntry {
  uint32_t id;
  const char16_t* name;       // name of the setting in the property files
  const char16_t* valueType;  // u"number" or u"string"
};

// 27 rows followed by a terminating row whose name is empty.
extern const PropertyEntry PropertyCatalogue[28];

// The identifier that GetPortCapabilityValue answers by computation; not a setting.
constexpr uint32_t kDerivedCapabilityId = 21;
// "BaudRate.RP": a number that the number setting operations refuse.
constexpr uint32_t kRefusedNumberPropertyId = 6;

// The first row whose id equals the identifier, or nullptr when it is unknown.
const PropertyEntry* FindProperty(uint32_t id);
// True when the identifier's row exists and its value type equals the given one exactly.
bool PropertyHasType(uint32_t id, std::u16string_view valueType);

}  // namespace qlx
