// The cross-process lock of one property file: every process of the machine, whatever its
// account, that locks the same file path waits for the one holder.
//
// Windows: the named event "Global\" + path with every '\' replaced by '_' (automatic reset,
// initially signalled, waitable and signallable by Everyone); holding the lock means having
// consumed the event's signal. Linux: flock(2) on "<path>.lock" (mode 0664: readers outside the group
// lock through a read-only descriptor), which the kernel releases when its holder dies.
//
// Each FileLock is one independent claim: two objects for the same path exclude each other
// inside one process exactly as across processes (a second Acquire waits or times out).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qlx::platform {

class FileLock {
 public:
  enum class Outcome {
    kHeld,         // the lock is held until Release or destruction
    kTimedOut,     // another holder kept it for the whole time-out
    kUnavailable,  // the lock object could not be created or opened; nothing is held
  };

  FileLock();
  ~FileLock();  // releases a held lock
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Waits at most `timeoutMs` for the lock of the file at `filePath` (a full path). Must not be
  // called while this object holds a lock.
  Outcome Acquire(const std::u16string& filePath, uint32_t timeoutMs);
  // Gives the lock back; nothing happens when none is held.
  void Release();
  bool Held() const;

  // The name of the lock object for a file: the event name on Windows, the lock file's path on
  // POSIX.
  static std::u16string NameFor(const std::u16string& filePath);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qlx::platform
