#include "config/history.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "config/document.h"
#include "core/result_codes.h"
#include "platform/fs.h"
#include "store/durable_save.h"
#include "store/property_store.h"

namespace qlx::config {

namespace {

using Json = nlohmann::json;

std::u16string HistoryPath() { return PropertyFilePath(kHistoryFileName); }

// FNV-1a, 64 bits.
uint64_t Digest(const std::string& bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

bool Parse(const std::string& text, std::vector<HistoryEntry>& entries) {
  try {
    const Json json = Json::parse(text);
    std::vector<HistoryEntry> read;
    for (const Json& item : json.at("entries")) {
      HistoryEntry entry;
      entry.sequence = item.at("sequence").get<uint64_t>();
      entry.time = item.at("time").get<std::string>();
      entry.account = item.at("account").get<std::string>();
      entry.ports = item.at("ports").get<std::vector<std::string>>();
      entry.changes = item.at("changes").get<size_t>();
      entry.before = item.at("before").get<std::string>();
      entry.afterDigest = item.at("after_digest").get<uint64_t>();
      read.push_back(std::move(entry));
    }
    entries = std::move(read);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

uint64_t ConfigurationDigest(const Configuration& configuration) { return Digest(WriteDocument(configuration)); }

uint64_t ConfigurationDigest(const std::string& document) { return Digest(document); }

uint32_t ReadHistoryFile(std::vector<HistoryEntry>& entries) {
  entries.clear();
  const std::u16string path = HistoryPath();
  if (path.empty()) return QLX_ERR_FAILED;
  std::string text;
  platform::Error error = platform::ReadWholeFile(path, text);
  if (error == platform::ErrorKind::kFileNotFound) {
    // A replacement that got half-way (Windows) leaves only the temporary file: it is the history.
    std::string backup;
    if (platform::ReadWholeFile(BackupPathOf(path), backup).ok() && Parse(backup, entries)) return QLX_OK;
    return QLX_OK;
  }
  if (!error.ok()) return QLX_ERR_FAILED;
  // The first save creates the file empty just before its replacement: an empty file is a
  // history that was never saved.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return QLX_OK;
  return Parse(text, entries) ? QLX_OK : QLX_ERR_FAILED;
}

uint32_t WriteHistoryFile(const std::vector<HistoryEntry>& entries) {
  const std::u16string path = HistoryPath();
  if (path.empty()) return QLX_ERR_FAILED;
  Json list = Json::array();
  for (const HistoryEntry& entry : entries) {
    list.push_back({{"sequence", entry.sequence},
                    {"time", entry.time},
                    {"account", entry.account},
                    {"ports", entry.ports},
                    {"changes", entry.changes},
                    {"before", entry.before},
                    {"after_digest", entry.afterDigest}});
  }
  std::string bytes;
  try {
    bytes = Json{{"entries", std::move(list)}}.dump() + "\n";
  } catch (...) {
    return QLX_ERR_FAILED;
  }
  const bool missing = platform::FileAttributesError(path) == platform::ErrorKind::kFileNotFound;
  const std::u16string backup = BackupPathOf(path);
  if (!platform::WriteReplacementFile(backup, bytes.data(), bytes.size(), path).ok()) {
    (void)platform::DeleteFileAt(backup);
    return QLX_ERR_FAILED;
  }
  if (missing && !platform::CreateEmptyFile(path).ok()) {
    (void)platform::DeleteFileAt(backup);
    return QLX_ERR_FAILED;
  }
  if (!platform::ReplaceFileWriteThrough(path, backup).ok()) {
    (void)platform::DeleteFileAt(backup);
    return QLX_ERR_FAILED;
  }
  if (missing) platform::GrantEveryoneAccess(path);
  return QLX_OK;
}

std::string HistoryTime() {
  const auto now = std::chrono::system_clock::now();
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shifted = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  const int64_t month = shifted < 10 ? shifted + 3 : shifted - 9;
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char text[96];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return text;
}

std::string ProcessAccount() {
  for (const char* name : {"USER", "USERNAME", "LOGNAME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "unknown";
}

}  // namespace qlx::config
