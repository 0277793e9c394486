// Windows form of the file lock: a named auto-reset event per file. The signalled state is the
// free lock; a successful wait consumes it, SetEvent hands it to the next waiter. The process
// that creates the event creates it held (see CreateLockEvent).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/file_lock.h"
#include "platform/win32/named_event.h"

namespace qlx::platform {

namespace {

// Creates the event, or opens it when it exists. `created` tells which. A new event is created
// without its signal, that is held by its creator: the signalled event that a wait would consume
// at once, without the round trip of the wait. An existing one is opened in its state.
HANDLE CreateLockEvent(const std::u16string& name, bool& created) {
  HANDLE event = win32::CreateSharedEvent(name, 0);
  created = event != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
  return event;
}

}  // namespace

struct FileLock::Impl {
  HANDLE event = nullptr;
};

FileLock::FileLock() : impl_(new Impl) {}

FileLock::~FileLock() { Release(); }

FileLock::Outcome FileLock::Acquire(const std::u16string& filePath, uint32_t timeoutMs) {
  Release();
  const std::u16string name = NameFor(filePath);
  bool created = false;
  HANDLE event = CreateLockEvent(name, created);
  if (event == nullptr) return Outcome::kUnavailable;
  // Only a time-out means another holder. A failed wait counts as holding: the event's signal is
  // a flag, not a count, so the SetEvent of the release cannot let two holders in later.
  if (!created && WaitForSingleObject(event, timeoutMs) == WAIT_TIMEOUT) {
    CloseHandle(event);
    return Outcome::kTimedOut;
  }
  impl_->event = event;
  return Outcome::kHeld;
}

void FileLock::Release() {
  if (impl_->event == nullptr) return;
  SetEvent(impl_->event);
  CloseHandle(impl_->event);
  impl_->event = nullptr;
}

bool FileLock::Held() const { return impl_->event != nullptr; }

std::u16string FileLock::NameFor(const std::u16string& filePath) {
  std::u16string name = win32::kGlobalPrefix;
  name.reserve(name.size() + filePath.size());
  for (char16_t c : filePath) name.push_back(c == u'\\' ? u'_' : c);
  return name;
}

}  // namespace qlx::platform
