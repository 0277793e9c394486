#include "value_check.h"

#include "command_support.h"
#include "operands.h"

namespace qlx::tool {

const char kStoredAnyway[] = "; nothing was stored (--force stores it anyway)";

std::string ValueTextProblem(const PropertyEntry& entry, std::string_view text, const SettingCapability* capability) {
  std::string takes;
  if (capability != nullptr && capability->hasList) {
    std::string list;
    for (uint32_t value : capability->list) list += (list.empty() ? "" : ", ") + Decimal(value);
    takes = list.empty() ? "no value (the capability file's list is empty)" : "one of " + list;
  } else if (capability != nullptr && capability->hasRange) {
    takes = "a number from " + Decimal(capability->minValue) + " to " + Decimal(capability->maxValue);
  } else {
    takes = "a number from 0 to 4294967295";
  }
  const std::string names = ValueNames(entry);
  if (!names.empty()) takes += " or a name (" + names + ")";
  std::string sentence = SettingName(entry) + " takes " + takes + ", not '" + std::string(text) + "'";
  const std::vector<std::string> nearest = SuggestValueNames(entry, text);
  if (!nearest.empty()) sentence += "; did you mean " + JoinAlternatives(nearest) + "?";
  return sentence;
}

std::string NoCapabilityFileProblem(const PropertyEntry& entry) {
  return "there is no capability file, so the values that " + SettingName(entry) +
         " allows are not known ('qlxd install' puts the file in place)";
}

bool IsCapabilityRow(const PropertyEntry& entry) { return std::u16string_view(entry.name) == u"BaudRate.RP"; }

std::string NotAPortSettingProblem(const PropertyEntry& entry) {
  if (!IsCapabilityRow(entry)) return "";
  return SettingName(entry) +
         " is a row of the capability file (the baud rates a port may be given), not a port setting: "
         "no port stores or reads it ('qlx caps " +
         SettingName(entry) + "' shows it)";
}

}  // namespace qlx::tool
