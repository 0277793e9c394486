// The words in which every interface (the tool, the console, the Python package, the C++ header
// and the Ansible module) refuses a setting's value: what the capability file lets a number
// setting take, a value that is neither a number nor one of the setting's names, a missing
// capability file, and the one catalogue row that is no port setting. The Python package
// (python/src/qlx/_values.py) and the C++ header (include/qlx/qlx.hpp) build the same sentences;
// tests/data/value_refusals.tsv holds them for all three to be checked against.
#pragma once

#include <string>
#include <string_view>

#include "config_data.h"
#include "core/property_catalogue.h"

namespace qlx::tool {

// "Parity takes one of 0, 1, 2 or a name (none 0, odd 1, even 2), not 'evn'; did you mean
// even?": what the setting takes by its capability (its list, else its range, else any unsigned
// 32-bit number; `capability` may be nullptr when it is not known), its value names, and the
// nearest name to the text when one is near enough.
std::string ValueTextProblem(const PropertyEntry& entry, std::string_view text, const SettingCapability* capability);

// The capability file is missing, so no value of the setting can be checked.
std::string NoCapabilityFileProblem(const PropertyEntry& entry);

// Catalogue rows that the capability operations read but that no port stores (BaudRate.RP): the
// setting operations refuse them. "" for every other row.
std::string NotAPortSettingProblem(const PropertyEntry& entry);
bool IsCapabilityRow(const PropertyEntry& entry);

// How a refusal of the tool ends: "; nothing was stored (--force stores it anyway)".
extern const char kStoredAnyway[];

}  // namespace qlx::tool
