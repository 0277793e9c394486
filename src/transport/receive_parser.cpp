/*
 * Assembles one frame at a time in a buffer of its exact size. After BeginFrame the transport
 * writes where GetBuffer points and reports the count to OnReceived, which passes the finished
 * frame to the sink as a packet.
 */
#include "transport/receive_parser.h"

#include <new>

#include "transport/packet.h"
#include "transport/receive_events.h"

namespace qlx {

CReceiveParser::~CReceiveParser() { Discard(); }

void CReceiveParser::SetConnectionId(uint32_t connectionId) { connectionId_ = connectionId; }

void CReceiveParser::SetReceiveEvent(IReceiveEvent* receiveEvent) { receiveEvent_ = receiveEvent; }

void CReceiveParser::Discard() {
  CPacket::FreeBytes(buffer_);
  buffer_ = nullptr;
  totalSize_ = 0;
  receivedSize_ = 0;
}

bool CReceiveParser::BeginFrame(uint32_t totalSize) {
  Discard();
  // No buffer is made for an empty frame, so GetBuffer then returns 0.
  if (totalSize <= kFrameLengthSize) return true;
  buffer_ = CPacket::AllocateBytes(totalSize);
  if (buffer_ == nullptr) return false;
  totalSize_ = totalSize;
  receivedSize_ = kFrameLengthSize;
  // The packet carries its length field too: for a total of 20, GetBuffer offers 16 bytes from
  // offset 4.
  WriteU32LE(buffer_, totalSize);
  return true;
}

uint32_t CReceiveParser::GetBuffer(uint8_t** position) {
  if (buffer_ == nullptr) {
    if (position != nullptr) *position = nullptr;
    return 0;
  }
  if (position != nullptr) *position = buffer_ + receivedSize_;
  return totalSize_ - receivedSize_;
}

uint32_t CReceiveParser::OnReceived(uint32_t count) {
  if (buffer_ == nullptr) return 0;
  // A transport never reports more than it was offered; should one do so, the frame simply ends.
  const uint32_t missing = totalSize_ - receivedSize_;
  receivedSize_ += count < missing ? count : missing;
  if (receivedSize_ < totalSize_) return 0;

  CPacket* packet = nullptr;
  if (receiveEvent_ != nullptr) packet = new (std::nothrow) CPacket(buffer_, totalSize_, nullptr, 0, true);
  // Without a sink, or without memory for the packet, the frame is dropped and 0 returned.
  if (packet == nullptr) {
    Discard();
    return 0;
  }
  // The packet owns the bytes now.
  buffer_ = nullptr;
  totalSize_ = 0;
  receivedSize_ = 0;
  // The parser is already empty here, so a Discard during the callback cannot free the packet's
  // bytes.
  return receiveEvent_->OnReceive(connectionId_, packet);
}

}  // namespace qlx
