// CConnection: the abstract base of the transports that carry frames between this library and
// the service (TCP: CRemoteConnection; the local pipe: CLocalConnection).
//
// The base owns what does not depend on the transport: the send queue and its two locks, the
// reference count that the connection manager keeps, the identifier, the state, the reassembly of
// frames from whatever byte counts the transport delivers (CReceiveParser), and the calls of the
// two sinks. A derived class supplies opening (Connect, Attach), closing, raw sending
// (SendInternal) and raw non-blocking reading (ReceiveInternal).
//
// Threads: Send with immediate = true runs on the caller's thread, SendQueue on the manager's
// send thread, ReceiveAsync on its receive thread. The send lock makes every SendInternal of one
// connection exclusive (frames never interleave on the wire); the queue lock is held only for
// single list operations; the two are never held together. Reassembly state is touched only by
// the receive thread, and by Close once the connection has left the manager's list.
//
// Lifetime: created by the manager, then SetEventSink, SetConnectionId, SetLogId, SetWakeEvent and
// Connect are called in this order; destroyed by the manager's disconnect thread after Close once
// no temporary user holds a reference (or at once when Connect fails).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "platform/sync.h"

namespace qlx {

class CEvent;
class CPacket;
class CReceiveParser;
class IConnectionEvent;
class IReceiveEvent;

// Connection states.
constexpr uint32_t kStateClosed = 0;
constexpr uint32_t kStateConnected = 1;
constexpr uint32_t kStateDisconnected = 2;
constexpr uint32_t kStateReconnectPending = 3;

// Results of ReceiveAsync (and the non-zero results of ReceiveInternal).
constexpr uint32_t kReceiveDone = 0;            // everything available has been consumed
constexpr uint32_t kReceiveNotReadable = 1;     // cannot be read now (not connected, no parser)
constexpr uint32_t kReceiveLost = 2;            // lost: the manager must remove it
constexpr uint32_t kReceiveLostReconnect = 3;   // lost: reconnects on the next pass

class CConnection {
 public:
  CConnection();
  // Deletes the parser (and a partial frame with it) and the packets still queued.
  virtual ~CConnection();
  CConnection(const CConnection&) = delete;
  CConnection& operator=(const CConnection&) = delete;

  // Stores the connection sink and hands the receive sink to the parser. Neither is owned.
  virtual void SetEventSink(IConnectionEvent* connectionEvent, IReceiveEvent* receiveEvent);
  // Opens the connection: 0 or a result code.
  virtual uint32_t Connect() = 0;
  // Adopts an already open socket or pipe handle.
  virtual void Attach(uintptr_t handle) = 0;
  // Base: clears the length-prefix fields. Derived classes close their handle and set state 0.
  virtual void Close();
  // immediate: writes the packet now on the calling thread (under the send lock) and returns
  // SendInternal's result; the caller keeps the packet. Otherwise queues it for the send thread and
  // returns 0; the connection owns it from then on. QLX_ERR_NOT_CONNECTED without a parser and
  // QLX_ERR_FAILED without memory to queue; in both cases the packet stays the caller's.
  virtual uint32_t Send(CPacket* packet, bool immediate);
  // Reads everything available now and reassembles frames: kReceiveDone, kReceiveNotReadable,
  // kReceiveLost or kReceiveLostReconnect.
  virtual uint32_t ReceiveAsync();
  // Sends the queued packets in order. false when one failed: it stays first in the queue and is
  // tried again first. true when the queue is empty.
  virtual bool SendQueue();
  // The reference count of temporary users (atomic; the manager changes it under its list lock).
  // Reaching 0 does not delete.
  virtual uint32_t AddRef();
  virtual uint32_t Release();
  virtual uint32_t GetRefCount();
  virtual uint32_t GetConnectionId();
  virtual void SetConnectionId(uint32_t connectionId);
  // Written into every log record of the connection; kNoLogId for none.
  virtual void SetLogId(uint64_t logId);
  // The manager's receive-wake event (not owned; null to forget it). Transports whose readiness
  // can signal an event use it to wake the receive thread.
  virtual void SetWakeEvent(CEvent* event) = 0;
  // Stops a pending read before the connection is removed (the pipe transport); base: nothing.
  virtual void CancelReceive();
  // Reports a loss to the connection sink: kReceiveLostReconnect (closed, state 3) when the sink
  // asks for a reconnect, otherwise kReceiveLost (state 2).
  virtual uint32_t SendDisconnectEvent();
  // Reports a restored connection (state 1) to the connection sink.
  virtual uint32_t SendReconnectEvent();
  // Writes the packet's first range, then its second (either may be absent). Called with the
  // send lock held. 0 or a result code.
  virtual uint32_t SendInternal(CPacket* packet, bool immediate) = 0;
  // Never blocks for long: stores how many bytes (at most size, possibly 0) it placed at buffer
  // and returns 0; or returns kReceiveNotReadable, kReceiveLost or kReceiveLostReconnect.
  virtual uint32_t ReceiveInternal(uint8_t* buffer, uint32_t size, uint32_t* received) = 0;
  // The largest frame accepted; a longer announced length ends the connection.
  virtual uint32_t GetMaxReceiveSize();

  uint32_t GetState() const { return state_.load(); }
  uint64_t GetLogId() const { return logId_; }
  // Packets waiting for the send thread.
  size_t QueuedCount();

 protected:
  void SetState(uint32_t state) { state_.store(state); }
  IConnectionEvent* ConnectionEventSink() const { return connectionEvent_; }
  // Serialises SendInternal; re-entrant. Derived classes also take it where they change the
  // handle that SendInternal uses.
  platform::CriticalSection& SendLock() { return sendLock_; }
  void ClearLengthPrefix();
  // Forgets the length prefix and a partial frame (receive thread only; no read may be pending
  // into the frame). SendDisconnectEvent does it when a reconnect is to follow.
  void DiscardPartialFrame();

 private:
  CReceiveParser* parser_;
  IConnectionEvent* connectionEvent_ = nullptr;
  std::atomic<uint32_t> refCount_{0};
  std::deque<CPacket*> sendQueue_;
  platform::CriticalSection queueLock_;
  platform::CriticalSection sendLock_;
  uint32_t connectionId_ = 0;
  std::atomic<uint32_t> state_{kStateClosed};
  uint64_t logId_;
  // The length field of the next frame, in wire order, and how many of its bytes have arrived.
  uint8_t lengthPrefix_[4] = {0, 0, 0, 0};
  uint32_t lengthPrefixBytes_ = 0;
};

}  // namespace qlx
