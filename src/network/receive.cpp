/*
 * Keeps at most one reply in a slot under a lock: BeginWait names the command to match and the
 * events to signal, OnReceive fills the slot and TakeReply empties it.
 */
#include "network/receive.h"

#include "core/result_codes.h"
#include "network/wire_format.h"
#include "transport/event.h"
#include "transport/lock_enter.h"
#include "transport/packet.h"

namespace qlx {

CReceive::CReceive() = default;

CReceive::~CReceive() {
  delete reply_;
  reply_ = nullptr;
}

uint32_t CReceive::OnReceive(uint32_t /*connectionId*/, CPacket* packet) {
  if (packet == nullptr) return QLX_ERR_FAILED;
  const bool hasCommand = packet->First() != nullptr && packet->FirstSize() >= wire::kCommandOffset + 4;
  CPacket* discarded = packet;
  {
    CLockEnter lock(&lock_);
    if (hasCommand && ReadU32LE(packet->First() + wire::kCommandOffset) == awaitedCommand_) {
      // The old reply, or null, takes the new packet's place in discarded, so the delete below
      // runs after the lock is released and never frees a packet that was kept.
      discarded = reply_;
      reply_ = packet;
      if (replyEvent_ != nullptr) replyEvent_->Set(true);
    }
  }
  const bool kept = discarded != packet;
  delete discarded;
  return kept ? 0 : QLX_ERR_FAILED;
}

uint32_t CReceive::OnConnectionEvent(uint32_t /*connectionId*/, uint32_t /*event*/) {
  CLockEnter lock(&lock_);
  if (connectionEvent_ != nullptr) connectionEvent_->Set(true);
  return 0;
}

void CReceive::BeginWait(CEvent* replyEvent, CEvent* connectionEvent, uint32_t awaitedCommand) {
  CLockEnter lock(&lock_);
  replyEvent_ = replyEvent;
  connectionEvent_ = connectionEvent;
  awaitedCommand_ = awaitedCommand;
}

// awaitedCommand_ keeps its value, so OnReceive goes on matching packets against it until the next
// BeginWait.
void CReceive::EndWait() {
  CLockEnter lock(&lock_);
  replyEvent_ = nullptr;
  connectionEvent_ = nullptr;
}

CPacket* CReceive::TakeReply() {
  CLockEnter lock(&lock_);
  CPacket* reply = reply_;
  reply_ = nullptr;
  return reply;
}

}  // namespace qlx
