// The way back: before a transaction changes the property file it keeps the configuration it
// replaces, the last kHistoryDepth of them. The replaced file itself is kept, byte for byte, under
// a second name beside it ("qlx.history.<sequence>", a hard link made just before the new file
// takes its place, so nothing of it is copied or written again); "qlx.history" beside them lists
// the entries (one JSON file with the rights of the property files).
//
// One change, in order (one folder holds every name):
//   1. the new list is written to "qlx.historybackup" and flushed (on a thread of its own, while
//      the property file's temporary file is written and flushed: the two flushes overlap);
//   2. once both are on disk, the property file gets its second name "qlx.history.<sequence>";
//   3. "qlx.historybackup" is moved to "qlx.history";
//   4. the property file's replacement, and the folder's flush (which puts 2 and 3 on disk with
//      it).
// The names of one folder reach the disk in the order they were changed (platform/fs.h), so a
// power cut leaves one of these disk states, and the next read makes of it:
//   cut before 2 or 3 reached the disk   old file, old list (a leftover second   old history
//                                        name or temporary list is unlisted)
//   cut after 3, before the replacement  old file, new list whose newest entry   the newest entry is
//                                        keeps that same file                     left out: its change
//                                                                                 never happened
//   cut after the replacement            new file, new list                      new history
// An entry is therefore missing only when its change is missing too, and the changes shown stay
// the last kHistoryDepth that happened. A change that found no
// property file keeps no file: its entry stands for the configuration without ports, and is left
// out while the configuration still has no port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/configuration.h"

namespace qlx::config {

constexpr size_t kHistoryDepth = 10;
// The list holds one entry more than it shows: when a cut leaves its newest entry without the
// change it names (see above), the one before the oldest shown takes the place it left.
constexpr size_t kHistoryListed = kHistoryDepth + 1;
constexpr char16_t kHistoryFileName[] = u"qlx.history";

struct HistoryEntry {
  uint64_t sequence = 0;  // counts every change kept, from 1
  std::string time;       // UTC, "2027-01-03T21:40:00Z"
  std::string account;    // who asked for it, as the process making it knows
  std::vector<std::string> ports;  // the ports it changed
  size_t changes = 0;              // the changes it made (temporary ports left out)
  std::string kept;                // the name of the replaced file kept; empty: there was none
  // A list of the earlier form kept the replaced configuration as a document (as `qlx export`
  // writes it) instead of a file: such an entry rolls back from it, and is written back with it.
  std::string document;
};

// The name of the kept file of the change `sequence`.
std::string KeptName(uint64_t sequence);
// The full path of a file of the history (the list, or a kept file's name) in the data folder.
std::u16string HistoryPath(const std::string& name = "");

// Reads the list of the data folder (oldest first); a missing file is an empty history.
// 0, or QLX_ERR_FAILED for a list that cannot be read or is not one.
uint32_t ReadHistoryFile(std::vector<HistoryEntry>& entries);
// Steps 1 to 3 above. The construction starts the thread that writes the list; Begin, for
// `entries` whose last is the new change, hands it the list (step 1), and Finish waits for it and
// makes steps 2 and 3, after which the list names the change and its kept file holds the property
// file `propertyPath` as it is now. Nothing of it is sure to be on disk before the property
// file's save flushes the folder. The list in place stays the previous one when Begin or Finish
// is never called or Finish fails (the destructor ends the thread and removes a temporary list).
class HistoryKeeping {
 public:
  HistoryKeeping();
  ~HistoryKeeping();
  HistoryKeeping(const HistoryKeeping&) = delete;
  HistoryKeeping& operator=(const HistoryKeeping&) = delete;
  void Begin(const std::vector<HistoryEntry>& entries, std::u16string propertyPath);
  bool Begun() const { return begun_; }
  // true when steps 1 to 3 are done; false (and the temporary list removed) otherwise.
  bool Finish();
  bool Failed() const { return failed_; }
  bool Finished() const { return finished_; }

 private:
  struct Writer;
  std::unique_ptr<Writer> writer_;
  std::u16string propertyPath_;
  std::string kept_;
  bool begun_ = false;
  bool finished_ = false;
  bool failed_ = false;
};
// Removes the kept files of entries no longer listed (`dropped`), and of the entry just before
// the oldest listed one (a removal that a power cut undid). Failures are silent.
void RemoveUnlisted(const std::vector<HistoryEntry>& dropped, const std::vector<HistoryEntry>& listed);

// The current time as entries record it, and the account of this process.
std::string HistoryTime();
std::string ProcessAccount();

}  // namespace qlx::config
