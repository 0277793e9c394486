// A listener address to the system's socket address and back (the port in both), the same on
// both systems, whose socket interfaces share these structures. Only the systems' own files
// include it, after their socket headers (<netinet/in.h> with <sys/socket.h>; <ws2tcpip.h>).
#pragma once

#include <cstring>

#include "platform/listener.h"

namespace qlx::platform::socket_address {

// The size of the address written.
inline int ToSocketAddress(const ListenAddress& address, sockaddr_storage* storage) {
  *storage = sockaddr_storage{};
  if (address.ipv6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(address.port);
    std::memcpy(&sa->sin6_addr, address.bytes6, 16);
    return static_cast<int>(sizeof(sockaddr_in6));
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(storage);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(address.port);
  std::memcpy(&sa->sin_addr, address.bytes, 4);
  return static_cast<int>(sizeof(sockaddr_in));
}

// A listener or peer address in the system's form, with its size, for connect and bind.
struct SystemAddress {
  explicit SystemAddress(const ListenAddress& address) : size(ToSocketAddress(address, &storage)) {}
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }

  sockaddr_storage storage;
  int size;
};

// false for a family other than IPv4 and IPv6.
inline bool FromSocketAddress(const sockaddr_storage& storage, ListenAddress* address) {
  *address = ListenAddress{{0, 0, 0, 0}, 0};
  if (storage.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&storage);
    address->ipv6 = true;
    std::memcpy(address->bytes6, &sa->sin6_addr, 16);
    address->port = ntohs(sa->sin6_port);
    return true;
  }
  if (storage.ss_family != AF_INET) return false;
  const auto* sa = reinterpret_cast<const sockaddr_in*>(&storage);
  std::memcpy(address->bytes, &sa->sin_addr, 4);
  address->port = ntohs(sa->sin_port);
  return true;
}

}  // namespace qlx::platform::socket_address
