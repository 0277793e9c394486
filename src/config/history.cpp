#include "config/history.h"
#include "config/history_json.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/result_codes.h"
#include "core/text.h"
#include "platform/fs.h"
#include "platform/service.h"
#include "store/durable_save.h"
#include "store/property_store.h"

namespace qlx::config {

namespace {

using Json = nlohmann::json;

bool Parse(const std::string& text, std::vector<HistoryEntry>& entries) {
  try {
    const Json json = Json::parse(text);
    std::vector<HistoryEntry> read;
    for (const Json& item : json.at("entries")) {
      HistoryEntry entry = HistoryEntryOf(item);
      if (item.contains("kept")) {
        entry.kept = item.at("kept").get<std::string>();
      } else {
        entry.document = item.at("before").get<std::string>();
      }
      // Only a name this code gives: a list changed by hand cannot point outside the folder.
      if (!entry.kept.empty() && entry.kept != KeptName(entry.sequence)) return false;
      read.push_back(std::move(entry));
    }
    entries = std::move(read);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

HistoryEntry HistoryEntryOf(const Json& item) {
  HistoryEntry entry;
  entry.sequence = item.at("sequence").get<uint64_t>();
  entry.time = item.at("time").get<std::string>();
  entry.account = item.at("account").get<std::string>();
  entry.ports = item.at("ports").get<std::vector<std::string>>();
  entry.changes = item.at("changes").get<size_t>();
  return entry;
}

Json HistoryEntryJson(const HistoryEntry& entry) {
  return {{"sequence", entry.sequence},
          {"time", entry.time},
          {"account", entry.account},
          {"ports", entry.ports},
          {"changes", entry.changes}};
}

std::string KeptName(uint64_t sequence) { return "qlx.history." + std::to_string(sequence); }

std::u16string HistoryPath(const std::string& name) {
  return KnownPropertyFilePath(name.empty() ? std::u16string(kHistoryFileName) : Utf8ToUtf16(name));
}

uint32_t ReadHistoryFile(std::vector<HistoryEntry>& entries) {
  entries.clear();
  const std::u16string path = HistoryPath();
  if (path.empty()) return QLX_ERR_FAILED;
  std::string text;
  const platform::Error error = platform::ReadWholeFile(path, text);
  // The list is moved into place whole: without it there is no history (a temporary list beside
  // it is one whose change never began).
  if (error == platform::ErrorKind::kFileNotFound) return QLX_OK;
  if (!error.ok()) return QLX_ERR_FAILED;
  return Parse(text, entries) ? QLX_OK : QLX_ERR_FAILED;
}

// Step 1: the list written and flushed, on a thread of its own when one can be had. The thread
// is started before the list is known (a thread may wait a while for a processor on a busy
// machine) and waits for it or for the word that there is none. Wait waits for the write, not
// for the thread's end (Join, once the save is over).
struct HistoryKeeping::Writer {
  std::u16string path;
  std::u16string backup;
  std::string bytes;
  bool missing = false;
  bool written = false;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  bool given = false;     // the list is in `bytes`, `path` and `backup`
  bool dismissed = false;  // there is no list to write
  bool finished = false;   // the write is over

  void Write() {
    missing = platform::FileAttributesError(path) == platform::ErrorKind::kFileNotFound;
    written = platform::WriteReplacementFile(backup, bytes.data(), bytes.size(), path).ok();
    const std::lock_guard<std::mutex> hold(mutex);
    finished = true;
    changed.notify_all();
  }
  void Serve() {
    {
      std::unique_lock<std::mutex> hold(mutex);
      changed.wait(hold, [this] { return given || dismissed; });
      if (!given) return;
    }
    Write();
  }
  void Give() {
    if (!thread.joinable()) {
      Write();  // no thread to be had: the flushes one after the other
      return;
    }
    const std::lock_guard<std::mutex> hold(mutex);
    given = true;
    changed.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [this] { return finished; });
  }
  void Join() {
    {
      const std::lock_guard<std::mutex> hold(mutex);
      dismissed = true;
      changed.notify_all();
    }
    if (thread.joinable()) thread.join();
  }
};

HistoryKeeping::HistoryKeeping() : writer_(new Writer()) {
  Writer* writer = writer_.get();
  try {
    writer->thread = std::thread([writer] { writer->Serve(); });
  } catch (...) {
    // Begin writes the list itself.
  }
}

void HistoryKeeping::Begin(const std::vector<HistoryEntry>& entries, std::u16string propertyPath) {
  begun_ = true;
  propertyPath_ = std::move(propertyPath);
  const std::u16string path = HistoryPath();
  if (path.empty() || entries.empty()) {
    failed_ = true;
    return;
  }
  kept_ = entries.back().kept;
  Json list = Json::array();
  for (const HistoryEntry& entry : entries) {
    Json item = HistoryEntryJson(entry);
    if (entry.document.empty()) {
      item["kept"] = entry.kept;
    } else {
      item["before"] = entry.document;
    }
    list.push_back(std::move(item));
  }
  try {
    writer_->bytes = Json{{"entries", std::move(list)}}.dump() + "\n";
  } catch (...) {
    failed_ = true;
    return;
  }
  writer_->path = path;
  writer_->backup = BackupPathOf(path);
  writer_->Give();
}

HistoryKeeping::~HistoryKeeping() {
  writer_->Join();
  if (begun_ && !finished_ && !writer_->backup.empty()) (void)platform::DeleteFileAt(writer_->backup);
}

bool HistoryKeeping::Finish() {
  if (!begun_ || failed_) {
    failed_ = true;
    return false;
  }
  writer_->Wait();
  if (!writer_->written) {
    failed_ = true;
    return false;
  }
  if (!kept_.empty()) {
    // A name left by a change that a power cut stopped before the list named it (its sequence
    // number is given again): it is no entry's file.
    const std::u16string keptPath = HistoryPath(kept_);
    (void)platform::DeleteFileAt(keptPath);
    if (!platform::LinkFile(propertyPath_, keptPath).ok()) {
      failed_ = true;
      return false;
    }
  }
  if (!platform::MoveFileTo(writer_->path, writer_->backup).ok()) {
    failed_ = true;
    return false;
  }
  finished_ = true;
  if (writer_->missing) platform::GrantEveryoneAccess(writer_->path);
  return true;
}

void RemoveUnlisted(const std::vector<HistoryEntry>& dropped, const std::vector<HistoryEntry>& listed) {
  const auto remove = [](const std::string& kept) {
    (void)platform::DeleteFileAt(HistoryPath(kept));
    // The lock that reading it for a rollback took (POSIX: a file beside it).
    (void)platform::DeleteFileAt(HistoryPath(kept + ".lock"));
  };
  for (const HistoryEntry& entry : dropped) {
    if (!entry.kept.empty()) remove(entry.kept);
  }
  if (!listed.empty() && listed.front().sequence > 1) remove(KeptName(listed.front().sequence - 1));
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
  const std::u16string name = platform::ProcessAccountName();
  return name.empty() ? std::string("unknown") : Utf16ToUtf8(name);
}

}  // namespace qlx::config
