// CReceive: the reply receiver of the network back-end, the sink through which the transport
// hands over complete messages and connection events.
//
// One receiver serves one connection and one pending request, so a reply is recognised by its
// command code alone. The callbacks run on the connection manager's receive thread; BeginWait,
// EndWait and TakeReply on the back-end's thread.
//
// The two events of a wait belong to the waiting operation and are destroyed when it ends. They are
// known to the receiver only between BeginWait and EndWait, and the callbacks use them only under
// the receiver's lock, which EndWait also takes: a reply or a connection event that comes late
// touches no destroyed event. A late matching reply is still stored, and destroyed with the
// receiver at the latest.
#pragma once

#include <cstdint>

#include "platform/sync.h"
#include "transport/receive_events.h"

namespace qlx {

class CEvent;
class CPacket;

class CReceive : public IReceiveEvent, public IConnectionEvent {
 public:
  CReceive();
  // Destroys a stored reply. No callback may arrive during or after the destruction (the manager is
  // terminated and destroyed first).
  ~CReceive() override;
  CReceive(const CReceive&) = delete;
  CReceive& operator=(const CReceive&) = delete;

  // Takes the packet in every case. A message whose command is the awaited one is stored (a reply
  // stored before is destroyed) and the reply event set: 0. Any other message, or one too short to
  // carry a command (under 20 bytes), is destroyed: QLX_ERR_FAILED.
  uint32_t OnReceive(uint32_t connectionId, CPacket* packet) override;
  // Sets the connection event, whatever the event: 0 (a lost connection is not reconnected).
  uint32_t OnConnectionEvent(uint32_t connectionId, uint32_t event) override;

  // Starts a wait: the events to set and the command of the request about to be sent.
  void BeginWait(CEvent* replyEvent, CEvent* connectionEvent, uint32_t awaitedCommand);
  // Ends the wait: from now on the callbacks set no event.
  void EndWait();
  // The stored reply, now the caller's (nullptr when none); the receiver holds none afterwards.
  CPacket* TakeReply();

 private:
  CEvent* replyEvent_ = nullptr;
  CEvent* connectionEvent_ = nullptr;
  uint32_t awaitedCommand_ = 0;
  CPacket* reply_ = nullptr;
  platform::CriticalSection lock_;
};

}  // namespace qlx
