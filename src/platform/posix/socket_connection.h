// The POSIX server-side connection shared by the TCP listener and the pipe server: one connected
// stream socket (TCP or Unix-domain), read with poll(2) time-outs. Internal to src/platform/posix.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/listener.h"

namespace qlx::platform::posix {

class SocketServerConnection : public ServerConnection {
 public:
  // Takes the connected descriptor; it is switched to non-blocking mode. `address`: the peer's
  // address for TCP, nullptr for the pipe.
  SocketServerConnection(int descriptor, std::u16string peer, const ListenAddress* address = nullptr);
  ~SocketServerConnection() override;

  ReadOutcome Read(void* buffer, size_t size, uint32_t timeoutMs, size_t* received) override;
  bool Write(const void* data, size_t size) override;
  void Finish(uint32_t timeoutMs) override;
  void Interrupt() override;
  std::u16string PeerName() const override { return peer_; }
  bool PeerAddress(uint8_t bytes[4]) const override;
  bool PeerAddress6(uint8_t bytes[16]) const override;
  // For the readiness watcher.
  int Descriptor() const { return fd_; }

 private:
  int fd_;
  std::u16string peer_;
  bool hasAddress_ = false;
  ListenAddress address_{{0, 0, 0, 0}, 0};
  std::atomic<bool> interrupted_{false};
};

// A pipe whose write end wakes a poll(2) on its read end from any thread.
class WakePipe {
 public:
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  bool Valid() const { return read_ >= 0; }
  int ReadEnd() const { return read_; }
  void Wake();

 private:
  int read_ = -1;
  int write_ = -1;
};

// Waits at most timeoutMs for `listener` to have a connection or `wake` to be woken, then accepts:
// no error with the new descriptor in *accepted, kTimedOut, kAborted, or the system's error.
Error AcceptWithWake(int listener, const WakePipe& wake, const std::atomic<bool>& interrupted,
                        uint32_t timeoutMs, int* accepted);

}  // namespace qlx::platform::posix
