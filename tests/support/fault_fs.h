// A fault-injecting file system over the platform's file table (platform/fs.h), for the save,
// recovery and crash tests. It forwards every operation to the system's own table, records it,
// and at the operation a test names it can instead:
//   - fail it with an error code (nothing reaches the disk), or perform it and report a failure
//     all the same (a flush that failed after the data);
//   - let it complete and then end the process at once, without any clean-up (a crash right after
//     that operation);
//   - write only the first bytes of a whole-file write and then end the process (a crash in the
//     middle of the write).
// The temporary file of a save (writeReplacement) counts as a write. Operations are numbered from 1 in the order they happen, counting every operation of the table
// (reads and attribute queries included), so that "the n-th operation" of a call is the same in
// every run of the same call on the same files.
//
// One injector at a time may be alive in a process; it installs itself on construction and puts
// the system's table back on destruction. Its methods may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace qlx::test {

enum class FileOp : uint8_t {
  kRead,
  kWrite,
  kCreateEmpty,
  kAttributes,
  kReplace,
  kCreateFolder,
  kDelete,
  kGrant,
  kLink,
  kMove,
};

// "read", "write", "create", "attributes", "replace", "folder", "delete", "grant", "link", "move".
const char* FileOpName(FileOp op);
// true for the operations that change what is on disk.
bool ChangesDisk(FileOp op);

struct FileOpRecord {
  FileOp op;
  std::string file;    // last component of the path the operation names
  std::string second;  // replace: last component of the replacement
  size_t size = 0;     // write: the bytes it was asked to write

  // "write qlx.propertiesbackup", "replace qlx.properties qlx.propertiesbackup", ...
  std::string Text() const;
};

// The system's file table with every operation replaced by T's forwarder of the same name.
template <typename T>
platform::FileSystemOps ForwardingTable() {
  platform::FileSystemOps ops = platform::SystemFileSystem();
  ops.readFile = &T::Read;
  ops.writeFile = &T::Write;
  ops.createEmptyFile = &T::CreateEmpty;
  ops.fileAttributes = &T::Attributes;
  ops.replaceFile = &T::Replace;
  ops.createFolder = &T::CreateFolder;
  ops.deleteFile = &T::Delete;
  ops.grantEveryoneAccess = &T::Grant;
  ops.writeReplacement = &T::WriteReplacement;
  ops.linkFile = &T::Link;
  ops.moveFile = &T::Move;
  return ops;
}

// The exit code of a process that an injected crash ended.
constexpr int kInjectedCrashExitCode = 77;

// Ends the process at once: no destructors, no atexit handlers, no flush of C streams (POSIX
// _exit; Windows TerminateProcess of the process itself).
[[noreturn]] void TerminateNow(int exitCode);

class FileFaultInjector {
 public:
  FileFaultInjector();
  ~FileFaultInjector();
  FileFaultInjector(const FileFaultInjector&) = delete;
  FileFaultInjector& operator=(const FileFaultInjector&) = delete;

  // Injected failures are of a portable kind, carrying the system's own code for it.
  // The n-th operation (from 1) fails with `error` and changes nothing. A grant has no result:
  // failing it means skipping it.
  void FailAt(size_t n, platform::ErrorKind error);
  // The n-th operation is performed and then reported as failed with `error`: a write whose
  // flush failed after the data had reached the disk, a replacement whose flush of the folder
  // failed after the rename.
  void FailAfter(size_t n, platform::ErrorKind error);
  // Every operation of this kind fails with `error` (kNone: none) from now on.
  void FailEvery(FileOp op, platform::ErrorKind error);
  // Every operation of this kind is performed and then reported as failed with `error` (kNone: none).
  void FailEveryAfter(FileOp op, platform::ErrorKind error);
  // The n-th operation completes; then the process ends with kInjectedCrashExitCode.
  void CrashAfter(size_t n);
  // The n-th operation, a whole-file write, puts only its first `bytes` bytes on disk (the file
  // created or truncated as usual); then the process ends with kInjectedCrashExitCode. An n-th
  // operation that is no write completes and the process ends all the same.
  void PartialWriteThenCrash(size_t n, size_t bytes);
  // Forget the plan: every later operation passes through.
  void Clear();

  // The operations so far, in order.
  std::vector<FileOpRecord> Calls() const;
  std::vector<std::string> CallTexts() const;
  size_t Count() const;
  // How many operations were failed on purpose.
  int Injected() const;

 private:
  enum class Plan { kNone, kFail, kFailAfter, kCrash, kPartial };
  // What to do with one operation.
  struct Verdict {
    platform::Error failBefore;  // fail it without performing it
    platform::Error failAfter;   // perform it, then report this error
    bool crashAfter = false;  // end the process once it is done
    size_t writeLimit = static_cast<size_t>(-1);  // bytes a write may put down
  };
  // Records the operation and decides its fate.
  Verdict Begin(FileOpRecord record);
  // The result of an operation performed (or not) under a verdict; ends the process when asked.
  static platform::Error Finish(const Verdict& verdict, const platform::Error& performed);

