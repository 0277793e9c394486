// Notices of change in one folder: something in it was created, written, renamed or deleted.
// The notices only say that the folder should be looked at again; they carry nothing a reader
// relies on. Every notice that arrives while nobody waits is kept (as one) for the next Wait, so
// that no change falls between two waits.
//
// POSIX: inotify(7) on the folder, and a wake pipe for Interrupt. Windows: ReadDirectoryChangesW
// with an overlapped read on the folder, and an event for Interrupt.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"

namespace qlx::platform {

class FolderNotice {
 public:
  FolderNotice();
  ~FolderNotice();
  FolderNotice(const FolderNotice&) = delete;
  FolderNotice& operator=(const FolderNotice&) = delete;

  // Starts watching the folder (which must exist). No error, or the system's.
  Error Start(const std::u16string& folder);

  enum class Outcome {
    kChanged,      // one or more notices came; all that were there are taken
    kTimedOut,     // none came within the time-out
    kInterrupted,  // Interrupt was called (and is reset)
    kFailed,       // the watch broke (the folder was removed, the system refused): Start again
  };
  // Waits at most `timeoutMs` for a notice.
  Outcome Wait(uint32_t timeoutMs);
  // Ends the Wait of another thread with kInterrupted (or the next one). Thread-safe.
  void Interrupt();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qlx::platform
