// CRemoteConnection: one TCP connection from this library to the service at host:port, used
// synchronously by the calling thread (see transport/channel.h).
//
// Every wait is one poll/select on the socket bounded by a deadline, so nothing blocks for longer
// than the caller allows:
// - Connect: resolve (IPv4), a non-blocking connect, and one wait for its outcome until the
//   deadline; TCP_NODELAY is set on the connected socket.
// - Write: a send that finds the socket full waits for room, and gives up with
//   QLX_ERR_SEND_FAILED once kSendStallLimitMs have passed without progress, so that a peer that
//   stops reading cannot hold the caller.
// - Read: waits until bytes arrive, the peer closes, or the deadline passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net.h"
#include "transport/link_failure.h"

namespace qlx {

// What a read of a connection found.
enum class ReadStatus {
  kData,      // bytes were placed in the buffer
  kTimedOut,  // none came before the deadline
  kClosed,    // the peer closed the connection, or it failed (logged)
};

// Milliseconds left until `deadline` (a platform::TickCount value), 0 once it has passed.
uint32_t RemainingMs(uint32_t deadline);

class CRemoteConnection {
 public:
  static constexpr uint32_t kSendStallLimitMs = 3000;
  // One receive takes at most this many bytes.
  static constexpr uint32_t kReceiveChunk = 65536;

  CRemoteConnection(std::u16string host, uint16_t port);
  CRemoteConnection(const CRemoteConnection&) = delete;
  CRemoteConnection& operator=(const CRemoteConnection&) = delete;

  // 0; QLX_ERR_FAILED (no host, no socket); QLX_ERR_CONNECT_FAILED (not resolved, refused, not
  // connected by the deadline, an option not set). A failed attempt leaves no socket open and
  // records which of these it was in Fault().
  uint32_t Connect(uint32_t deadline);
  // Sends every byte: 0, QLX_ERR_NOT_CONNECTED (no socket) or QLX_ERR_SEND_FAILED (the send
  // failed or stalled; logged).
  uint32_t Write(const uint8_t* data, size_t size);
  // At most `size` bytes, waiting until the deadline for the first of them.
  ReadStatus Read(uint8_t* buffer, uint32_t size, uint32_t deadline, uint32_t* received);

  const std::u16string& Host() const { return host_; }
  uint16_t Port() const { return port_; }
  platform::SocketHandle Socket() const { return socket_.Get(); }
  // Why the last Connect failed (kNone after one that succeeded).
  const LinkFault& Fault() const { return fault_; }

 private:
  LinkFault fault_;
  std::u16string host_;
  uint16_t port_;
  platform::Socket socket_;
};

}  // namespace qlx
