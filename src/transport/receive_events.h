// The two callbacks through which a connection reports to its owner: a complete message
// (IReceiveEvent) and a lost or restored connection (IConnectionEvent).
//
// Both are called on the connection manager's receive thread. The sinks are not owned by the
// connection and must outlive it.
#pragma once

#include <cstdint>

namespace qlx {

class CPacket;

// Events of IConnectionEvent::OnConnectionEvent.
constexpr uint32_t kConnectionLost = 0;
constexpr uint32_t kConnectionRestored = 1;

// Answers that a connection acts on.
constexpr uint32_t kReceiveAnswerClose = 1;       // OnReceive: close the connection
constexpr uint32_t kLostAnswerReconnect = 2;      // OnConnectionEvent(lost): try to reconnect

class IReceiveEvent {
 public:
  virtual ~IReceiveEvent() = default;
  // A complete frame, length field included. The packet belongs to the sink from now on, whatever
  // it answers; kReceiveAnswerClose asks the connection to close, anything else is ignored.
  virtual uint32_t OnReceive(uint32_t connectionId, CPacket* packet) = 0;
};

class IConnectionEvent {
 public:
  virtual ~IConnectionEvent() = default;
  // event kConnectionLost or kConnectionRestored. To a loss, kLostAnswerReconnect asks for a
  // reconnect and anything else gives the connection up; the answer to a restore is ignored.
  virtual uint32_t OnConnectionEvent(uint32_t connectionId, uint32_t event) = 0;
};

}  // namespace qlx