  template <typename T>
  friend platform::FileSystemOps ForwardingTable();
  static platform::Error Read(const std::u16string& path, std::string& bytes);
  static platform::Error Write(const std::u16string& path, const void* data, size_t size);
  static platform::Error WriteReplacement(const std::u16string& path, const void* data, size_t size,
                                   const std::u16string& replaced);
  static platform::Error CreateEmpty(const std::u16string& path);
  static platform::Error Attributes(const std::u16string& path);
  static platform::Error Replace(const std::u16string& replaced, const std::u16string& replacement);
  static platform::Error CreateFolder(const std::u16string& path);
  static platform::Error Delete(const std::u16string& path);
  static void Grant(const std::u16string& path);
  static platform::Error Link(const std::u16string& existing, const std::u16string& added);
  static platform::Error Move(const std::u16string& target, const std::u16string& source);

  mutable std::mutex mutex_;
  std::vector<FileOpRecord> calls_;
  Plan plan_ = Plan::kNone;
  size_t at_ = 0;
  platform::Error error_;
  size_t partialBytes_ = 0;
  platform::Error failEvery_[10];
  platform::Error failEveryAfter_[10];
  int injected_ = 0;
  platform::FileSystemOps ops_;
};

}  // namespace qlx::test

namespace qlx::test {

// A file system in memory for power-cut tests, installed as the platform's file table for its
// lifetime. It carries out every operation at once on what the running program sees, and keeps
// a log of the steps each one takes on disk, with the flushes the platform's operations promise
// (platform/fs.h): a write creates the name, puts the data and flushes the file (its data, not
// its name); a replacement renames within the folder and flushes the folder; a folder's creation
// adds the name and flushes the parent; a creation of an empty file flushes that file; a removal,
// a second name (link) and a move flush nothing. Names go into a folder's cache until that folder is flushed, data into the
// file's until that file is.
//
// A cut after the first n steps leaves a disk that holds what was flushed by then, and, as a disk
// that writes its cache back in order may, any prefix of the steps not yet flushed (the last of
// them, when it puts data, possibly torn in half). Changes of names therefore never reach the
// disk out of their order (a journaling file system commits them in order, which is also what
// makes a rename whole at a power cut); code that needs data on disk before a name flushes it.
//
// Paths are full paths under `root`, which always exists (the machine's data root); both '/'
// and '\' separate components. One instance at a time.
class PowerCutFileSystem {
 public:
  // A disk: nodes by number, 0 the root folder.
  struct Node {
    bool folder = false;
    std::string data;
    std::vector<std::pair<std::string, size_t>> entries;  // folder: name and node, in order made
  };
  using Disk = std::vector<Node>;

  explicit PowerCutFileSystem(std::u16string root);
  ~PowerCutFileSystem();
  PowerCutFileSystem(const PowerCutFileSystem&) = delete;
  PowerCutFileSystem& operator=(const PowerCutFileSystem&) = delete;

  // Everything so far is on disk: the log starts empty.
  void MakeDurable();
  // Steps logged since MakeDurable or Restart.
  size_t Steps() const;
  // The distinct disks a cut after the first `steps` logged steps may leave; the first one is
  // what the flushes alone kept.
  std::vector<Disk> DisksAfterCut(size_t steps) const;
  // The machine comes back with `disk`: the program sees it, and it is all on disk.
  void Restart(const Disk& disk);
  // One line per file or folder: "zorvel/quillane/qlx.properties 123 bytes".
  static std::string Describe(const Disk& disk);

 private:
  enum class Kind { kLink, kUnlink, kRename, kData, kSyncFile, kSyncFolder };
  struct Step {
    Kind kind;
    size_t node;  // the folder of a name step, the file of a data or flush step
    std::string name;
    std::string second;  // rename: the new name
    size_t target = 0;   // link: the node given the name
    std::string data;
    bool folder = false;  // link: the node is a folder
  };

  static void Apply(Disk& disk, const Step& step, size_t dataLimit);
  // The folder that holds the last component of `path`, and that component; false when a folder
  // on the way is missing (or the path is outside the root).
  bool Resolve(const std::u16string& path, size_t& folder, std::string& name) const;
  static size_t Find(const Node& folder, const std::string& name);
  size_t NewNode(bool folder);
  void Log(Step step);

  template <typename T>
  friend platform::FileSystemOps ForwardingTable();
  static platform::Error Read(const std::u16string& path, std::string& bytes);
  static platform::Error Write(const std::u16string& path, const void* data, size_t size);
  static platform::Error WriteReplacement(const std::u16string& path, const void* data, size_t size,
                                   const std::u16string& replaced);
  static platform::Error CreateEmpty(const std::u16string& path);
  static platform::Error Attributes(const std::u16string& path);
  static platform::Error Replace(const std::u16string& replaced, const std::u16string& replacement);
  static platform::Error CreateFolder(const std::u16string& path);
  static platform::Error Delete(const std::u16string& path);
  static void Grant(const std::u16string& path);
  static platform::Error Link(const std::u16string& existing, const std::u16string& added);
  static platform::Error Move(const std::u16string& target, const std::u16string& source);

  mutable std::mutex mutex_;
  std::vector<std::string> rootParts_;
  Disk live_;
  Disk durable_;  // the disk when the log started; nodes made since are empty in it
  std::vector<Step> log_;
  platform::FileSystemOps ops_;
};

}  // namespace qlx::test
