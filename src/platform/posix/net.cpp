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
#include <memory>

#include "platform/listener.h"
#include "platform/socket_address.h"
#include "platform/text.h"

namespace qlx::platform {

namespace {


int Fd(SocketHandle socket) { return static_cast<int>(socket); }

// An errno value (or a resolver's code) as the error that crosses the platform line.
Error Code(int value) { return Error::FromSystem(static_cast<uint32_t>(value)); }

// A null error is allowed: callers that only test the return value may leave the reason out.
void Store(Error* error, int value) {
  if (error != nullptr) *error = Code(value);
}

// The socket takes ownership only once a descriptor exists; on failure it keeps whatever it held.
// Close-on-exec is set in the same call, so a fork in another thread cannot leak the descriptor
// into a new program.
Error OpenStream(int family, Socket* socket) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Code(errno);
  socket->Reset(static_cast<SocketHandle>(fd));
  return Error();
}

// Returns 1 when poll reports something, 0 on time-out and -1 with the error stored. A 1 may also
// mean POLLERR or POLLHUP, so the caller learns of such a failure from its next send, recv or
// SO_ERROR query.
int WaitFor(SocketHandle socket, short what, uint32_t timeoutMs, Error* error) {
  pollfd p{Fd(socket), what, 0};
  // poll takes a negative time-out as "wait forever", so long finite waits are capped before the
  // cast: 0x80000000 becomes 0x7FFFFFFF instead of a negative int.
  const int timeout = timeoutMs == kInfinite ? -1 : static_cast<int>(std::min<uint32_t>(timeoutMs, 0x7FFFFFFF));
  for (;;) {
    const int rc = poll(&p, 1, timeout);
    if (rc > 0) {
      // poll counts a bad descriptor as a ready one and sets no errno, so the error is supplied
      // here.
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

// Upper bound for one send or recv. A 3221225472-byte buffer is offered as 2147483647 bytes at
// first, and the caller passes the rest in later calls.
constexpr size_t kMaxPiece = 0x7FFFFFFF;

}  // namespace

Error InitializeSockets() { return Error(); }

Error detail::OpenTcpStream(bool ipv6, Socket* socket) { return OpenStream(ipv6 ? AF_INET6 : AF_INET, socket); }

void CloseSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) close(Fd(socket));
}

Error ResolveIpv4(const std::u16string& host, Ipv4Address* address) {
  if (address == nullptr) return Code(EINVAL);
  // An answer of 1 means the address is already filled in and 0 means the name is unknown; any
  // other value goes on to the system resolver.
  const int answer = seams::AskResolver(host, address);
  if (answer == 1) return Error();
  if (answer == 0) return Code(EAI_NONAME);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(Utf16ToUtf8(host).c_str(), nullptr, &hints, &found);
  // EAI_SYSTEM only says that the reason is in errno. Other resolver codes pass through Code as
  // they are, and ResolveErrorText tells them apart by sign.
  if (rc != 0 || found == nullptr) return Code(rc == EAI_SYSTEM ? errno : rc);
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  bool ok = false;
  for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      std::memcpy(address->bytes, &sa->sin_addr, 4);
      ok = true;
    }
  }
  return ok ? Error() : Code(EAI_NONAME);
}

namespace detail {

// On a non-blocking socket, success may mean only that the connection is under way; WaitConnected
// then gives the outcome. An interrupted connect is waited for here instead of being called again,
// since the kernel carries on with the first attempt.
Error ConnectTcp(SocketHandle socket, const ListenAddress& address) {
  const socket_address::SystemAddress target(address);
  const sockaddr* sa = target.Get();
  if (connect(Fd(socket), sa, static_cast<socklen_t>(target.size)) == 0) return Error();
  const int e = errno;
  if (e == EINPROGRESS) return Error();
  if (e != EINTR) return Code(e);
  // The connection goes on in the background: wait for it, then read its outcome.
  Error waited;
  const int ready = WaitFor(socket, POLLOUT, kInfinite, &waited);
  if (ready < 0) return waited;
  if (ready == 0) return Code(EINTR);
  int outcome = 0;
  socklen_t length = sizeof outcome;
  if (getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &outcome, &length) != 0) outcome = errno;
  return Code(outcome);
}

