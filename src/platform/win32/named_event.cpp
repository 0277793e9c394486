#include "platform/win32/named_event.h"

#include <sddl.h>

#include "platform/win32/wide.h"

namespace qlx::platform::win32 {

namespace {

// Every account may wait on the event and signal it, and nothing more: no account but the
// creator's may change its access list.
constexpr wchar_t kEveryoneWaitAndSignal[] = L"D:(A;;0x00100002;;;WD)";
static_assert((SYNCHRONIZE | EVENT_MODIFY_STATE) == 0x00100002, "access mask of the event's entry");

// The descriptor of the events, built once per process (nullptr when it could not be built: the
// events then get the default rights).
PSECURITY_DESCRIPTOR EventDescriptor() {
  static const PSECURITY_DESCRIPTOR descriptor = [] {
    PSECURITY_DESCRIPTOR built = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kEveryoneWaitAndSignal, SDDL_REVISION_1, &built,
                                                              nullptr)) {
      built = nullptr;
    }
    return built;
  }();
  return descriptor;
}

}  // namespace

HANDLE CreateSharedEvent(const std::u16string& name, DWORD flags) {
  SECURITY_ATTRIBUTES attributes = {};
  attributes.nLength = sizeof(attributes);
  attributes.bInheritHandle = FALSE;
  attributes.lpSecurityDescriptor = EventDescriptor();
  SetLastError(ERROR_SUCCESS);
  return CreateEventExW(&attributes, W(name), flags, SYNCHRONIZE | EVENT_MODIFY_STATE);
}

}  // namespace qlx::platform::win32
