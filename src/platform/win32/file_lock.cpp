// Windows form of the file lock: a named auto-reset event per file. The signalled state is the
// free lock; a successful wait consumes it, SetEvent hands it to the next waiter.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <sddl.h>

#include "platform/file_lock.h"
#include "platform/win32/wide.h"

namespace qlx::platform {

namespace {

constexpr char16_t kGlobalPrefix[] = u"Global\\";

// Every account may wait on the event and signal it, and nothing more: no account but the
// creator's may change its access list.
constexpr wchar_t kEveryoneWaitAndSignal[] = L"D:(A;;0x00100002;;;WD)";
static_assert((SYNCHRONIZE | EVENT_MODIFY_STATE) == 0x00100002, "access mask of the event's entry");

HANDLE CreateLockEvent(const std::u16string& name) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes = {};
  attributes.nLength = sizeof(attributes);
  attributes.bInheritHandle = FALSE;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kEveryoneWaitAndSignal, SDDL_REVISION_1, &descriptor,
                                                           nullptr)) {
    attributes.lpSecurityDescriptor = descriptor;
  }
  // Ask only for the rights the entry grants, so that an event created by another account opens.
  HANDLE event = CreateEventExW(&attributes, W(name), CREATE_EVENT_INITIAL_SET, SYNCHRONIZE | EVENT_MODIFY_STATE);
  if (descriptor != nullptr) LocalFree(descriptor);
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
  HANDLE event = CreateLockEvent(name);
  if (event == nullptr) return Outcome::kUnavailable;
  // Only a time-out means another holder. A failed wait counts as holding: the event's signal is
  // a flag, not a count, so the SetEvent of the release cannot let two holders in later.
  if (WaitForSingleObject(event, timeoutMs) == WAIT_TIMEOUT) {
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
  std::u16string name = kGlobalPrefix;
  name.reserve(name.size() + filePath.size());
  for (char16_t c : filePath) name.push_back(c == u'\\' ? u'_' : c);
  return name;
}

}  // namespace qlx::platform
