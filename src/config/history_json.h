// The fields of a history entry that the list of the data folder and a service's reply both
// carry: one reading and one writing of them, for the two.
#pragma once

#include <nlohmann/json.hpp>

#include "config/history.h"

namespace qlx::config {

// The entry's sequence, time, account, ports and changes; throws on a field missing or of the
// wrong type.
HistoryEntry HistoryEntryOf(const nlohmann::json& item);
nlohmann::json HistoryEntryJson(const HistoryEntry& entry);

}  // namespace qlx::config
