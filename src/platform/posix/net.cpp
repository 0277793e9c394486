// BSD sockets for the POSIX build. Every call reads errno at once; EINTR is retried.
#include "platform/net.h"
#include "platform/error.h"
#include "platform/test_seams.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/text.h"

namespace qlx::platform {

namespace {


int Fd(SocketHandle socket) { return static_cast<int>(socket); }

void Store(int* error, int value) {
  if (error != nullptr) *error = value;
}

sockaddr_in MakeAddress(const Ipv4Address& address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, address.bytes, 4);
  return sa;
}

sockaddr_in6 MakeAddress6(const Ipv6Address& address, uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  std::memcpy(&sa.sin6_addr, address.bytes, 16);
  return sa;
}

SocketHandle OpenStream(int family, int* error) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    Store(error, errno);
    return kInvalidSocket;
  }
  return static_cast<SocketHandle>(fd);
}

int WaitFor(SocketHandle socket, short what, uint32_t timeoutMs, int* error) {
  pollfd p{Fd(socket), what, 0};
  const int timeout = timeoutMs == kInfinite ? -1 : static_cast<int>(std::min<uint32_t>(timeoutMs, 0x7FFFFFFF));
  for (;;) {
    const int rc = poll(&p, 1, timeout);
    if (rc > 0) {
      if ((p.revents & POLLNVAL) != 0) {
        Store(error, EBADF);
        return -1;
      }
      return 1;
    }
    if (rc == 0) return 0;
    if (errno != EINTR) {
      Store(error, errno);
      return -1;
    }
  }
}

constexpr size_t kMaxPiece = 0x7FFFFFFF;

}  // namespace

bool InitializeSockets(int* error) {
  Store(error, 0);
  return true;
}

SocketHandle OpenTcpSocket(int* error) { return OpenStream(AF_INET, error); }

SocketHandle OpenTcp6Socket(int* error) { return OpenStream(AF_INET6, error); }

void CloseSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) close(Fd(socket));
}

int HostNotFoundError() { return EAI_NONAME; }

bool ResolveIpv4(const std::u16string& host, Ipv4Address* address, int* error) {
  if (address == nullptr) {
    Store(error, EINVAL);
    return false;
  }
  if (ResolveHook hook = seams::Resolver()) {
    const int answer = hook(host, address);
    if (answer == 1) return true;
    if (answer == 0) {
      Store(error, EAI_NONAME);
      return false;
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(Utf16ToUtf8(host).c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    Store(error, rc == EAI_SYSTEM ? errno : rc);
    return false;
  }
  bool ok = false;
  for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      std::memcpy(address->bytes, &sa->sin_addr, 4);
      ok = true;
    }
  }
  freeaddrinfo(found);
  if (!ok) Store(error, EAI_NONAME);
  return ok;
}

namespace {

bool ConnectTo(SocketHandle socket, const sockaddr* sa, socklen_t size, int* error) {
  if (connect(Fd(socket), sa, size) == 0) return true;
  int e = errno;
  if (e == EINPROGRESS) return true;
  if (e == EINTR) {
    // The connection goes on in the background: wait for it, then read its outcome.
    if (WaitFor(socket, POLLOUT, kInfinite, &e) > 0) {
      socklen_t length = sizeof e;
      if (getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &e, &length) != 0) e = errno;
      if (e == 0) return true;
    }
  }
  Store(error, e);
  return false;
}

