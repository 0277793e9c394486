// POSIX form of the local pipe: a Unix-domain stream socket. The client's reads are made to look
// like overlapped ones: a read that would block stays pending with its buffer, WaitRead waits for
// the socket's readiness, and FinishRead completes it into the same buffer.
#include "platform/pipe.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "platform/posix/socket_connection.h"

namespace qlx::platform {

namespace {

constexpr char kDefaultPipeFolder[] = "/run/qlx";

std::u16string PipeFolder() {
  const char* folder = std::getenv("QLX_PIPE_DIR");
  return Utf8ToUtf16(folder != nullptr && folder[0] != '\0' ? folder : kDefaultPipeFolder);
}

// false when the path does not fit a socket address.
bool MakeAddress(const std::u16string& name, sockaddr_un& address, socklen_t& length) {
  const std::string path = Utf16ToUtf8(name);
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// A path that does not fit a socket address.
Error NameTooLong() { return Error::FromSystem(ENAMETOOLONG); }

// A connected socket to the path into `connected`, or the error.
Error ConnectTo(const std::u16string& name, UniqueDescriptor* connected) {
  sockaddr_un address;
  socklen_t length = 0;
  if (!MakeAddress(name, address, length)) return NameTooLong();
  // Non-blocking from the start: a full queue gives EAGAIN (busy) instead of a wait.
  UniqueDescriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return Error::Last();
  int rc;
  do {
    rc = connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error::Last();
  *connected = std::move(fd);
  return Error();
}

void CreateFolders(const std::string& path) {
  // Each missing folder of the path, readable by all so that every account reaches the socket.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
}

}  // namespace

std::u16string PipeNameFor(const std::u16string& baseName) { return PipeFolder() + u"/" + baseName; }

bool WaitForPipe(const std::u16string& name, uint32_t /*timeoutMs*/) {
  // A listening socket takes every connection into its queue, so an existing socket is an
  // available instance; a missing one ends the wait at once, as on Windows.
  struct stat st;
  return stat(Utf16ToUtf8(name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::u16string PipeGroupName(const std::u16string& name) {
  struct stat st;
  if (stat(Utf16ToUtf8(name).c_str(), &st) != 0) return std::u16string();
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return Utf8ToUtf16(std::to_string(st.st_gid));
  }
  return Utf8ToUtf16(found->gr_name);
}

// ---- client -------------------------------------------------------------------------------

struct PipeClient::Impl {
  UniqueDescriptor owner;
  int fd = -1;  // owner's descriptor
  // The read under way: its buffer and size, kept as an overlapped read keeps them.
  void* pendingBuffer = nullptr;
  uint32_t pendingSize = 0;

  // One non-blocking receive into the buffer: no error with the count, kPending when nothing is
  // there yet, kBrokenPipe at the end of the stream, or the error.
  Error ReceiveNow(void* buffer, uint32_t size, uint32_t* received) {
    for (;;) {
      const ssize_t n = recv(fd, buffer, size, MSG_DONTWAIT);
      if (n > 0) {
        *received = static_cast<uint32_t>(n);
        return Error();
      }
      // The end of the stream: the peer closed its end.
      if (n == 0) return Error(ErrorKind::kBrokenPipe, 0);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Error(ErrorKind::kPending, static_cast<uint32_t>(errno));
      return Error::Last();
    }
  }
};

PipeClient::PipeClient() : impl_(new Impl) {}

PipeClient::~PipeClient() { Close(); }

Error PipeClient::Open(const std::u16string& name) {
  Close();
  if (const Error error = ConnectTo(name, &impl_->owner)) return error;
  impl_->fd = impl_->owner.Get();
  return Error();
}

void PipeClient::Adopt(uintptr_t handle) {
  Close();
  impl_->owner.Reset(static_cast<int>(handle));
  impl_->fd = impl_->owner.Get();
  posix::SetNonBlocking(impl_->fd);
}

bool PipeClient::IsOpen() const { return impl_->fd >= 0; }

uint64_t PipeClient::HandleValue() const {
  return impl_->fd >= 0 ? static_cast<uint64_t>(impl_->fd) : ~static_cast<uint64_t>(0);
}

Error PipeClient::BeginRead(void* buffer, uint32_t size, uint32_t* received) {
  *received = 0;
  if (impl_->fd < 0) return Error::Of(ErrorKind::kInvalidHandle);
  const Error rc = impl_->ReceiveNow(buffer, size, received);
  if (rc == ErrorKind::kPending) {
    impl_->pendingBuffer = buffer;
    impl_->pendingSize = size;
  }
  return rc;
}

Error PipeClient::FinishRead(uint32_t* received) {
  *received = 0;
  if (impl_->fd < 0) return Error::Of(ErrorKind::kInvalidHandle);
  // No read under way: nothing to finish (Windows: the overlapped result of no read).
  if (impl_->pendingBuffer == nullptr) return Error(ErrorKind::kInvalidHandle, 0);
  const Error rc = impl_->ReceiveNow(impl_->pendingBuffer, impl_->pendingSize, received);
  if (rc == ErrorKind::kPending) return Error(ErrorKind::kIncomplete, rc.code());
  impl_->pendingBuffer = nullptr;
  impl_->pendingSize = 0;
  return rc;
}

bool PipeClient::WaitRead(uint32_t timeoutMs) {
  if (impl_->fd < 0) return true;  // FinishRead reports the closed handle
  pollfd r{impl_->fd, POLLIN, 0};
  const int timeout = timeoutMs == kInfinite ? -1 : static_cast<int>(std::min<uint32_t>(timeoutMs, 0x7FFFFFFF));
  for (;;) {
    const int rc = poll(&r, 1, timeout);
    if (rc >= 0) return rc > 0;
    if (errno != EINTR) return true;  // FinishRead reports the failure
  }
}

Error PipeClient::Write(const void* data, size_t size) {
  if (impl_->fd < 0) return Error::Of(ErrorKind::kInvalidHandle);
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = send(impl_->fd, p, size, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The peer has not taken the earlier bytes yet: wait as a pending write would.
      pollfd w{impl_->fd, POLLOUT, 0};
      int rc;
      do {
        rc = poll(&w, 1, -1);
      } while (rc < 0 && errno == EINTR);
      if (rc < 0) return Error::Last();
      if ((w.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Error::Of(ErrorKind::kBrokenPipe);
      continue;
    }
    return n < 0 ? Error::Last() : Error::Of(ErrorKind::kBrokenPipe);
  }
  return Error();
}

void PipeClient::CancelIo() {
  impl_->pendingBuffer = nullptr;
  impl_->pendingSize = 0;
}

void PipeClient::Close() {
  CancelIo();
  impl_->owner.Reset();
  impl_->fd = -1;
}

// ---- server -------------------------------------------------------------------------------

struct PipeServer::Impl {
  UniqueDescriptor fd;
  std::string ownedPath;  // the socket file that Listen created, removed at Close
  dev_t ownedDevice = 0;
  ino_t ownedInode = 0;
  posix::WakePipe wake;
  std::atomic<bool> interrupted{false};
};

PipeServer::PipeServer() : impl_(new Impl) {}

PipeServer::~PipeServer() { Close(); }

Error PipeServer::Listen(const std::u16string& name) {
  Close();
  sockaddr_un address;
  socklen_t length = 0;
  if (!MakeAddress(name, address, length)) return NameTooLong();
  const std::string path = Utf16ToUtf8(name);
  CreateFolders(path);

  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    // Never remove anything but a socket, and never one that a live server answers on.
    if (!S_ISSOCK(st.st_mode)) return Error::Of(ErrorKind::kAlreadyExists);
    UniqueDescriptor probe;
    if (!ConnectTo(name, &probe)) {
      // Another server answers on it: in use, as every instance of a Windows pipe would be.
      return Error(ErrorKind::kPipeBusy, EADDRINUSE);
    }
    unlink(path.c_str());
  }

  // Non-blocking from the start: a full queue gives EAGAIN (busy) instead of a wait.
  UniqueDescriptor owner(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!owner.Valid()) return Error::Last();
  const int fd = owner.Get();
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) return Error::Last();
  // No one but the owner and its group, before the first client can connect; qlxd then gives the
  // socket the data folder's group (ShareSocketWithFolderGroup).
  chmod(path.c_str(), 0660);
  if (listen(fd, 128) != 0 || !posix::SetNonBlocking(fd)) {
    const Error error = Error::Last();
    owner.Reset();
    unlink(path.c_str());
    return error;
  }
  if (stat(path.c_str(), &st) == 0) {
    impl_->ownedDevice = st.st_dev;
    impl_->ownedInode = st.st_ino;
  }
  impl_->fd = std::move(owner);
  impl_->ownedPath = path;
  return Error();
}

Error PipeServer::Adopt(intptr_t listeningDescriptor) {
  Close();
  const int fd = static_cast<int>(listeningDescriptor);
  if (!posix::SetNonBlocking(fd)) return Error::Last();
  impl_->fd.Reset(fd);
  return Error();
}

Error PipeServer::Accept(std::unique_ptr<ServerConnection>& connection, uint32_t timeoutMs) {
  connection.reset();
  if (!impl_->fd.Valid()) return Error(ErrorKind::kAborted, 0);
  UniqueDescriptor fd;
  if (const Error rc = posix::AcceptWithWake(impl_->fd.Get(), impl_->wake, impl_->interrupted, timeoutMs, &fd)) {
    return rc;
  }
  connection.reset(new posix::SocketServerConnection(std::move(fd), u"pipe"));
  return Error();
}

void PipeServer::Interrupt() {
  impl_->interrupted.store(true);
  impl_->wake.Wake();
}

void PipeServer::Close() {
  impl_->fd.Reset();
  if (!impl_->ownedPath.empty()) {
    // Only the file that this server bound: a successor may have replaced it meanwhile.
    struct stat st;
    if (lstat(impl_->ownedPath.c_str(), &st) == 0 && st.st_dev == impl_->ownedDevice &&
        st.st_ino == impl_->ownedInode) {
      unlink(impl_->ownedPath.c_str());
    }
    impl_->ownedPath.clear();
  }
}

}  // namespace qlx::platform
