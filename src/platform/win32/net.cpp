// Winsock 2 for the Windows build. Every call reads WSAGetLastError at once.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/net.h"
#include "platform/error.h"
#include "platform/listener.h"
#include "platform/socket_address.h"
#include "platform/test_seams.h"
#include "platform/win32/wide.h"

namespace qlx::platform {

namespace {

// Guards g_started, and makes a second thread wait until a start in progress has ended.
std::mutex g_startupLock;
bool g_started = false;

SOCKET Sock(SocketHandle socket) { return static_cast<SOCKET>(socket); }

// A Winsock (or Win32) code as the error that crosses the platform line.
Error Code(int value) { return Error::FromSystem(static_cast<uint32_t>(value)); }

bool HasCode(const Error& error, int value) { return error && error.code() == static_cast<uint32_t>(value); }

void Store(Error* error, int value) {
  if (error != nullptr) *error = Code(value);
}

Error OpenStream(int family, Socket* socket) {
  const SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return Code(WSAGetLastError());
  socket->Reset(static_cast<SocketHandle>(s));
  return Error();
}

// WSAPoll rather than select: one call of the same meaning, and far cheaper where the socket
// layer is emulated. A failed connection shows as POLLERR or POLLHUP, and counts as ready.
int WaitFor(SocketHandle socket, bool write, uint32_t timeoutMs, Error* error) {
  WSAPOLLFD p{};
  p.fd = Sock(socket);
  p.events = write ? POLLWRNORM : POLLRDNORM;
  const INT timeout = timeoutMs == kInfinite ? -1 : static_cast<INT>(std::min<uint32_t>(timeoutMs, 0x7FFFFFFF));
  const int rc = WSAPoll(&p, 1, timeout);
  if (rc == SOCKET_ERROR) {
    Store(error, WSAGetLastError());
    return -1;
  }
  if (rc > 0 && (p.revents & POLLNVAL) != 0) {
    Store(error, WSAENOTSOCK);
    return -1;
  }
  return rc > 0 ? 1 : 0;
}

// The longest piece for one send or recv, whose length is an int. Of 0x80000000 bytes, one call
// offers at most 0x7FFFFFFF, and the caller passes the rest again.
constexpr size_t kMaxPiece = 0x7FFFFFFF;

}  // namespace

Error InitializeSockets() {
  std::lock_guard<std::mutex> guard(g_startupLock);
  if (g_started) return Error();
  WSADATA data;
  const int rc = WSAStartup(MAKEWORD(2, 0), &data);
  if (rc != 0) return Code(rc);
  g_started = true;
  return Error();
}

Error detail::OpenTcpStream(bool ipv6, Socket* socket) { return OpenStream(ipv6 ? AF_INET6 : AF_INET, socket); }

void CloseSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) closesocket(Sock(socket));
}

Error ResolveIpv4(const std::u16string& host, Ipv4Address* address) {
  if (address == nullptr) return Code(WSAEINVAL);
  const int answer = seams::AskResolver(host, address);
  if (answer == 1) return Error();
  if (answer == 0) return Code(WSAHOST_NOT_FOUND);
  // The name in the process's code page, sized by the conversion itself (a character may take
  // more than one byte there).
  const int needed = WideCharToMultiByte(CP_ACP, 0, W(host), -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return Error::Last();
  std::vector<char> name(static_cast<size_t>(needed), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, W(host), -1, name.data(), needed, nullptr, nullptr) <= 0) return Error::Last();
  const hostent* entry = gethostbyname(name.data());
  if (entry == nullptr) return Code(WSAGetLastError());
  if (entry->h_addrtype != AF_INET || entry->h_length != 4 || entry->h_addr_list == nullptr ||
      entry->h_addr_list[0] == nullptr) {
    return Code(WSANO_DATA);
  }
  std::memcpy(address->bytes, entry->h_addr_list[0], 4);
  return Error();
}

namespace detail {

Error ConnectTcp(SocketHandle socket, const ListenAddress& address) {
  const socket_address::SystemAddress target(address);
  const sockaddr* sa = target.Get();
  if (connect(Sock(socket), sa, target.size) == 0) return Error();
  const int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK) return Error();
  return Code(e);
}

