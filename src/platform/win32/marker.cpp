// Windows form of the service marker: a named manual-reset event that exists while some process
// holds a handle to it. Creating it when it exists already succeeds with ERROR_ALREADY_EXISTS,
// which is how another holder is detected.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <sddl.h>

#include <utility>

#include "platform/marker.h"
#include "platform/win32/handle.h"
#include "platform/win32/wide.h"

namespace qlx::platform {

namespace {

constexpr char16_t kGlobalPrefix[] = u"Global\\";

// Every account may open the marker to wait on it and signal it, so that a marker created by one
// account is seen, not refused, by the others.
constexpr wchar_t kEveryoneWaitAndSignal[] = L"D:(A;;0x00100002;;;WD)";

win32::UniqueHandle CreateMarkerEvent(const std::u16string& name, DWORD* error) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes = {};
  attributes.nLength = sizeof(attributes);
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kEveryoneWaitAndSignal, SDDL_REVISION_1, &descriptor,
                                                           nullptr)) {
    attributes.lpSecurityDescriptor = descriptor;
  }
  const win32::UniqueLocalMemory ownDescriptor(descriptor);
  win32::UniqueHandle event(
      CreateEventExW(&attributes, W(name), CREATE_EVENT_MANUAL_RESET, SYNCHRONIZE | EVENT_MODIFY_STATE));
  *error = GetLastError();
  return event;
}

}  // namespace


struct ServiceMarker::Impl {
  win32::UniqueHandle event;
};

ServiceMarker::ServiceMarker() : impl_(new Impl) {}

ServiceMarker::~ServiceMarker() { Close(); }

ServiceMarker::Outcome ServiceMarker::Create(Error* error) {
  Close();
  if (error != nullptr) *error = Error();
  const std::u16string name = ServiceMarkerName();
  DWORD lastError = 0;
  win32::UniqueHandle event = CreateMarkerEvent(name, &lastError);
  if (!event.Valid() && lastError == ERROR_PATH_NOT_FOUND && name.compare(0, 7, kGlobalPrefix) == 0) {
    // A system without the global namespace: the session's is the widest there is.
    event = CreateMarkerEvent(name.substr(7), &lastError);
  }
  if (!event.Valid()) {
    if (error != nullptr) *error = Error::FromSystem(lastError);
    return Outcome::kFailed;
  }
  if (lastError == ERROR_ALREADY_EXISTS) return Outcome::kAlreadyExists;
  impl_->event = std::move(event);
  return Outcome::kCreated;
}

bool ServiceMarker::Held() const { return impl_->event.Valid(); }

uint64_t ServiceMarker::HandleValue() const {
  return !impl_->event.Valid() ? ~static_cast<uint64_t>(0)
                               : static_cast<uint64_t>(reinterpret_cast<uintptr_t>(impl_->event.Get()));
}

void ServiceMarker::Close() { impl_->event.Reset(); }

}  // namespace qlx::platform
