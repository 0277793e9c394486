// TCP sockets over IPv4 and IPv6 for the transport, the service's listener and the tests: resolve,
// connect, no-delay, non-blocking mode, readiness, send and receive.
//
// Errors are read at once by the failing call and handed back as a platform::Error, with the
// system's own code in it: Winsock codes (WSAGetLastError) on Windows, errno values on POSIX
// (name resolution: the getaddrinfo code). Calls that succeed or fail return the error; calls
// that answer a count or a readiness fill `error` when they answer -1. IsWouldBlock and
// IsConnectionRefused tell the codes apart where the caller must.
// Windows: Winsock 2.0 is started once per process by InitializeSockets and never cleaned up.
// POSIX: sending never raises SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/sync.h"
#include "platform/unique_resource.h"

namespace qlx::platform {

// A SOCKET on Windows, a file descriptor elsewhere.
using SocketHandle = uintptr_t;
constexpr SocketHandle kInvalidSocket = ~static_cast<SocketHandle>(0);

// An IPv4 address in network byte order, as its four bytes (127.0.0.1 is {127, 0, 0, 1}).
struct Ipv4Address {
  uint8_t bytes[4];
};
constexpr Ipv4Address kLoopback{{127, 0, 0, 1}};

// An IPv6 address in network byte order (::1 is fifteen zero bytes, then 1).
struct Ipv6Address {
  uint8_t bytes[16];
};
constexpr Ipv6Address kLoopback6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

// Windows: WSAStartup with version 2.0 unless this process has already done so successfully.
// POSIX: nothing to do. The error when the start failed (it is tried again next time).
Error InitializeSockets();

void CloseSocket(SocketHandle socket);

// Owns one socket and closes it when it goes.
struct SocketTraits {
  using Handle = SocketHandle;
  static constexpr SocketHandle None() { return kInvalidSocket; }
  static void Release(SocketHandle socket) { CloseSocket(socket); }
};
using Socket = UniqueResource<SocketTraits>;

// A TCP socket (AF_INET, SOCK_STREAM, IPPROTO_TCP) in blocking mode into `socket`.
Error OpenTcpSocket(Socket* socket);
// The same for IPv6 (AF_INET6).
Error OpenTcp6Socket(Socket* socket);

// Resolves a host name or a dotted address to its first IPv4 address (Windows: gethostbyname on
// the name in the ANSI code page; POSIX: getaddrinfo for AF_INET on the UTF-8 name). A failure
// carries the resolver's own code (ResolveErrorText gives its words).
Error ResolveIpv4(const std::u16string& host, Ipv4Address* address);

// Test seam: while a hook is installed, ResolveIpv4 (and ParseListenAddress for a name) asks it
// first. The hook answers 1 (resolved, address filled), 0 (the name does not resolve) or -1 (ask
// the system). Not exported.
using ResolveHook = int (*)(const std::u16string& host, Ipv4Address* address);
void SetResolveHookForTesting(ResolveHook hook);

// connect(2) to address:port (port in host byte order). A socket in non-blocking mode that
// reports "would block" counts as success: the connection completes later.
Error ConnectIpv4(SocketHandle socket, const Ipv4Address& address, uint16_t port);
// The same for a socket of OpenTcp6Socket.
Error ConnectIpv6(SocketHandle socket, const Ipv6Address& address, uint16_t port);
// For a connect begun on a non-blocking socket: 1 once it has completed, 0 while it is still
// under way when the time-out passes, -1 when it failed (the connect's own error stored).
int WaitConnected(SocketHandle socket, uint32_t timeoutMs, Error* error);
// TCP_NODELAY to 1.
Error SetNoDelay(SocketHandle socket);
Error SetNonBlocking(SocketHandle socket);

// Readiness within the time-out (0 = just look): 1 ready, 0 not, -1 failed (error stored).
// Readable also covers a closed or failed connection, writable a connect that completed.
int WaitReadable(SocketHandle socket, uint32_t timeoutMs, Error* error);
int WaitWritable(SocketHandle socket, uint32_t timeoutMs, Error* error);

// One send or receive of at most `size` bytes (values above 0x7FFFFFFF are cut there): the bytes
// moved (> 0); for ReceiveSome 0 when the peer closed; -1 with the error on failure.
int64_t SendSome(SocketHandle socket, const void* data, size_t size, Error* error);
int64_t ReceiveSome(SocketHandle socket, void* buffer, size_t size, Error* error);
// Every byte, in as many sends as it takes, on a blocking socket: false (with the error, none
// when the system took nothing without naming one) when a send fails.
inline bool SendAll(SocketHandle socket, const void* data, size_t size, Error* error) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t sent = 0; sent < size;) {
    const int64_t n = SendSome(socket, bytes + sent, size - sent, error);
    if (n <= 0) {
      if (n == 0 && error != nullptr) *error = Error();
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}
// true for the error of a non-blocking call that could not proceed now.
bool IsWouldBlock(const Error& error);
// A connect that nothing listened for (ECONNREFUSED, WSAECONNREFUSED).
bool IsConnectionRefused(const Error& error);
// The words for an error that ResolveIpv4 reported ("Name or service not known").
std::u16string ResolveErrorText(const Error& error);
// The system's "timed out" error (ETIMEDOUT, WSAETIMEDOUT), for a wait that ran out.
Error TimedOutError();

// A listening socket on address:port (port 0: the system chooses one) into `listener`. POSIX
// sets SO_REUSEADDR (a restarted listener finds its port free); Windows sets SO_EXCLUSIVEADDRUSE
// (no other process can bind the same port beside it).
Error ListenTcp(const Ipv4Address& address, uint16_t port, int backlog, Socket* listener);
// The same for IPv6, with IPV6_V6ONLY set: "::" takes IPv6 clients only, and an IPv4 listener on
// the same port can stand beside it.
Error ListenTcp6(const Ipv6Address& address, uint16_t port, int backlog, Socket* listener);
// The next connection of a listener (blocking unless the listener is non-blocking) into
// `connection`, in blocking mode.
Error AcceptConnection(SocketHandle listener, Socket* connection);
// The local port of a bound socket (IPv4 or IPv6) in host byte order, 0 when unknown.
uint16_t LocalPort(SocketHandle socket);

struct ListenAddress;  // platform/listener.h

namespace detail {
// Each system's socket, connect and listen for either family; OpenTcpSocket, ConnectIpv4 and
// the others above (net.cpp) hand their family, address and port over in this one form.
Error OpenTcpStream(bool ipv6, Socket* socket);
Error ConnectTcp(SocketHandle socket, const ListenAddress& address);
Error ListenTcpOn(const ListenAddress& address, int backlog, Socket* listener);
}  // namespace detail

}  // namespace qlx::platform