Error ListenTcpOn(const ListenAddress& address, int backlog, Socket* listener) {
  if (const Error opened = OpenStream(address.ipv6 ? AF_INET6 : AF_INET, listener)) return opened;
  const socket_address::SystemAddress target(address);
  const sockaddr* sa = target.Get();
  const SOCKET s = Sock(listener->Get());
  // Exclusive, so that no other process can bind the same port beside this listener.
  const BOOL one = TRUE;
  const DWORD v6Only = 1;
  if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) != 0 ||
      (sa->sa_family == AF_INET6 &&
       setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6Only), sizeof v6Only) != 0) ||
      bind(s, sa, target.size) != 0 || listen(s, backlog) != 0) {
    const Error failed = Code(WSAGetLastError());
    listener->Reset();
    return failed;
  }
  return Error();
}

}  // namespace detail

int WaitConnected(SocketHandle socket, uint32_t timeoutMs, Error* error) {
  WSAPOLLFD p{};
  p.fd = Sock(socket);
  p.events = POLLWRNORM;
  const INT timeout = timeoutMs == kInfinite ? -1 : static_cast<INT>(std::min<uint32_t>(timeoutMs, 0x7FFFFFFF));
  const int rc = WSAPoll(&p, 1, timeout);
  if (rc == SOCKET_ERROR) {
    Store(error, WSAGetLastError());
    return -1;
  }
  if (rc == 0) return 0;
  // Writable without an error: connected (the common case asks the socket nothing more).
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) return 1;
  int e = 0;
  int length = sizeof e;
  if (getsockopt(Sock(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &length) != 0) {
    e = WSAGetLastError();
  }
  Store(error, e != 0 ? e : WSAECONNREFUSED);
  return -1;
}

Error SetNoDelay(SocketHandle socket) {
  const int one = 1;
  if (setsockopt(Sock(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) == 0) {
    return Error();
  }
  return Code(WSAGetLastError());
}

Error SetNonBlocking(SocketHandle socket) {
  u_long on = 1;
  if (ioctlsocket(Sock(socket), FIONBIO, &on) == 0) return Error();
  return Code(WSAGetLastError());
}

int WaitReadable(SocketHandle socket, uint32_t timeoutMs, Error* error) { return WaitFor(socket, false, timeoutMs, error); }

int WaitWritable(SocketHandle socket, uint32_t timeoutMs, Error* error) { return WaitFor(socket, true, timeoutMs, error); }

int64_t SendSome(SocketHandle socket, const void* data, size_t size, Error* error) {
  const int n = send(Sock(socket), static_cast<const char*>(data), static_cast<int>(std::min(size, kMaxPiece)), 0);
  if (n == SOCKET_ERROR) {
    Store(error, WSAGetLastError());
    return -1;
  }
  return n;
}

int64_t ReceiveSome(SocketHandle socket, void* buffer, size_t size, Error* error) {
  const int n = recv(Sock(socket), static_cast<char*>(buffer), static_cast<int>(std::min(size, kMaxPiece)), 0);
  if (n == SOCKET_ERROR) {
    Store(error, WSAGetLastError());
    return -1;
  }
  return n;
}

bool IsWouldBlock(const Error& error) { return HasCode(error, WSAEWOULDBLOCK); }

bool IsConnectionRefused(const Error& error) { return HasCode(error, WSAECONNREFUSED); }

std::u16string ResolveErrorText(const Error& error) {
  if (HasCode(error, WSAHOST_NOT_FOUND) || HasCode(error, WSANO_DATA)) return u"no such host is known";
  return DescribeError(error);
}

Error TimedOutError() { return Code(WSAETIMEDOUT); }

Error AcceptConnection(SocketHandle listener, Socket* connection) {
  const SOCKET s = accept(Sock(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return Code(WSAGetLastError());
  // An accepted socket inherits the listener's mode; callers expect a blocking one.
  u_long off = 0;
  ioctlsocket(s, FIONBIO, &off);
  connection->Reset(static_cast<SocketHandle>(s));
  return Error();
}

// Gives the port in host byte order, including one the system chose for a bind to port 0. The
// result 0 stands for failure or another address family.
uint16_t LocalPort(SocketHandle socket) {
  sockaddr_storage sa{};
  int length = sizeof sa;
  if (getsockname(Sock(socket), reinterpret_cast<sockaddr*>(&sa), &length) != 0) return 0;
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_port);
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&sa)->sin_port);
  return 0;
}

}  // namespace qlx::platform
