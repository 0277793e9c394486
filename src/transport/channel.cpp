/*
 * Carries whole frames over one connection at a time, remote or local, behind the same calls. Open
 * makes the receive buffer and the connection and has to come first; WriteAll and ReadSome pass on
 * to whichever connection exists. ReadFrame feeds received chunks to reader_ until a frame is
 * complete.
 */
#include "transport/channel.h"

#include <new>

#include "core/result_codes.h"
#include "log/log_wrapper.h"

namespace qlx {

namespace {

constexpr uint32_t kBufferSize = CRemoteConnection::kReceiveChunk;
static_assert(CLocalConnection::kReadChunk == kBufferSize, "one read fills at most the buffer");

}  // namespace

CChannel::CChannel() = default;
CChannel::~CChannel() = default;

uint32_t CChannel::Open(const std::u16string& host, uint16_t port, uint32_t timeoutMs) {
  // A second Open without Close is refused and leaves the present connection and its fault_ as
  // they are.
  if (remote_ != nullptr || local_ != nullptr) return QLX_ERR_FAILED;
  fault_ = LinkFault();
  buffer_.reset(new (std::nothrow) uint8_t[kBufferSize]);
  if (buffer_ == nullptr) return QLX_ERR_FAILED;
  uint32_t rc;
  if (!host.empty()) {
    remote_.reset(new (std::nothrow) CRemoteConnection(host, port));
    if (remote_ == nullptr) return QLX_ERR_FAILED;
    // The remote side takes a deadline on the tick clock, the local side the plain duration.
    rc = remote_->Connect(platform::TickCount() + timeoutMs);
  } else {
    local_.reset(new (std::nothrow) CLocalConnection());
    if (local_ == nullptr) return QLX_ERR_FAILED;
    rc = local_->Connect(timeoutMs);
  }
  if (rc != 0) {
    // The fault is copied first because Close destroys the connection that holds it.
    fault_ = remote_ != nullptr ? remote_->Fault() : local_->Fault();
    Close();
  }
  return rc;
}

void CChannel::Close() {
  remote_.reset();
  local_.reset();
}

uint32_t CChannel::WriteAll(const uint8_t* data, size_t size) {
  if (remote_ != nullptr) return remote_->Write(data, size);
  if (local_ != nullptr) return local_->Write(data, size);
  return QLX_ERR_NOT_CONNECTED;
}

ReadStatus CChannel::ReadSome(uint8_t* buffer, uint32_t size, uint32_t deadline, uint32_t* received) {
  if (remote_ != nullptr) return remote_->Read(buffer, size, deadline, received);
  if (local_ != nullptr) return local_->Read(buffer, size, deadline, received);
  *received = 0;
  return ReadStatus::kClosed;
}

// Every failure returns QLX_ERR_TIMEOUT; fault_ and *closed tell a real timeout, which keeps the
// connection open, from a lost one.
uint32_t CChannel::ReadFrame(uint32_t deadline, uint32_t cap, std::vector<uint8_t>* frame, bool* closed) {
  fault_ = LinkFault();
  if (closed != nullptr) *closed = false;
  if (buffer_ == nullptr || (remote_ == nullptr && local_ == nullptr)) {
    fault_ = LinkFault{LinkFailure::kClosed, 0};
    if (closed != nullptr) *closed = true;
    return QLX_ERR_TIMEOUT;
  }
  // A frame cut short by a timeout goes on in the next call with the same cap, so its partial
  // state must survive here.
  if (!reader_.InFrame() || reader_.MaxFrameSize() != cap) reader_ = CFrameReader(cap);
  for (;;) {
    if (pendingStart_ < pendingEnd_) {
      size_t consumed = 0;
      CFrameReader::Status status;
      try {
        status = reader_.Feed(buffer_.get() + pendingStart_, pendingEnd_ - pendingStart_, &consumed);
      } catch (const std::bad_alloc&) {
        LibraryLog().ErrorLog(kNoLogId, 0, u"CConnection::ReceiveAsync", u"Alloc(%x)", reader_.AnnouncedLength());
        fault_ = LinkFault{LinkFailure::kOther, 0};
        Close();
        if (closed != nullptr) *closed = true;
        return QLX_ERR_TIMEOUT;
      }
      // One read may span frames: if Feed takes 100 of 150 bytes to finish a frame, the other 50
      // stay pending and the next call feeds them before it reads again.
      pendingStart_ += static_cast<uint32_t>(consumed);
      if (status == CFrameReader::Status::kFrame) {
        *frame = reader_.TakeFrame();
        return 0;
      }
      if (status == CFrameReader::Status::kTooLarge) {
        LibraryLog().ErrorLog(kNoLogId, 0, u"CConnection::ReceiveAsync",
                              u"TCPReceiveSizeError SpecifiedSize: %u, MaxSize: %u", reader_.AnnouncedLength(), cap);
        fault_ = LinkFault{LinkFailure::kNotTheService, 0};
        Close();
        if (closed != nullptr) *closed = true;
        return QLX_ERR_TIMEOUT;
      }
    }
    // The read overwrites the buffer from its start, so Feed must have taken all pending bytes
    // when it reports neither a frame nor an excess.
    uint32_t received = 0;
    const ReadStatus status = ReadSome(buffer_.get(), kBufferSize, deadline, &received);
    if (status != ReadStatus::kData) {
      fault_ = LinkFault{status == ReadStatus::kTimedOut ? LinkFailure::kTimedOut
                         : reader_.InFrame()             ? LinkFailure::kClosedMidReply
                                                         : LinkFailure::kClosed,
                         0};
      if (status == ReadStatus::kClosed) {
        Close();
        if (closed != nullptr) *closed = true;
      }
      return QLX_ERR_TIMEOUT;
    }
    pendingStart_ = 0;
    pendingEnd_ = received;
  }
}

}  // namespace qlx
