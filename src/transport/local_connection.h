// CLocalConnection: the connection to the service on this machine through its local pipe
// (Windows: the named pipe "\\.\pipe\QLXVC30PIPEConnectPoint" with overlapped I/O; POSIX: the
// service's Unix-domain socket), starting the service "ZORVEL_Quillane" through the service
// manager when the pipe cannot be opened. Used synchronously by the calling thread (see
// transport/channel.h); no keep-alive and no silence time-out.
//
// A read is overlapped: it is issued into the caller's buffer and, when it does not complete at
// once, waited for with one wait bounded by the caller's deadline (then cancelled).
//
// The machine-wide marker (platform/marker.h) tells that some process, an installer or another
// client, is busy with the service: a client starts the service only while it holds the marker
// itself, and waits while another process holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/marker.h"
#include "platform/pipe.h"
#include "transport/link_failure.h"
#include "transport/tcp_connection.h"

namespace qlx {

class CLocalConnection {
 public:
  // Attempts at opening the pipe once the service runs, each followed by a wait of at most
  // kPipeWaitMs for an instance.
  static constexpr int kOpenAttempts = 10;
  static constexpr uint32_t kPipeWaitMs = 100;
  // A read asks for at most this many bytes.
  static constexpr uint32_t kReadChunk = 65536;

  CLocalConnection();
  CLocalConnection(const CLocalConnection&) = delete;
  CLocalConnection& operator=(const CLocalConnection&) = delete;

  // Opens the pipe; when that fails, starts the service (StartServiceW) and makes up to
  // kOpenAttempts further attempts, none of them begun once `timeoutMs` have passed since the
  // service was found running. Every attempt returns at once (a pipe whose instances are all
  // busy counts as a failed attempt). A pipe that refuses this account is there: the service is
  // not started for it. 0, QLX_ERR_FAILED (the marker could not be created) or
  // QLX_ERR_CONNECT_FAILED.
  uint32_t Connect(uint32_t timeoutMs);
  // Waits while another process holds the marker, then holds it itself and brings the service to
  // the running state (starting it when stopped, waiting when it starts already). 0,
  // QLX_ERR_FAILED (no marker) or QLX_ERR_CONNECT_FAILED.
  uint32_t StartServiceW();
  // Writes every byte: 0, QLX_ERR_NOT_CONNECTED (no pipe) or QLX_ERR_SEND_FAILED (logged).
  uint32_t Write(const uint8_t* data, size_t size);
  // At most min(size, kReadChunk) bytes, waiting until the deadline for them. A message longer
  // than the buffer is delivered in pieces of the buffer's size.
  ReadStatus Read(uint8_t* buffer, uint32_t size, uint32_t deadline, uint32_t* received);

  uint64_t PipeHandleValue() const { return pipe_.HandleValue(); }
  // Why the last Connect failed (kNone after one that succeeded): kDenied, kNoPipe,
  // kNotInstalled, kCannotStart (with the service's exit code), kTimedOut or kOther.
  const LinkFault& Fault() const { return fault_; }

 private:
  LinkFault fault_;
  // Waits for an instance of the pipe, but never returns sooner than `ms` unless one is there, so
  // that polling a pipe that does not exist yet keeps its pace.
  void WaitForPipeInstance(uint32_t ms);

  platform::PipeClient pipe_;
  std::u16string pipeName_;
};

}  // namespace qlx
