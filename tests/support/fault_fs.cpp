/*
 * Puts two substitutes behind the platform's table of file operations. The first passes calls on
 * to the real file system while it records them, and makes a chosen call fail or end the process.
 * The second keeps a disk in memory as numbered nodes, logs every change as small steps, and works
 * out from that log which disks a power cut could leave. Each installs its table in its
 * constructor and removes it in its destructor, and the functions in the table find their object
 * through a global pointer, so one object of a class can be in use at a time. A mutex in each
 * object guards its state.
 */
#include "support/fault_fs.h"

#include <atomic>
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "core/text.h"

#include "support/os_headers.h"

namespace qlx::test {

namespace {

// The forwarders read this without a null check, so it has to be set for as long as the injector's
// table is installed.
std::atomic<FileFaultInjector*> g_current{nullptr};

// Cuts at the last slash of either kind, so "a\b/c" gives "c". A path without a slash comes back
// whole, and one that ends in a slash gives an empty string.
std::string LastComponent(const std::u16string& path) {
  const std::string text = Utf16ToUtf8(path);
  const size_t cut = text.find_last_of("/\\");
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

// The forwarders have to call this table and not the installed one, which would lead straight back
// to them.
const platform::FileSystemOps& System() { return platform::SystemFileSystem(); }

// `path` is the name the operation creates or changes, and `second` the name it draws on. Only the
// write forwarders pass a size; it stays 0 for the others.
FileOpRecord Record(FileOp op, const std::u16string& path, const std::u16string* second = nullptr,
                    size_t size = 0) {
  FileOpRecord record;
  record.op = op;
  record.file = LastComponent(path);
  if (second != nullptr) record.second = LastComponent(*second);
  record.size = size;
  return record;
}

}  // namespace

const char* FileOpName(FileOp op) {
  switch (op) {
    case FileOp::kRead:
      return "read";
    case FileOp::kWrite:
      return "write";
    case FileOp::kCreateEmpty:
      return "create";
    case FileOp::kAttributes:
      return "attributes";
    case FileOp::kReplace:
      return "replace";
    case FileOp::kCreateFolder:
      return "folder";
    case FileOp::kDelete:
      return "delete";
    case FileOp::kGrant:
      return "grant";
    case FileOp::kLink:
      return "link";
    case FileOp::kMove:
      return "move";
  }
  return "?";
}

// Names the two operations that leave the disk alone, so an operation added to FileOp counts as a
// change until it is excluded here.
bool ChangesDisk(FileOp op) { return op != FileOp::kRead && op != FileOp::kAttributes; }

// The size is left out, so two writes of different length to the same file give the same text. A
// move of "a" to "b" reads "move b a".
std::string FileOpRecord::Text() const {
  std::string text = std::string(FileOpName(op)) + " " + file;
  if (!second.empty()) text += " " + second;
  return text;
}

// Ends the process without running destructors or exit handlers and without flushing stdio
// buffers, so nothing tidies up after the simulated crash.
void TerminateNow(int exitCode) {
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitCode));
#endif
  std::_Exit(exitCode);
}

// The pointer is set before the table is installed, because a call may arrive through the table at
// once.
FileFaultInjector::FileFaultInjector() : ops_(ForwardingTable<FileFaultInjector>()) {
  g_current.store(this);
  platform::SetFileSystemForTesting(&ops_);
}

// Reverse order of the constructor: the table goes first, so that no new call through it meets a
// null pointer.
FileFaultInjector::~FileFaultInjector() {
  platform::SetFileSystemForTesting(nullptr);
  g_current.store(nullptr);
}

// `n` counts from 1 over all calls since construction, reads included: when Count() is 5,
// FailAt(6) hits the next call. A number already passed has no effect. There is one plan at a
// time, so this replaces an earlier FailAfter, CrashAfter or PartialWriteThenCrash.
void FileFaultInjector::FailAt(size_t n, platform::ErrorKind error) {
  std::lock_guard<std::mutex> guard(mutex_);
  plan_ = Plan::kFail;
  at_ = n;
  error_ = platform::Error::Of(error);
}

// The nth operation is carried out and reported as failed all the same, so the caller sees an
// error although the disk may have changed.
void FileFaultInjector::FailAfter(size_t n, platform::ErrorKind error) {
  std::lock_guard<std::mutex> guard(mutex_);
  plan_ = Plan::kFailAfter;
  at_ = n;
  error_ = platform::Error::Of(error);
}