SocketHandle ListenOn(SocketHandle s, const sockaddr* sa, socklen_t size, int backlog, int* error) {
  if (s == kInvalidSocket) return s;
  const int one = 1;
  if (setsockopt(Fd(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      (sa->sa_family == AF_INET6 && setsockopt(Fd(s), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
      bind(Fd(s), sa, size) != 0 || listen(Fd(s), backlog) != 0) {
    Store(error, errno);
    CloseSocket(s);
    return kInvalidSocket;
  }
  return s;
}

}  // namespace

bool ConnectIpv4(SocketHandle socket, const Ipv4Address& address, uint16_t port, int* error) {
  const sockaddr_in sa = MakeAddress(address, port);
  return ConnectTo(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa, error);
}

bool ConnectIpv6(SocketHandle socket, const Ipv6Address& address, uint16_t port, int* error) {
  const sockaddr_in6 sa = MakeAddress6(address, port);
  return ConnectTo(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa, error);
}

int WaitConnected(SocketHandle socket, uint32_t timeoutMs, int* error) {
  pollfd p{Fd(socket), POLLOUT, 0};
  const int timeout = timeoutMs == kInfinite ? -1 : static_cast<int>(std::min<uint32_t>(timeoutMs, 0x7FFFFFFF));
  int rc;
  do {
    rc = poll(&p, 1, timeout);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    Store(error, errno);
    return -1;
  }
  if (rc == 0) return 0;
  // Writable without an error: connected (the common case asks the socket nothing more).
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) return 1;
  int e = 0;
  socklen_t length = sizeof e;
  if (getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &e, &length) != 0) e = errno;
  Store(error, e != 0 ? e : ECONNREFUSED);
  return -1;
}

bool SetNoDelay(SocketHandle socket, int* error) {
  const int one = 1;
  if (setsockopt(Fd(socket), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) return true;
  Store(error, errno);
  return false;
}

bool SetNonBlocking(SocketHandle socket, int* error) {
  const int flags = fcntl(Fd(socket), F_GETFL, 0);
  if (flags >= 0 && fcntl(Fd(socket), F_SETFL, flags | O_NONBLOCK) == 0) return true;
  Store(error, errno);
  return false;
}

int WaitReadable(SocketHandle socket, uint32_t timeoutMs, int* error) {
  return WaitFor(socket, POLLIN, timeoutMs, error);
}

int WaitWritable(SocketHandle socket, uint32_t timeoutMs, int* error) {
  return WaitFor(socket, POLLOUT, timeoutMs, error);
}

int64_t SendSome(SocketHandle socket, const void* data, size_t size, int* error) {
  for (;;) {
    const ssize_t n = send(Fd(socket), data, std::min(size, kMaxPiece), MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno != EINTR) {
      Store(error, errno);
      return -1;
    }
  }
}

int64_t ReceiveSome(SocketHandle socket, void* buffer, size_t size, int* error) {
  for (;;) {
    const ssize_t n = recv(Fd(socket), buffer, std::min(size, kMaxPiece), 0);
    if (n >= 0) return n;
    if (errno != EINTR) {
      Store(error, errno);
      return -1;
    }
  }
}

bool IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool IsConnectionRefused(int error) { return error == ECONNREFUSED; }

std::u16string ResolveErrorText(int error) {
  // The resolver's own codes are negative here; anything else came from errno.
  if (error < 0) return Utf8ToUtf16(gai_strerror(error));
  return DescribeError(Error::FromSystem(static_cast<uint32_t>(error)));
}

int TimedOutError() { return ETIMEDOUT; }

SocketHandle ListenTcp(const Ipv4Address& address, uint16_t port, int backlog, int* error) {
  const sockaddr_in sa = MakeAddress(address, port);
  return ListenOn(OpenTcpSocket(error), reinterpret_cast<const sockaddr*>(&sa), sizeof sa, backlog, error);
}

SocketHandle ListenTcp6(const Ipv6Address& address, uint16_t port, int backlog, int* error) {
  const sockaddr_in6 sa = MakeAddress6(address, port);
  return ListenOn(OpenTcp6Socket(error), reinterpret_cast<const sockaddr*>(&sa), sizeof sa, backlog, error);
}

SocketHandle AcceptConnection(SocketHandle listener, int* error) {
  for (;;) {
    const int fd = accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return static_cast<SocketHandle>(fd);
    if (errno != EINTR) {
      Store(error, errno);
      return kInvalidSocket;
    }
  }
}

uint16_t LocalPort(SocketHandle socket) {
  sockaddr_storage sa{};
  socklen_t length = sizeof sa;
  if (getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&sa), &length) != 0) return 0;
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_port);
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&sa)->sin_port);
  return 0;
}

}  // namespace qlx::platform
