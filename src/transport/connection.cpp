/*
 * Queues outgoing packets, writes them one at a time and rebuilds length-prefixed frames from raw
 * reads. ReceiveAsync alternates between the four length bytes and the frame body, which goes
 * straight into the parser's buffer, until the transport has nothing more or fails. When a frame
 * cannot be accepted, the connection is closed and SendDisconnectEvent lets the sink choose
 * between reconnecting and removal.
 */
#include "transport/connection.h"

#include <new>

#include "core/result_codes.h"
#include "log/log_wrapper.h"
#include "transport/lock_enter.h"
#include "transport/packet.h"
#include "transport/receive_events.h"
#include "transport/receive_parser.h"

namespace qlx {

// A failed allocation leaves parser_ null instead of throwing; Send, SendQueue and ReceiveAsync
// test for that and refuse to work.
CConnection::CConnection() : parser_(new (std::nothrow) CReceiveParser()), logId_(kNoLogId) {}

CConnection::~CConnection() {
  delete parser_;
  parser_ = nullptr;
  CLockEnter lock(&queueLock_);
  for (CPacket* packet : sendQueue_) delete packet;
  sendQueue_.clear();
}

void CConnection::SetEventSink(IConnectionEvent* connectionEvent, IReceiveEvent* receiveEvent) {
  connectionEvent_ = connectionEvent;
  if (parser_ != nullptr) parser_->SetReceiveEvent(receiveEvent);
}

void CConnection::Close() { ClearLengthPrefix(); }

void CConnection::ClearLengthPrefix() {
  for (uint8_t& b : lengthPrefix_) b = 0;
  lengthPrefixBytes_ = 0;
}

void CConnection::DiscardPartialFrame() {
  ClearLengthPrefix();
  if (parser_ != nullptr) parser_->Discard();
}

uint32_t CConnection::Send(CPacket* packet, bool immediate) {
  if (parser_ == nullptr) return QLX_ERR_NOT_CONNECTED;
  // An immediate packet bypasses the queue and can overtake packets already waiting there.
  if (immediate) {
    CLockEnter lock(&sendLock_);
    return SendInternal(packet, true);
  }
  CLockEnter lock(&queueLock_);
  try {
    sendQueue_.push_back(packet);
  } catch (const std::bad_alloc&) {
    return QLX_ERR_FAILED;
  }
  return 0;
}

bool CConnection::SendQueue() {
  if (parser_ == nullptr) return false;
  for (;;) {
    CPacket* packet;
    {
      // The queue lock is left before the write, so other threads can go on queuing during a slow
      // send. Meanwhile the packet is missing from QueuedCount.
      CLockEnter lock(&queueLock_);
      if (sendQueue_.empty()) return true;
      packet = sendQueue_.front();
      sendQueue_.pop_front();
    }
    uint32_t rc;
    {
      CLockEnter lock(&sendLock_);
      rc = SendInternal(packet, false);
    }
    if (rc != 0) {
      // Back to the head, so that it goes first on the next try. Should even that allocation
      // fail, the packet is dropped rather than the send thread ended by an exception.
      CLockEnter lock(&queueLock_);
      try {
        sendQueue_.push_front(packet);
      } catch (const std::bad_alloc&) {
        delete packet;
      }
      // Stopping at the first failure keeps the order: with A and B queued, a failed A returns to
      // the head and B is not tried before it.
      return false;
    }
    delete packet;
  }
}

size_t CConnection::QueuedCount() {
  CLockEnter lock(&queueLock_);
  return sendQueue_.size();
}

uint32_t CConnection::ReceiveAsync() {
  if (parser_ == nullptr) return kReceiveNotReadable;
  for (;;) {
    uint8_t* position = nullptr;
    // A non-zero count means a frame body is still incomplete, perhaps from an earlier call; it
    // has to be filled before the next length field is read.
    const uint32_t missing = parser_->GetBuffer(&position);
    uint32_t n = 0;
    if (missing > 0 && position != nullptr) {
      const uint32_t r = ReceiveInternal(position, missing, &n);
      if (r != 0) return r;
      if (n == 0) return kReceiveDone;
      // The parser can demand the end of the connection. kReceiveLost then makes the manager's
      // receive thread remove it, without asking the connection sink.
      if (parser_->OnReceived(n) == kReceiveAnswerClose) {
        SetState(kStateClosed);
        return kReceiveLost;
      }
      continue;
    }

    // Ask for exactly the missing length bytes, so that a read never takes bytes of what follows.
    const uint32_t r = ReceiveInternal(lengthPrefix_ + lengthPrefixBytes_, 4 - lengthPrefixBytes_, &n);
    if (r != 0) return r;
    if (n == 0) return kReceiveDone;
    // The clamp holds the count at 4 or less even if a transport reports more than was asked. If 3
    // bytes arrive first, the next read asks for 4 - 3 = 1.
    lengthPrefixBytes_ += n < 4 - lengthPrefixBytes_ ? n : 4 - lengthPrefixBytes_;
    if (lengthPrefixBytes_ < 4) continue;

    const uint32_t length = ReadU32LE(lengthPrefix_);
    const uint32_t max = GetMaxReceiveSize();
    // With the base limit of 0xFFFFFFFF no length is too large; the test takes effect only where a
    // derived class lowers the limit.
    if (length > max) {
      LibraryLog().ErrorLog(logId_, 0, u"CConnection::ReceiveAsync", u"TCPReceiveSizeError SpecifiedSize: %u, MaxSize: %u",
                            length, max);
      // Close comes before the event because derived classes set the closed state in it, which
      // would otherwise overwrite the state that SendDisconnectEvent leaves.
      Close();
      const uint32_t result = SendDisconnectEvent();
      ClearLengthPrefix();
      return result;
    }
    if (!parser_->BeginFrame(length)) {
      LibraryLog().ErrorLog(logId_, 0, u"CConnection::ReceiveAsync", u"Alloc(%x)", length);
      Close();
      const uint32_t result = SendDisconnectEvent();
      ClearLengthPrefix();
      return result;
    }
    // The length now lives in the parser. Zeroing the prefix count makes the next frame start with
    // a full four-byte read.
    ClearLengthPrefix();
  }
}

uint32_t CConnection::AddRef() { return refCount_.fetch_add(1) + 1; }

uint32_t CConnection::Release() { return refCount_.fetch_sub(1) - 1; }

uint32_t CConnection::GetRefCount() { return refCount_.load(); }

uint32_t CConnection::GetConnectionId() { return connectionId_; }

void CConnection::SetConnectionId(uint32_t connectionId) {
  connectionId_ = connectionId;
  if (parser_ != nullptr) parser_->SetConnectionId(connectionId);
}

void CConnection::SetLogId(uint64_t logId) { logId_ = logId; }

void CConnection::CancelReceive() {}

uint32_t CConnection::SendDisconnectEvent() {
  if (connectionEvent_ != nullptr) {
    // Set before the sink is called, so that a sink asking for the state already sees the loss.
    SetState(kStateDisconnected);
    if (connectionEvent_->OnConnectionEvent(connectionId_, kConnectionLost) == kLostAnswerReconnect) {
      Close();
      // A frame begun on the lost connection will never be completed by the next one.
      DiscardPartialFrame();
      LibraryLog().InfoLog(logId_, 0, u"CConnection::SendDisconnectEvent", u"%x", kReceiveLostReconnect);
      // Set after Close, which would otherwise replace it with the closed state.
      SetState(kStateReconnectPending);
      return kReceiveLostReconnect;
    }
  }
  SetState(kStateDisconnected);
  LibraryLog().InfoLog(logId_, 0, u"CConnection::SendDisconnectEvent", u"%x", kReceiveLost);
  return kReceiveLost;
}

uint32_t CConnection::SendReconnectEvent() {
  SetState(kStateConnected);
  if (connectionEvent_ != nullptr) connectionEvent_->OnConnectionEvent(connectionId_, kConnectionRestored);
  LibraryLog().InfoLog(logId_, 0, u"CConnection::SendReconnectEvent", nullptr);
  return 0;
}

uint32_t CConnection::GetMaxReceiveSize() { return 0xFFFFFFFFu; }

}  // namespace qlx