Error ListenTcpOn(const ListenAddress& address, int backlog, Socket* s) {
  if (const Error opened = OpenStream(address.ipv6 ? AF_INET6 : AF_INET, s)) return opened;
  const socket_address::SystemAddress target(address);
  const sockaddr* sa = target.Get();
  const int one = 1;
  // Both options must be set before bind to affect it. IPV6_V6ONLY leaves the same port free for a
  // separate IPv4 listener. The chain stops at the first failure, so errno belongs to that step.
  if (setsockopt(Fd(s->Get()), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      (sa->sa_family == AF_INET6 && setsockopt(Fd(s->Get()), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
      bind(Fd(s->Get()), sa, static_cast<socklen_t>(target.size)) != 0 || listen(Fd(s->Get()), backlog) != 0) {
    // Saved before Reset, because closing the descriptor may overwrite errno.
    const Error failed = Code(errno);
    s->Reset();
    return failed;
  }
  return Error();
}

}  // namespace detail

// Finishes a connect that ConnectTcp left in progress: 1 when connected, 0 while still pending at
// the time-out, -1 with the reason stored.
int WaitConnected(SocketHandle socket, uint32_t timeoutMs, Error* error) {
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
  // poll flagged a failure, so an empty SO_ERROR must not be stored as "no error"; ECONNREFUSED
  // stands in.
  Store(error, e != 0 ? e : ECONNREFUSED);
  return -1;
}

Error SetNoDelay(SocketHandle socket) {
  const int one = 1;
  if (setsockopt(Fd(socket), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) return Error();
  return Code(errno);
}

Error SetNonBlocking(SocketHandle socket) {
  // The existing flags are read first so that adding O_NONBLOCK keeps the others.
  const int flags = fcntl(Fd(socket), F_GETFL, 0);
  if (flags >= 0 && fcntl(Fd(socket), F_SETFL, flags | O_NONBLOCK) == 0) return Error();
  return Code(errno);
}

int WaitReadable(SocketHandle socket, uint32_t timeoutMs, Error* error) {
  return WaitFor(socket, POLLIN, timeoutMs, error);
}

int WaitWritable(SocketHandle socket, uint32_t timeoutMs, Error* error) {
  return WaitFor(socket, POLLOUT, timeoutMs, error);
}

// May send less than asked, so callers must advance by the result. On a non-blocking socket a full
// send buffer gives -1 with an error that IsWouldBlock recognises. MSG_NOSIGNAL turns a write to a
// closed peer into EPIPE rather than a SIGPIPE that would end the process.
int64_t SendSome(SocketHandle socket, const void* data, size_t size, Error* error) {
  for (;;) {
    const ssize_t n = send(Fd(socket), data, std::min(size, kMaxPiece), MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno != EINTR) {
      Store(error, errno);
      return -1;
    }
  }
}

// For a non-zero size, 0 means the peer has finished sending; having no data yet on a non-blocking
// socket is -1 with a would-block error.
int64_t ReceiveSome(SocketHandle socket, void* buffer, size_t size, Error* error) {
  for (;;) {
    const ssize_t n = recv(Fd(socket), buffer, std::min(size, kMaxPiece), 0);
    if (n >= 0) return n;
    if (errno != EINTR) {
      Store(error, errno);
      return -1;
    }
  }
}

bool IsWouldBlock(const Error& error) {
  const int code = static_cast<int>(error.code());
  return error && (code == EAGAIN || code == EWOULDBLOCK);
}

bool IsConnectionRefused(const Error& error) { return error && static_cast<int>(error.code()) == ECONNREFUSED; }

std::u16string ResolveErrorText(const Error& error) {
  // The resolver's own codes are negative here; anything else came from errno.
  const int code = static_cast<int>(error.code());
  // Code stored the value as unsigned; the cast back restores the sign, so -2 travels as
  // 0xFFFFFFFE and is -2 again here.
  if (code < 0) return Utf8ToUtf16(gai_strerror(code));
  return DescribeError(error);
}

Error TimedOutError() { return Code(ETIMEDOUT); }

Error AcceptConnection(SocketHandle listener, Socket* connection) {
  for (;;) {
    // Linux does not pass the listener's O_NONBLOCK on to the accepted socket, so it starts out
    // blocking until SetNonBlocking is called.
    const int fd = accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      connection->Reset(static_cast<SocketHandle>(fd));
      return Error();
    }
    if (errno != EINTR) return Code(errno);
  }
}

// Gives the port the kernel chose when the socket was bound to port 0. The result is in host
// order: stored bytes 1F 90 give 8080. A failed query or another address family gives 0.
uint16_t LocalPort(SocketHandle socket) {
  sockaddr_storage sa{};
  socklen_t length = sizeof sa;
  if (getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&sa), &length) != 0) return 0;
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_port);
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&sa)->sin_port);
  return 0;
}

}  // namespace qlx::platform