// Kept apart from the numbered plan, so both can be in force together; on the planned call the
// plan's error takes the place of this one.
void FileFaultInjector::FailEvery(FileOp op, platform::ErrorKind error) {
  std::lock_guard<std::mutex> guard(mutex_);
  failEvery_[static_cast<size_t>(op)] = platform::Error::Of(error);
}

// If FailEvery is set for the same operation too, that one wins in Finish and the operation is not
// performed.
void FileFaultInjector::FailEveryAfter(FileOp op, platform::ErrorKind error) {
  std::lock_guard<std::mutex> guard(mutex_);
  failEveryAfter_[static_cast<size_t>(op)] = platform::Error::Of(error);
}

// The nth operation takes effect, but the process ends before its caller learns the result.
void FileFaultInjector::CrashAfter(size_t n) {
  std::lock_guard<std::mutex> guard(mutex_);
  plan_ = Plan::kCrash;
  at_ = n;
}

// Only a write is cut to `bytes`. If the nth call is something else it runs in full, and the
// process ends after it either way.
void FileFaultInjector::PartialWriteThenCrash(size_t n, size_t bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  plan_ = Plan::kPartial;
  at_ = n;
  partialBytes_ = bytes;
}

// Removes the plan and the standing errors but keeps the recorded calls and the injected count.
// Numbering therefore goes on, and a later plan has to be set relative to Count().
void FileFaultInjector::Clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  plan_ = Plan::kNone;
  for (platform::Error& error : failEvery_) error = platform::Error();
  for (platform::Error& error : failEveryAfter_) error = platform::Error();
}

std::vector<FileOpRecord> FileFaultInjector::Calls() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return calls_;
}

// Takes no lock of its own: Calls() locks the mutex, which is not recursive, and returns a copy
// that can be walked freely.
std::vector<std::string> FileFaultInjector::CallTexts() const {
  std::vector<std::string> texts;
  for (const FileOpRecord& record : Calls()) texts.push_back(record.Text());
  return texts;
}

size_t FileFaultInjector::Count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return calls_.size();
}

// Counts calls given an error, once each even when errors before and after both apply. A crash
// does not count.
int FileFaultInjector::Injected() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return injected_;
}

// Recording and deciding happen under one lock, so calls from several threads get distinct numbers
// and only one of them can match the plan. The lock is released before the operation itself runs.
FileFaultInjector::Verdict FileFaultInjector::Begin(FileOpRecord record) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Read before the record is moved into the list on the next line.
  const FileOp op = record.op;
  calls_.push_back(std::move(record));
  Verdict verdict;
  verdict.failBefore = failEvery_[static_cast<size_t>(op)];
  verdict.failAfter = failEveryAfter_[static_cast<size_t>(op)];
  // The call is already in the list, so the size is its number counted from 1.
  if (calls_.size() == at_) {
    switch (plan_) {
      case Plan::kNone:
        break;
      case Plan::kFail:
        verdict.failBefore = error_;
        break;
      case Plan::kFailAfter:
        verdict.failAfter = error_;
        break;
      case Plan::kCrash:
        verdict.crashAfter = true;
        break;
      case Plan::kPartial:
        verdict.crashAfter = true;
        if (op == FileOp::kWrite) verdict.writeLimit = partialBytes_;
        break;
    }
  }
  if (verdict.failBefore || verdict.failAfter) ++injected_;
  return verdict;
}

// The crash comes first, so it happens even when the call also carries an error. An error from the
// plan then hides what the real operation returned.
platform::Error FileFaultInjector::Finish(const Verdict& verdict, const platform::Error& performed) {
  if (verdict.crashAfter) TerminateNow(kInjectedCrashExitCode);
  if (verdict.failBefore) return verdict.failBefore;
  return verdict.failAfter ? verdict.failAfter : performed;
}

// Each forwarder records the operation, performs it unless it is to fail first (a write possibly
// cut short), and finishes it as the plan says. The injector is looked up at every call.

platform::Error FileFaultInjector::Read(const std::u16string& path, std::string& bytes) {
  // When the call fails first, the real read is not run and `bytes` stays as it was; with an error
  // after, `bytes` may be filled although an error is returned.
  const Verdict v = g_current.load()->Begin(Record(FileOp::kRead, path));
  return Finish(v, v.failBefore ? platform::Error() : System().readFile(path, bytes));
}

