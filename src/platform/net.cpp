// The address forms of the socket calls, the same on both systems: each becomes one
// ListenAddress for the system's own connect and listen.
#include "platform/net.h"

#include <cstring>

#include "platform/listener.h"

namespace qlx::platform {

namespace {

ListenAddress Of(const Ipv4Address& address, uint16_t port) {
  // Sets only the IPv4 bytes and the port; `ipv6` and `bytes6` keep their defaults of false and
  // zeros. The port stays in host byte order.
  ListenAddress result{{0, 0, 0, 0}, port};
  std::memcpy(result.bytes, address.bytes, sizeof address.bytes);
  return result;
}

ListenAddress Of(const Ipv6Address& address, uint16_t port) {
  ListenAddress result{{0, 0, 0, 0}, port};
  // This flag makes `bytes6` the address in force; the four IPv4 bytes stay zero.
  result.ipv6 = true;
  std::memcpy(result.bytes6, address.bytes, sizeof address.bytes);
  return result;
}

}  // namespace

Error OpenTcpSocket(Socket* socket) { return detail::OpenTcpStream(false, socket); }

Error OpenTcp6Socket(Socket* socket) { return detail::OpenTcpStream(true, socket); }

Error ConnectIpv4(SocketHandle socket, const Ipv4Address& address, uint16_t port) {
  // The argument's type picks the overload of Of, and with it the family, which has to match the
  // one the socket was opened for.
  return detail::ConnectTcp(socket, Of(address, port));
}

Error ConnectIpv6(SocketHandle socket, const Ipv6Address& address, uint16_t port) {
  return detail::ConnectTcp(socket, Of(address, port));
}

Error ListenTcp(const Ipv4Address& address, uint16_t port, int backlog, Socket* listener) {
  // Port 0 passes through unchanged, leaving the choice to the system.
  return detail::ListenTcpOn(Of(address, port), backlog, listener);
}

Error ListenTcp6(const Ipv6Address& address, uint16_t port, int backlog, Socket* listener) {
  return detail::ListenTcpOn(Of(address, port), backlog, listener);
}

}  // namespace qlx::platform
