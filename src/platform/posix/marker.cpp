// POSIX form of the service marker: a Unix-domain socket bound to an abstract address (Linux).
// Binding succeeds for one socket at a time, and the kernel frees the address when the holder
// closes the socket or dies, so a crashed holder never leaves the marker behind.
#include "platform/marker.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "platform/system_handle.h"
#include "platform/text.h"

namespace qlx::platform {

struct ServiceMarker::Impl {
  UniqueDescriptor fd;
};

ServiceMarker::ServiceMarker() : impl_(new Impl) {}

ServiceMarker::~ServiceMarker() { Close(); }

ServiceMarker::Outcome ServiceMarker::Create(Error* error) {
  Close();
  if (error != nullptr) *error = Error();
  const std::string name = Utf16ToUtf8(ServiceMarkerName());
  sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // sun_path[0] = NUL selects the abstract namespace; the name follows without a terminator.
  const size_t length = std::min(name.size(), sizeof(address.sun_path) - 1);
  std::memcpy(address.sun_path + 1, name.data(), length);
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);

  UniqueDescriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    if (error != nullptr) *error = Error::Last();
    return Outcome::kFailed;
  }
  if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    const int e = errno;
    if (e == EADDRINUSE) return Outcome::kAlreadyExists;
    if (error != nullptr) *error = Error::FromSystem(static_cast<uint32_t>(e));
    return Outcome::kFailed;
  }
  impl_->fd = std::move(fd);
  return Outcome::kCreated;
}

bool ServiceMarker::Held() const { return impl_->fd.Valid(); }

uint64_t ServiceMarker::HandleValue() const {
  return impl_->fd.Valid() ? static_cast<uint64_t>(impl_->fd.Get()) : ~static_cast<uint64_t>(0);
}

void ServiceMarker::Close() { impl_->fd.Reset(); }

}  // namespace qlx::platform