platform::Error FileFaultInjector::Write(const std::u16string& path, const void* data, size_t size) {
  const Verdict v = g_current.load()->Begin(Record(FileOp::kWrite, path, nullptr, size));
  // Writes the smaller of the size and the limit: 100 bytes with a limit of 40 leave 40 on disk,
  // while the record still says 100.
  return Finish(v, v.failBefore ? platform::Error() : System().writeFile(path, data, size < v.writeLimit ? size : v.writeLimit));
}

// Recorded as an ordinary write of `path`, so plans and errors for kWrite cover it as well;
// `replaced` does not appear in the record.
platform::Error FileFaultInjector::WriteReplacement(const std::u16string& path, const void* data, size_t size,
                                             const std::u16string& replaced) {
  const Verdict v = g_current.load()->Begin(Record(FileOp::kWrite, path, nullptr, size));
  return Finish(v, v.failBefore
                       ? platform::Error()
                       : System().writeReplacement(path, data, size < v.writeLimit ? size : v.writeLimit, replaced));
}

platform::Error FileFaultInjector::CreateEmpty(const std::u16string& path) {
  const Verdict v = g_current.load()->Begin(Record(FileOp::kCreateEmpty, path));
  return Finish(v, v.failBefore ? platform::Error() : System().createEmptyFile(path));
}

platform::Error FileFaultInjector::Attributes(const std::u16string& path) {
  const Verdict v = g_current.load()->Begin(Record(FileOp::kAttributes, path));
  return Finish(v, v.failBefore ? platform::Error() : System().fileAttributes(path));
}

platform::Error FileFaultInjector::Replace(const std::u16string& replaced, const std::u16string& replacement) {
  const Verdict v = g_current.load()->Begin(Record(FileOp::kReplace, replaced, &replacement));
  return Finish(v, v.failBefore ? platform::Error() : System().replaceFile(replaced, replacement));
}

platform::Error FileFaultInjector::CreateFolder(const std::u16string& path) {
  const Verdict v = g_current.load()->Begin(Record(FileOp::kCreateFolder, path));
  return Finish(v, v.failBefore ? platform::Error() : System().createFolder(path));
}

platform::Error FileFaultInjector::Delete(const std::u16string& path) {
  const Verdict v = g_current.load()->Begin(Record(FileOp::kDelete, path));
  return Finish(v, v.failBefore ? platform::Error() : System().deleteFile(path));
}

// There is no result to hand back, so an error after the operation shows only in the injected
// count. Finish is still needed for the planned crash.
void FileFaultInjector::Grant(const std::u16string& path) {
  const Verdict v = g_current.load()->Begin(Record(FileOp::kGrant, path));
  if (!v.failBefore) System().grantEveryoneAccess(path);
  (void)Finish(v, platform::Error());
}

platform::Error FileFaultInjector::Link(const std::u16string& existing, const std::u16string& added) {
  // The record names the new link first and the existing file second, the reverse of the argument
  // order.
  const Verdict v = g_current.load()->Begin(Record(FileOp::kLink, added, &existing));
  return Finish(v, v.failBefore ? platform::Error() : System().linkFile(existing, added));
}

platform::Error FileFaultInjector::Move(const std::u16string& target, const std::u16string& source) {
  const Verdict v = g_current.load()->Begin(Record(FileOp::kMove, target, &source));
  return Finish(v, v.failBefore ? platform::Error() : System().moveFile(target, source));
}

}  // namespace qlx::test

