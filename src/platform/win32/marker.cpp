// Windows form of the service marker: a named manual-reset event that exists while some process
// holds a handle to it. Creating it when it exists already succeeds with ERROR_ALREADY_EXISTS,
// which is how another holder is detected.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <utility>

#include "platform/marker.h"
#include "platform/win32/handle.h"
#include "platform/win32/named_event.h"

namespace qlx::platform {

namespace {

win32::UniqueHandle CreateMarkerEvent(const std::u16string& name, DWORD* error) {
  win32::UniqueHandle event(win32::CreateSharedEvent(name, CREATE_EVENT_MANUAL_RESET));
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
  if (!event.Valid() && lastError == ERROR_PATH_NOT_FOUND && name.compare(0, 7, win32::kGlobalPrefix) == 0) {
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
