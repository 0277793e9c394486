// The POSIX server-side connection shared by the TCP listener and the pipe server: one connected
// stream socket (TCP or Unix-domain), read with poll(2) time-outs. Internal to src/platform/posix.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include <sys/socket.h>

#include "platform/listener.h"
#include "platform/system_handle.h"

namespace qlx::platform::posix {

class SocketServerConnection : public ServerConnection {
 public:
  // Takes the connected descriptor, non-blocking and close-on-exec as AcceptWithWake hands it
  // out. `address`: the peer's address for TCP, nullptr for the pipe.
  SocketServerConnection(UniqueDescriptor descriptor, std::u16string peer, const ListenAddress* address = nullptr);

  ReadOutcome Read(void* buffer, size_t size, uint32_t timeoutMs, size_t* received) override;
  bool Write(const void* data, size_t size) override;
  bool WriteWithin(const void* data, size_t size, uint32_t stallMs, uint32_t totalMs) override;
  void Finish(uint32_t timeoutMs) override;
  void Interrupt() override;
  std::u16string PeerName() const override { return peer_; }
  bool PeerAddress(uint8_t bytes[4]) const override;
  bool PeerAddress6(uint8_t bytes[16]) const override;
  // For the readiness watcher: the descriptor, and whether it is in the watcher's set.
  int Descriptor() const { return fd_; }
  bool Watched() const { return watched_; }
  void SetWatched(bool watched) { watched_ = watched; }

 private:
  UniqueDescriptor owner_;
  int fd_;
  std::u16string peer_;
  bool hasAddress_ = false;
  ListenAddress address_{{0, 0, 0, 0}, 0};
  std::atomic<bool> interrupted_{false};
  bool watched_ = false;
};

// A pipe whose write end wakes a poll(2) on its read end from any thread.
class WakePipe {
 public:
  WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  bool Valid() const { return read_.Valid(); }
  int ReadEnd() const { return read_.Get(); }
  void Wake();

 private:
  UniqueDescriptor read_;
  UniqueDescriptor write_;
};

// The descriptor's flags; SetNonBlocking is false (with errno) when they cannot be set.
bool SetNonBlocking(int fd);
void SetCloseOnExec(int fd);

// Accepts the next connection of the non-blocking `listener`, waiting at most timeoutMs for one
// (or for `wake` to be woken) when none is queued: no error with the new descriptor, non-blocking
// and close-on-exec, in *accepted (and the peer's address in *peer when given), kTimedOut,
// kAborted, or the system's error.
Error AcceptWithWake(int listener, const WakePipe& wake, const std::atomic<bool>& interrupted, uint32_t timeoutMs,
                     UniqueDescriptor* accepted, sockaddr_storage* peer = nullptr);

}  // namespace qlx::platform::posix
