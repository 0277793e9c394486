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
};

// "read", "write", "create", "attributes", "replace", "folder", "delete", "grant".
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

  // The n-th operation (from 1) fails with `error` and changes nothing. A grant has no result:
  // failing it means skipping it.
  void FailAt(size_t n, uint32_t error);
  // The n-th operation is performed and then reported as failed with `error`: a write whose
  // flush failed after the data had reached the disk, a replacement whose flush of the folder
  // failed after the rename.
  void FailAfter(size_t n, uint32_t error);
  // Every operation of this kind fails with `error` (0: none) from now on.
  void FailEvery(FileOp op, uint32_t error);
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
    uint32_t failBefore = 0;  // fail it without performing it
    uint32_t failAfter = 0;   // perform it, then report this error
    bool crashAfter = false;  // end the process once it is done
    size_t writeLimit = static_cast<size_t>(-1);  // bytes a write may put down
  };
  // Records the operation and decides its fate.
  Verdict Begin(FileOpRecord record);
  // The result of an operation performed (or not) under a verdict; ends the process when asked.
  static uint32_t Finish(const Verdict& verdict, uint32_t performed);

  static uint32_t Read(const std::u16string& path, std::string& bytes);
  static uint32_t Write(const std::u16string& path, const void* data, size_t size);
  static uint32_t WriteReplacement(const std::u16string& path, const void* data, size_t size,
                                   const std::u16string& replaced);
  static uint32_t CreateEmpty(const std::u16string& path);
  static uint32_t Attributes(const std::u16string& path);
  static uint32_t Replace(const std::u16string& replaced, const std::u16string& replacement);
  static uint32_t CreateFolder(const std::u16string& path);
  static uint32_t Delete(const std::u16string& path);
  static void Grant(const std::u16string& path);

  mutable std::mutex mutex_;
  std::vector<FileOpRecord> calls_;
  Plan plan_ = Plan::kNone;
  size_t at_ = 0;
  uint32_t error_ = 0;
  size_t partialBytes_ = 0;
  uint32_t failEvery_[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int injected_ = 0;
  platform::FileSystemOps ops_;
};

}  // namespace qlx::test
