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
#include "platform/test_seams.h"
#include "platform/win32/wide.h"

namespace qlx::platform {

namespace {

std::mutex g_startupLock;
bool g_started = false;

SOCKET Sock(SocketHandle socket) { return static_cast<SOCKET>(socket); }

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
  const SOCKET s = socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    Store(error, WSAGetLastError());
    return kInvalidSocket;
  }
  return static_cast<SocketHandle>(s);
}

// WSAPoll rather than select: one call of the same meaning, and far cheaper where the socket
// layer is emulated. A failed connection shows as POLLERR or POLLHUP, and counts as ready.
int WaitFor(SocketHandle socket, bool write, uint32_t timeoutMs, int* error) {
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

constexpr size_t kMaxPiece = 0x7FFFFFFF;

}  // namespace

bool InitializeSockets(int* error) {
  std::lock_guard<std::mutex> guard(g_startupLock);
  if (g_started) return true;
  WSADATA data;
  const int rc = WSAStartup(MAKEWORD(2, 0), &data);
  if (rc != 0) {
    Store(error, rc);
    return false;
  }
  g_started = true;
  return true;
}

SocketHandle OpenTcpSocket(int* error) { return OpenStream(AF_INET, error); }

SocketHandle OpenTcp6Socket(int* error) { return OpenStream(AF_INET6, error); }

void CloseSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) closesocket(Sock(socket));
}

int HostNotFoundError() { return WSAHOST_NOT_FOUND; }

bool ResolveIpv4(const std::u16string& host, Ipv4Address* address, int* error) {
  if (address == nullptr) {
    Store(error, WSAEINVAL);
    return false;
  }
  if (ResolveHook hook = seams::Resolver()) {
    const int answer = hook(host, address);
    if (answer == 1) return true;
    if (answer == 0) {
      Store(error, WSAHOST_NOT_FOUND);
      return false;
    }
  }
  // The name in the process's code page, sized by the conversion itself (a character may take
  // more than one byte there).
  const int needed = WideCharToMultiByte(CP_ACP, 0, W(host), -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) {
    Store(error, static_cast<int>(GetLastError()));
    return false;
  }
  std::vector<char> name(static_cast<size_t>(needed), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, W(host), -1, name.data(), needed, nullptr, nullptr) <= 0) {
    Store(error, static_cast<int>(GetLastError()));
    return false;
  }
  const hostent* entry = gethostbyname(name.data());
  if (entry == nullptr) {
    Store(error, WSAGetLastError());
    return false;
  }
  if (entry->h_addrtype != AF_INET || entry->h_length != 4 || entry->h_addr_list == nullptr ||
      entry->h_addr_list[0] == nullptr) {
    Store(error, WSANO_DATA);
    return false;
  }
  std::memcpy(address->bytes, entry->h_addr_list[0], 4);
  return true;
}

namespace {

bool ConnectTo(SocketHandle socket, const sockaddr* sa, int size, int* error) {
  if (connect(Sock(socket), sa, size) == 0) return true;
  const int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK) return true;
  Store(error, e);
  return false;
}

SocketHandle ListenOn(SocketHandle s, const sockaddr* sa, int size, int backlog, int* error) {
  if (s == kInvalidSocket) return s;
  // Exclusive, so that no other process can bind the same port beside this listener.
  const BOOL one = TRUE;
  const DWORD v6Only = 1;
  if (setsockopt(Sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) != 0 ||
      (sa->sa_family == AF_INET6 &&
       setsockopt(Sock(s), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6Only), sizeof v6Only) != 0) ||
      bind(Sock(s), sa, size) != 0 || listen(Sock(s), backlog) != 0) {
    Store(error, WSAGetLastError());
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

bool SetNoDelay(SocketHandle socket, int* error) {
  const int one = 1;
  if (setsockopt(Sock(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) == 0) {
    return true;
  }
  Store(error, WSAGetLastError());
  return false;
}

bool SetNonBlocking(SocketHandle socket, int* error) {
  u_long on = 1;
  if (ioctlsocket(Sock(socket), FIONBIO, &on) == 0) return true;
  Store(error, WSAGetLastError());
  return false;
}

int WaitReadable(SocketHandle socket, uint32_t timeoutMs, int* error) { return WaitFor(socket, false, timeoutMs, error); }

int WaitWritable(SocketHandle socket, uint32_t timeoutMs, int* error) { return WaitFor(socket, true, timeoutMs, error); }

int64_t SendSome(SocketHandle socket, const void* data, size_t size, int* error) {
  const int n = send(Sock(socket), static_cast<const char*>(data), static_cast<int>(std::min(size, kMaxPiece)), 0);
  if (n == SOCKET_ERROR) {
    Store(error, WSAGetLastError());
    return -1;
  }
  return n;
}

int64_t ReceiveSome(SocketHandle socket, void* buffer, size_t size, int* error) {
  const int n = recv(Sock(socket), static_cast<char*>(buffer), static_cast<int>(std::min(size, kMaxPiece)), 0);
  if (n == SOCKET_ERROR) {
    Store(error, WSAGetLastError());
    return -1;
  }
  return n;
}

bool IsWouldBlock(int error) { return error == WSAEWOULDBLOCK; }

bool IsConnectionRefused(int error) { return error == WSAECONNREFUSED; }

std::u16string ResolveErrorText(int error) {
  if (error == WSAHOST_NOT_FOUND || error == WSANO_DATA) return u"no such host is known";
  return DescribeError(Error::FromSystem(static_cast<uint32_t>(error)));
}

int TimedOutError() { return WSAETIMEDOUT; }

SocketHandle ListenTcp(const Ipv4Address& address, uint16_t port, int backlog, int* error) {
  const sockaddr_in sa = MakeAddress(address, port);
  return ListenOn(OpenTcpSocket(error), reinterpret_cast<const sockaddr*>(&sa), sizeof sa, backlog, error);
}

SocketHandle ListenTcp6(const Ipv6Address& address, uint16_t port, int backlog, int* error) {
  const sockaddr_in6 sa = MakeAddress6(address, port);
  return ListenOn(OpenTcp6Socket(error), reinterpret_cast<const sockaddr*>(&sa), sizeof sa, backlog, error);
}

SocketHandle AcceptConnection(SocketHandle listener, int* error) {
  const SOCKET s = accept(Sock(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    Store(error, WSAGetLastError());
    return kInvalidSocket;
  }
  // An accepted socket inherits the listener's mode; callers expect a blocking one.
  u_long off = 0;
  ioctlsocket(s, FIONBIO, &off);
  return static_cast<SocketHandle>(s);
}

uint16_t LocalPort(SocketHandle socket) {
  sockaddr_storage sa{};
  int length = sizeof sa;
  if (getsockname(Sock(socket), reinterpret_cast<sockaddr*>(&sa), &length) != 0) return 0;
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_port);
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&sa)->sin_port);
  return 0;
}

}  // namespace qlx::platform
