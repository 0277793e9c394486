// CChannel: the one connection of one exported network call, used by the calling thread alone:
// open it (TCP to host:port, or the local pipe for an empty host), write the request frame, read
// reply frames. No thread is started and nothing waits on a timer: every wait is one poll/select
// (TCP, the POSIX pipe) or one wait on an overlapped read's event (the Windows pipe), bounded by
// the caller's deadline.
//
// Frames arrive through the shared frame reader (transport/frame_reader.h): keep-alives (length
// fields of 4 or less) are skipped, a frame is returned whole, length field included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/frame_reader.h"
#include "transport/link_failure.h"
#include "transport/local_connection.h"
#include "transport/tcp_connection.h"

namespace qlx {

class CChannel {
 public:
  // Opening a connection may take this long (on the pipe: once the service runs).
  static constexpr uint32_t kConnectTimeoutMs = 3000;

  CChannel();
  ~CChannel();
  CChannel(const CChannel&) = delete;
  CChannel& operator=(const CChannel&) = delete;

  // Opens the connection: 0, QLX_ERR_FAILED, QLX_ERR_CONNECT_FAILED (see CRemoteConnection and
  // CLocalConnection). A channel is opened once.
  uint32_t Open(const std::u16string& host, uint16_t port, uint32_t timeoutMs = kConnectTimeoutMs);
  // Writes every byte: 0, QLX_ERR_NOT_CONNECTED or QLX_ERR_SEND_FAILED.
  uint32_t WriteAll(const uint8_t* data, size_t size);
  // The next frame that is not a keep-alive, at most `cap` bytes long: 0 with the frame; otherwise
  // QLX_ERR_TIMEOUT when no frame was complete by the deadline, the peer closed or failed (also in
  // the middle of a frame), or a longer frame was announced (logged; the connection is closed).
  // Which of these it was stands in Fault(). A frame that is not complete by the deadline is
  // kept for the next call; *closed (when given) tells a connection that ended from a deadline
  // that passed.
  uint32_t ReadFrame(uint32_t deadline, uint32_t cap, std::vector<uint8_t>* frame, bool* closed = nullptr);
  // Why the last Open or ReadFrame failed: the connection's reason for an Open; for a read
  // kTimedOut only when the deadline passed, kClosedMidReply when the peer closed after part of
  // a frame, kClosed before any, kNotTheService for an announced length over the cap.
  const LinkFault& Fault() const { return fault_; }
  // Marks the frame just read as no reply of the protocol (the caller found it so).
  void SetNotTheService() { fault_ = LinkFault{LinkFailure::kNotTheService, 0}; }

 private:
  ReadStatus ReadSome(uint8_t* buffer, uint32_t size, uint32_t deadline, uint32_t* received);
  void Close();

  LinkFault fault_;
  std::unique_ptr<CRemoteConnection> remote_;
  std::unique_ptr<CLocalConnection> local_;
  CFrameReader reader_{kMaxClientFrameSize};
  // Bytes read but not yet given to the reader: [pendingStart_, pendingEnd_) of buffer_.
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t pendingStart_ = 0;
  uint32_t pendingEnd_ = 0;
};

}  // namespace qlx
