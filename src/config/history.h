// The way back: before a transaction changes the property file it keeps the configuration it
// replaces, the last kHistoryDepth of them, in "qlx.history" beside the property file (one JSON
// file, saved as the property file is: a temporary file, then a write-through replacement, with
// the rights of the property files).
//
// Order under a power cut: the history is saved first (durably), with a digest of the
// configuration the change will leave; then the property file. A newest entry whose change never
// reached its file (the file still holds the configuration that entry was to replace) is left out
// when the history is read, so the history and the file always agree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/configuration.h"

namespace qlx::config {

constexpr size_t kHistoryDepth = 10;
constexpr char16_t kHistoryFileName[] = u"qlx.history";

struct HistoryEntry {
  uint64_t sequence = 0;  // counts every change kept, from 1
  std::string time;       // UTC, "2027-01-03T21:40:00Z"
  std::string account;    // who asked for it, as the process making it knows
  std::vector<std::string> ports;  // the ports it changed
  size_t changes = 0;              // the changes it made (temporary ports left out)
  std::string before;              // the document of the configuration it replaced
  uint64_t afterDigest = 0;        // digest of the document of the configuration it left
};

// The digest of a configuration as entries record it, and of a document as WriteDocument wrote it.
uint64_t ConfigurationDigest(const Configuration& configuration);
uint64_t ConfigurationDigest(const std::string& document);

// Reads the history of the data folder (oldest first); a missing file is an empty history.
// 0, or QLX_ERR_FAILED for a history file that cannot be read or is not one.
uint32_t ReadHistoryFile(std::vector<HistoryEntry>& entries);
// Saves it durably. 0 or QLX_ERR_FAILED (the previous file stays).
uint32_t WriteHistoryFile(const std::vector<HistoryEntry>& entries);

// The current time as entries record it, and the account of this process.
std::string HistoryTime();
std::string ProcessAccount();

}  // namespace qlx::config