namespace qlx::test {

namespace {

std::atomic<PowerCutFileSystem*> g_powerCut{nullptr};

// Splits at both kinds of slash and drops empty parts, so "C:\a//b/" gives "C:", "a" and "b".
// Parts such as ".." are kept as plain names.
std::vector<std::string> SplitPath(const std::u16string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : Utf16ToUtf8(path)) {
    if (c == '/' || c == '\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// Stands for "no such node" and "not pending", and as a data limit it means no limit, being the
// largest size_t.
constexpr size_t kNone = static_cast<size_t>(-1);

}  // namespace

// Node 0 is the root folder, where every path lookup starts. The live and the durable disk begin
// equal, with nothing in the log.
PowerCutFileSystem::PowerCutFileSystem(std::u16string root) : rootParts_(SplitPath(root)) {
  live_.emplace_back();
  live_[0].folder = true;
  durable_ = live_;
  ops_ = ForwardingTable<PowerCutFileSystem>();
  g_powerCut.store(this);
  platform::SetFileSystemForTesting(&ops_);
}

PowerCutFileSystem::~PowerCutFileSystem() {
  platform::SetFileSystemForTesting(nullptr);
  g_powerCut.store(nullptr);
}

// Takes everything done so far as being on disk. The log starts again at 0, so step numbers
// obtained earlier no longer apply.
void PowerCutFileSystem::MakeDurable() {
  std::lock_guard<std::mutex> guard(mutex_);
  durable_ = live_;
  log_.clear();
}

// Counts logged steps, not calls: writing over an existing file adds four (unlink, link, data,
// file flush).
size_t PowerCutFileSystem::Steps() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return log_.size();
}

// Goes on from a disk such as DisksAfterCut returns, as after a reboot. The disk needs its root at
// node 0.
void PowerCutFileSystem::Restart(const Disk& disk) {
  std::lock_guard<std::mutex> guard(mutex_);
  live_ = disk;
  durable_ = disk;
  log_.clear();
}

// Entries map names to node numbers, so two names in a folder can lead to the same file.
size_t PowerCutFileSystem::Find(const Node& folder, const std::string& name) {
  for (const auto& entry : folder.entries) {
    if (entry.first == name) return entry.second;
  }
  return kNone;
}

// Carries out one step, both on the live disk as it is logged and on a copy of the durable disk
// when a cut is worked out. Such a copy may lack nodes created since, so the disk is first grown
// to hold the step's node numbers, which mean the same node on every disk.
void PowerCutFileSystem::Apply(Disk& disk, const Step& step, size_t dataLimit) {
  while (disk.size() <= std::max(step.node, step.target)) disk.emplace_back();
  // Taken after the growth above, which could move the nodes and leave the reference dangling.
  Node& node = disk[step.node];
  auto erase = [&node](const std::string& name) {
    for (auto it = node.entries.begin(); it != node.entries.end(); ++it) {
      if (it->first == name) {
        node.entries.erase(it);
        return;
      }
    }
  };
  switch (step.kind) {
    case Kind::kLink:
      // A node added by the growth above is a plain file until its link step marks it as a folder.
      disk[step.target].folder = step.folder;
      // Dropping an old entry first keeps each name unique within its folder.
      erase(step.name);
      node.entries.emplace_back(step.name, step.target);
      break;
    case Kind::kUnlink:
      erase(step.name);
      break;
    case Kind::kRename: {
      const size_t moved = Find(node, step.name);
      if (moved == kNone) break;  // the name it moves never reached the disk
      erase(step.name);
      // The old target goes in the same step that brings the new entry, so no cut can fall between
      // the two.
      erase(step.second);
      node.entries.emplace_back(step.second, moved);
      break;
    }
    case Kind::kData:
      // Replaces the whole content; `dataLimit` cuts it for a torn write.
      node.data = step.data.substr(0, std::min(dataLimit, step.data.size()));
      break;
    // Flushes change no content. They only decide which earlier steps DisksAfterCut must keep.
    case Kind::kSyncFile:
    case Kind::kSyncFolder:
      break;
  }
}

// Lists the distinct disks possible when power fails after the first `steps` steps. Flushed steps
// are in all of them, the others are kept as ever longer runs from the oldest on. Take a new file
// with 4 bytes, cut after its link and data steps but before the flush: the results are no file,
// an empty file, the full 4 bytes, and a torn 2 bytes.
std::vector<PowerCutFileSystem::Disk> PowerCutFileSystem::DisksAfterCut(size_t steps) const {
  std::lock_guard<std::mutex> guard(mutex_);
  steps = std::min(steps, log_.size());
  // Which of the first `steps` steps a later flush among them has put on disk.
  std::vector<bool> flushed(steps, false);
  for (size_t i = 0; i < steps; ++i) {
    const Step& s = log_[i];
    if (s.kind == Kind::kSyncFile || s.kind == Kind::kSyncFolder) {
      flushed[i] = true;
      continue;
    }
    // Content needs a flush of its own file, whereas links, unlinks and renames need one of their
    // folder. A flushed file can therefore still lose its name.
    const Kind flush = s.kind == Kind::kData ? Kind::kSyncFile : Kind::kSyncFolder;
    // Only flushes before the cut count, hence the bound `steps` and not the log's size.
    for (size_t j = i + 1; j < steps && !flushed[i]; ++j) {
      flushed[i] = log_[j].kind == flush && log_[j].node == s.node;
    }
  }
  // Rank of each step among those not flushed (kNone for the flushed ones).
  std::vector<size_t> rank(steps, kNone);
  std::vector<size_t> pending;
  for (size_t i = 0; i < steps; ++i) {
    if (!flushed[i]) {
      rank[i] = pending.size();
      pending.push_back(i);
    }
  }
  std::vector<Disk> disks;
  std::vector<std::string> seen;
  // The flushed steps and the first `keptPending` others, in their order; the last of those
  // torn in half when asked.
  auto add = [&](size_t keptPending, bool torn) {
    Disk disk = durable_;
    for (size_t i = 0; i < steps; ++i) {
      // The test for kNone has to come first: as the largest number it would otherwise exceed
      // every `keptPending`, and flushed steps would be skipped.
      if (rank[i] != kNone && rank[i] >= keptPending) continue;
      const bool tear = torn && rank[i] != kNone && rank[i] + 1 == keptPending;
      Apply(disk, log_[i], tear ? log_[i].data.size() / 2 : kNone);
    }
    // Describe gives names and sizes only, so the contents are added to tell apart disks that
    // differ just in their bytes. Nodes without a name are included too.
    std::string key = Describe(disk);
    for (const Node& n : disk) key += n.data + '\0';
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return;
    seen.push_back(std::move(key));
    disks.push_back(std::move(disk));
  };
  // With no pending step kept, this is the least that can survive. It is always added, so the
  // result is never empty and starts with this disk.
  add(0, false);
  for (size_t kept = 1; kept <= pending.size(); ++kept) {
    add(kept, false);
    // Half of a single byte is nothing, which equals the disk without that step, so tearing starts
    // at 2 bytes.
    if (log_[pending[kept - 1]].kind == Kind::kData && log_[pending[kept - 1]].data.size() > 1) add(kept, true);
  }
  return disks;
}

// Walks the folders from the root with a stack instead of recursion. A folder "a" holding a 3-byte
// "f" gives the lines "a/" and "a/f 3 bytes". A file with two names is listed under both, and
// nodes that no name leads to do not appear.
std::string PowerCutFileSystem::Describe(const Disk& disk) {
  std::string text;
  std::vector<std::pair<std::string, size_t>> todo = {{"", 0}};
  while (!todo.empty()) {
    // A copy, because the pop on the next line destroys the element.
    const auto [prefix, index] = todo.back();
    todo.pop_back();
    if (index >= disk.size()) continue;
    for (const auto& entry : disk[index].entries) {
      const std::string path = prefix + entry.first;
      if (entry.second < disk.size() && disk[entry.second].folder) {
        text += path + "/\n";
        todo.emplace_back(path + "/", entry.second);
      } else {
        text += path + " " + std::to_string(entry.second < disk.size() ? disk[entry.second].data.size() : 0) +
                " bytes\n";
      }
    }
  }
  return text;
}

// Finds the folder node and the last name of a path below the root. The folders on the way must
// exist, the last name need not, so callers look it up themselves. Names must match exactly, case
// included. The root itself gives false, and the outputs count only when the result is true.
bool PowerCutFileSystem::Resolve(const std::u16string& path, size_t& folder, std::string& name) const {
  const std::vector<std::string> parts = SplitPath(path);
  if (parts.size() <= rootParts_.size()) return false;
  for (size_t i = 0; i < rootParts_.size(); ++i) {
    if (parts[i] != rootParts_[i]) return false;
  }
  folder = 0;
  for (size_t i = rootParts_.size(); i + 1 < parts.size(); ++i) {
    const size_t next = Find(live_[folder], parts[i]);
    if (next == kNone || !live_[next].folder) return false;
    folder = next;
  }
  name = parts.back();
  return true;
}

// Adds the node to the live disk only, without a log entry; it has no name until the caller logs a
// link to it.
size_t PowerCutFileSystem::NewNode(bool folder) {
  live_.emplace_back();
  live_.back().folder = folder;
  return live_.size() - 1;
}

// The caller holds the mutex. Since each step is applied and logged together, replaying the whole
// log on the durable disk gives the names and contents of the live one.
void PowerCutFileSystem::Log(Step step) {
  Apply(live_, step, kNone);
  log_.push_back(std::move(step));
}

// Reads the live disk, so changes not yet flushed are visible, as they are to a running program.
// `bytes` is set only on success.
platform::Error PowerCutFileSystem::Read(const std::u16string& path, std::string& bytes) {
  PowerCutFileSystem& self = *g_powerCut.load();
  std::lock_guard<std::mutex> guard(self.mutex_);
  size_t folder = 0;
  std::string name;
  if (!self.Resolve(path, folder, name)) return platform::Error::Of(platform::ErrorKind::kPathNotFound);
  const size_t node = Find(self.live_[folder], name);
  if (node == kNone) return platform::Error::Of(platform::ErrorKind::kFileNotFound);
  if (self.live_[node].folder) return platform::Error::Of(platform::ErrorKind::kAccessDenied);
  bytes = self.live_[node].data;
  return platform::Error();
}

// Writing over a file drops its name and links a new node, so a cut can leave the name missing,
// the file empty or its data torn. Another link to the old node keeps the old content.
platform::Error PowerCutFileSystem::Write(const std::u16string& path, const void* data, size_t size) {
  PowerCutFileSystem& self = *g_powerCut.load();
  std::lock_guard<std::mutex> guard(self.mutex_);
  size_t folder = 0;
  std::string name;
  if (!self.Resolve(path, folder, name)) return platform::Error::Of(platform::ErrorKind::kPathNotFound);
  const size_t present = Find(self.live_[folder], name);
  if (present != kNone && self.live_[present].folder) return platform::Error::Of(platform::ErrorKind::kAccessDenied);
  if (present != kNone) self.Log({Kind::kUnlink, folder, name, {}, 0, {}});
  const size_t node = self.NewNode(false);
  self.Log({Kind::kLink, folder, name, {}, node, {}});
  self.Log({Kind::kData, node, {}, {}, 0, std::string(static_cast<const char*>(data), size)});
  // Makes the data durable but not the name, which stays pending until something flushes the
  // folder.
  self.Log({Kind::kSyncFile, node, {}, {}, 0, {}});
  return platform::Error();
}

platform::Error PowerCutFileSystem::WriteReplacement(const std::u16string& path, const void* data, size_t size,
                                              const std::u16string&) {
  return Write(path, data, size);
}

platform::Error PowerCutFileSystem::CreateEmpty(const std::u16string& path) {
  PowerCutFileSystem& self = *g_powerCut.load();
  std::lock_guard<std::mutex> guard(self.mutex_);
  size_t folder = 0;
  std::string name;
  if (!self.Resolve(path, folder, name)) return platform::Error::Of(platform::ErrorKind::kPathNotFound);
  // A name already present is refused with kAccessDenied here, whereas Link reports
  // kAlreadyExists.
  if (Find(self.live_[folder], name) != kNone) return platform::Error::Of(platform::ErrorKind::kAccessDenied);
  const size_t node = self.NewNode(false);
  self.Log({Kind::kLink, folder, name, {}, node, {}});
  self.Log({Kind::kSyncFile, node, {}, {}, 0, {}});
  return platform::Error();
}

// Tests only for existence; a folder succeeds just as a file does.
platform::Error PowerCutFileSystem::Attributes(const std::u16string& path) {
  PowerCutFileSystem& self = *g_powerCut.load();
  std::lock_guard<std::mutex> guard(self.mutex_);
  size_t folder = 0;
  std::string name;
  if (!self.Resolve(path, folder, name)) return platform::Error::Of(platform::ErrorKind::kPathNotFound);
  return Find(self.live_[folder], name) == kNone ? platform::Error::Of(platform::ErrorKind::kFileNotFound) : platform::Error();
}

// Both names must exist and lie in one folder, because a rename step holds a single folder node.
platform::Error PowerCutFileSystem::Replace(const std::u16string& replaced, const std::u16string& replacement) {
  PowerCutFileSystem& self = *g_powerCut.load();
  std::lock_guard<std::mutex> guard(self.mutex_);
  size_t folder = 0;
  size_t sourceFolder = 0;
  std::string name;
  std::string source;
  if (!self.Resolve(replaced, folder, name) || !self.Resolve(replacement, sourceFolder, source)) {
    return platform::Error::Of(platform::ErrorKind::kPathNotFound);
  }
  if (folder != sourceFolder) return platform::Error::Of(platform::ErrorKind::kOther);
  if (Find(self.live_[folder], name) == kNone || Find(self.live_[folder], source) == kNone) {
    return platform::Error::Of(platform::ErrorKind::kFileNotFound);
  }
  self.Log({Kind::kRename, folder, source, name, 0, {}});
  // Flushing the folder makes the rename durable, along with every earlier name change pending in
  // that folder. File contents are not covered.
  self.Log({Kind::kSyncFolder, folder, {}, {}, 0, {}});
  return platform::Error();
}

platform::Error PowerCutFileSystem::CreateFolder(const std::u16string& path) {
  PowerCutFileSystem& self = *g_powerCut.load();
  std::lock_guard<std::mutex> guard(self.mutex_);
  size_t folder = 0;
  std::string name;
  if (!self.Resolve(path, folder, name)) return platform::Error::Of(platform::ErrorKind::kPathNotFound);
  const size_t present = Find(self.live_[folder], name);
  // An existing folder counts as success and logs nothing; a file of that name is an error.
  if (present != kNone) return self.live_[present].folder ? platform::Error() : platform::Error::Of(platform::ErrorKind::kAccessDenied);
  const size_t node = self.NewNode(true);
  // The trailing true marks a folder, which Apply needs when it replays the step on a disk that
  // lacks the node.
  self.Log({Kind::kLink, folder, name, {}, node, {}, true});
  self.Log({Kind::kSyncFolder, folder, {}, {}, 0, {}});
  return platform::Error();
}

// Removes the name and keeps the node, so other links and all node numbers remain valid. No flush
// follows, so the file may be back after a cut.
platform::Error PowerCutFileSystem::Delete(const std::u16string& path) {
  PowerCutFileSystem& self = *g_powerCut.load();
  std::lock_guard<std::mutex> guard(self.mutex_);
  size_t folder = 0;
  std::string name;
  if (!self.Resolve(path, folder, name)) return platform::Error::Of(platform::ErrorKind::kPathNotFound);
  if (Find(self.live_[folder], name) == kNone) return platform::Error::Of(platform::ErrorKind::kFileNotFound);
  self.Log({Kind::kUnlink, folder, name, {}, 0, {}});
  return platform::Error();
}

// Access rights are not modelled, so no step is logged.
void PowerCutFileSystem::Grant(const std::u16string&) {}

// Gives the same node a second name. A later Write to either name makes a new node, so the other
// keeps the content it had. The new name is not flushed.
platform::Error PowerCutFileSystem::Link(const std::u16string& existing, const std::u16string& added) {
  PowerCutFileSystem& self = *g_powerCut.load();
  std::lock_guard<std::mutex> guard(self.mutex_);
  size_t folder = 0;
  size_t addedFolder = 0;
  std::string name;
  std::string addedName;
  if (!self.Resolve(existing, folder, name) || !self.Resolve(added, addedFolder, addedName)) {
    return platform::Error::Of(platform::ErrorKind::kPathNotFound);
  }
  if (folder != addedFolder) return platform::Error::Of(platform::ErrorKind::kOther);
  const size_t node = Find(self.live_[folder], name);
  if (node == kNone) return platform::Error::Of(platform::ErrorKind::kFileNotFound);
  if (self.live_[node].folder) return platform::Error::Of(platform::ErrorKind::kAccessDenied);
  if (Find(self.live_[folder], addedName) != kNone) return platform::Error::Of(platform::ErrorKind::kAlreadyExists);
  self.Log({Kind::kLink, folder, addedName, {}, node, {}});
  return platform::Error();
}

// Unlike Replace, the target need not exist and the folder is not flushed, so after a cut the file
// may still have its old name. An existing target is overwritten.
platform::Error PowerCutFileSystem::Move(const std::u16string& target, const std::u16string& source) {
  PowerCutFileSystem& self = *g_powerCut.load();
  std::lock_guard<std::mutex> guard(self.mutex_);
  size_t folder = 0;
  size_t sourceFolder = 0;
  std::string name;
  std::string from;
  if (!self.Resolve(target, folder, name) || !self.Resolve(source, sourceFolder, from)) {
    return platform::Error::Of(platform::ErrorKind::kPathNotFound);
  }
  if (folder != sourceFolder) return platform::Error::Of(platform::ErrorKind::kOther);
  if (Find(self.live_[folder], from) == kNone) return platform::Error::Of(platform::ErrorKind::kFileNotFound);
  self.Log({Kind::kRename, folder, from, name, 0, {}});
  return platform::Error();
}

}  // namespace qlx::test
