// TCP sockets over IPv4 and IPv6 for the transport, the service's listener and the tests: resolve,
// connect, no-delay, non-blocking mode, readiness, send and receive.
//
// Errors are the system's own numbers, read at once by the failing call and handed back through
// `error`: Winsock codes (WSAGetLastError) on Windows, errno values on POSIX (name resolution:
// the getaddrinfo code). IsWouldBlock classifies them where the caller must.
// Windows: Winsock 2.0 is started once per process by InitializeSockets and never cleaned up.
// POSIX: sending never raises SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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
// POSIX: nothing to do. false with the error when the start failed (it is tried again next time).
bool InitializeSockets(int* error);

// A TCP socket (AF_INET, SOCK_STREAM, IPPROTO_TCP) in blocking mode, or kInvalidSocket.
SocketHandle OpenTcpSocket(int* error);
// The same for IPv6 (AF_INET6).
SocketHandle OpenTcp6Socket(int* error);
void CloseSocket(SocketHandle socket);

// Owns one socket and closes it when it goes.
struct SocketTraits {
  using Handle = SocketHandle;
  static constexpr SocketHandle None() { return kInvalidSocket; }
  static void Release(SocketHandle socket) { CloseSocket(socket); }
};
using Socket = UniqueResource<SocketTraits>;

// Resolves a host name or a dotted address to its first IPv4 address (Windows: gethostbyname on
// the name in the ANSI code page; POSIX: getaddrinfo for AF_INET on the UTF-8 name).
bool ResolveIpv4(const std::u16string& host, Ipv4Address* address, int* error);

// Test seam: while a hook is installed, ResolveIpv4 asks it first. The hook answers 1 (resolved,
// address filled), 0 (the name does not resolve) or -1 (ask the system). Not exported.
using ResolveHook = int (*)(const std::u16string& host, Ipv4Address* address);
void SetResolveHookForTesting(ResolveHook hook);
// The error that ResolveIpv4 reports for a name that the hook refuses (host not found).
int HostNotFoundError();

// connect(2) to address:port (port in host byte order). A socket in non-blocking mode that
// reports "would block" counts as success: the connection completes later.
bool ConnectIpv4(SocketHandle socket, const Ipv4Address& address, uint16_t port, int* error);
// The same for a socket of OpenTcp6Socket.
bool ConnectIpv6(SocketHandle socket, const Ipv6Address& address, uint16_t port, int* error);
// For a connect begun on a non-blocking socket: 1 once it has completed, 0 while it is still
// under way when the time-out passes, -1 when it failed (the connect's own error stored).
int WaitConnected(SocketHandle socket, uint32_t timeoutMs, int* error);
// TCP_NODELAY to 1.
bool SetNoDelay(SocketHandle socket, int* error);
bool SetNonBlocking(SocketHandle socket, int* error);

// Readiness within the time-out (0 = just look): 1 ready, 0 not, -1 failed (error stored).
// Readable also covers a closed or failed connection, writable a connect that completed.
int WaitReadable(SocketHandle socket, uint32_t timeoutMs, int* error);
int WaitWritable(SocketHandle socket, uint32_t timeoutMs, int* error);

// One send or receive of at most `size` bytes (values above 0x7FFFFFFF are cut there): the bytes
// moved (> 0); for ReceiveSome 0 when the peer closed; -1 with the error on failure.
int64_t SendSome(SocketHandle socket, const void* data, size_t size, int* error);
int64_t ReceiveSome(SocketHandle socket, void* buffer, size_t size, int* error);
// Every byte, in as many sends as it takes, on a blocking socket: false (with the error, 0 when
// the system took nothing without naming one) when a send fails.
inline bool SendAll(SocketHandle socket, const void* data, size_t size, int* error) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t sent = 0; sent < size;) {
    const int64_t n = SendSome(socket, bytes + sent, size - sent, error);
    if (n <= 0) {
      if (n == 0 && error != nullptr) *error = 0;
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}
// true for the error of a non-blocking call that could not proceed now.
bool IsWouldBlock(int error);
// A connect that nothing listened for (ECONNREFUSED, WSAECONNREFUSED).
bool IsConnectionRefused(int error);
// The words for a code that ResolveIpv4 stored ("Name or service not known").
std::u16string ResolveErrorText(int error);
// The system's "timed out" error (ETIMEDOUT, WSAETIMEDOUT), for a wait that ran out.
int TimedOutError();

// A listening socket on address:port (port 0: the system chooses one). POSIX sets SO_REUSEADDR
// (a restarted listener finds its port free); Windows sets SO_EXCLUSIVEADDRUSE (no other process
// can bind the same port beside it).
SocketHandle ListenTcp(const Ipv4Address& address, uint16_t port, int backlog, int* error);
// The same for IPv6, with IPV6_V6ONLY set: "::" takes IPv6 clients only, and an IPv4 listener on
// the same port can stand beside it.
SocketHandle ListenTcp6(const Ipv6Address& address, uint16_t port, int backlog, int* error);
// The next connection of a listener (blocking unless the listener is non-blocking), or
// kInvalidSocket. The new socket is in blocking mode.
SocketHandle AcceptConnection(SocketHandle listener, int* error);
// The local port of a bound socket (IPv4 or IPv6) in host byte order, 0 when unknown.
uint16_t LocalPort(SocketHandle socket);

}  // namespace qlx::platform
