// The TCP transport: CTCPConnection (one IPv4 stream socket in non-blocking mode, with the
// keep-alive and the silence time-out) and CRemoteConnection (adds opening by host name and port).
//
// Timing, all measured with platform::TickCount (unsigned 32-bit differences survive its wrap):
// - keep-alive: when 5000 ms have passed since the last complete send, the receive path sends the
//   empty frame 04 00 00 00;
// - silence: when 30000 ms have passed without a byte received, the connection is reported lost;
// - a send that finds the socket full keeps retrying, waiting up to 10 ms for room each time, for
//   at most 3000 ms without progress (and at most 300 waits), and then fails with
//   QLX_ERR_SEND_FAILED, so that a peer that stops reading cannot hold the send lock (and with it
//   the manager's worker threads) for ever.
//
// While the manager's receive-wake event is known (SetWakeEvent) and the socket is open, the
// socket's readiness to be read signals that event, so the receive thread wakes as soon as bytes
// arrive instead of at its next 10 ms poll.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/net.h"
#include "transport/connection.h"

namespace qlx {

class CTCPConnection : public CConnection {
 public:
  static constexpr uint32_t kKeepAliveIntervalMs = 5000;
  static constexpr uint32_t kSilenceTimeoutMs = 30000;
  static constexpr uint32_t kSendStallLimitMs = 3000;
  static constexpr uint32_t kSendStallWaitMs = 10;
  // recv takes at most this many bytes at a time.
  static constexpr uint32_t kReceiveChunk = 65536;

  CTCPConnection(const char16_t* host, uint16_t port);
  // Closes the socket if one is held.
  ~CTCPConnection() override;

  // Takes the socket when none is held (state 1); the tick counts restart either way.
  void Attach(uintptr_t socket) override;
  // Closes the socket; state 0; length prefix cleared.
  void Close() override;
  // Remembers the event that the socket's readiness signals (see above); null forgets it.
  void SetWakeEvent(CEvent* event) override;
  void CancelReceive() override;
  // 0, QLX_ERR_INVALID_ARGUMENT (no packet), QLX_ERR_NOT_CONNECTED (no socket),
  // QLX_ERR_SEND_FAILED (not connected; a queued packet while the socket is not writable; a failed
  // or stalled send). A failed send does not change the state.
  uint32_t SendInternal(CPacket* packet, bool immediate) override;
  // Receive thread only. See CConnection; also sends the keep-alive and detects the silence. In
  // state 3 it first tries to reconnect (kReceiveNotReadable when that fails).
  uint32_t ReceiveInternal(uint8_t* buffer, uint32_t size, uint32_t* received) override;
  // Connects again; true with state 1 (the sink told of the restore) on success.
  virtual bool Reconnect();

  const std::u16string& Host() const { return host_; }
  uint16_t Port() const { return port_; }
  platform::SocketHandle Socket() const { return socket_; }

 protected:
  // Takes a connected non-blocking socket: tick counts restart, readiness wake attached.
  void AdoptConnected(platform::SocketHandle socket);
  // Switches the held socket to non-blocking mode and attaches the readiness wake; false (with the
  // error) when the mode could not be set.
  bool MakeNonBlocking(int* error);
  void StartWake();
  void StopWake();

 private:
  // Sends all bytes of one range, or fails with the system error in *error.
  bool SendRange(const uint8_t* data, uint32_t size, int* error);

  std::u16string host_;
  uint16_t port_;
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  // Written under the send lock and read by the receive thread without it.
  std::atomic<uint32_t> lastSendTick_{0};
  std::atomic<uint32_t> lastReceiveTick_{0};
  CEvent* wakeEvent_ = nullptr;
  bool wakeAttached_ = false;
};

class CRemoteConnection : public CTCPConnection {
 public:
  CRemoteConnection(const char16_t* host, uint16_t port);
  ~CRemoteConnection() override;

  // Resolves the host (IPv4), connects, sets TCP_NODELAY and non-blocking mode: 0,
  // QLX_ERR_FAILED (no host, no socket) or QLX_ERR_CONNECT_FAILED (not resolved, refused, an
  // option or the mode not set). A failed attempt leaves no socket open and state 0.
  uint32_t Connect() override;
  // As CTCPConnection::Attach, then non-blocking mode (the socket is closed when that fails).
  void Attach(uintptr_t socket) override;
  // kMaxClientFrameSize (16 MiB).
  uint32_t GetMaxReceiveSize() override;

 private:
  uint32_t maxReceiveSize_;
};

}  // namespace qlx
