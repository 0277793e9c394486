// CConnectionManager: the open connections of one network back-end and the three threads that
// serve them.
//
// - The send thread flushes every connection's send queue.
// - The receive thread polls every connection for bytes (CConnection::ReceiveAsync) and removes a
//   connection that reports a loss.
// - The disconnect thread closes removed connections and deletes each once no temporary user holds
//   a reference to it.
//
// Pause protocol: a worker resets its idle event, reads `running`, works on at most one
// connection, and sets its idle event again. Disconnect clears `running` and waits for both idle
// events before it removes an entry, so no worker holds or takes a connection meanwhile.
//
// Locks: the list lock (re-entrant) guards the list, the identifiers and every reference-count
// change; the disconnect lock guards the disconnect list. They are never held together, and no
// connection lock is taken under the list lock.
//
// Waits: a worker with nothing to do waits at most 10 ms for its wake event (the receive thread's
// wake event is also signalled by a connection's readiness, see CTCPConnection); while paused it
// waits at most 10 ms for the pause to end. Terminate waits for the disconnect list to drain in
// slices of at most 500 ms, for at most 180000 ms in all (measured with platform::TickCount); the
// disconnect thread waits for the references on a closed connection to go in slices of at most
// 1000 ms. Every such wait ends as soon as its condition changes.
//
// Lifetime: Initialize starts the threads, Terminate stops them (it may run more than once; the
// destructor runs it again). Connections are owned by the manager from the moment they are in the
// list until the disconnect thread deletes them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/sync.h"
#include "transport/event.h"

namespace qlx {

class CConnection;
class CPacket;
class IConnectionEvent;
class IReceiveEvent;

class CConnectionManager {
 public:
  static constexpr uint32_t kIdleWaitMs = 10;
  static constexpr uint32_t kTerminateDrainLimitMs = 180000;
  static constexpr uint32_t kTerminateDrainSliceMs = 500;
  static constexpr uint32_t kDisconnectThreadJoinMs = 5000;
  static constexpr uint32_t kReferenceWaitSliceMs = 1000;

  CConnectionManager();

  // The thread bodies; each result is its thread's exit code.
  virtual uint32_t SendThread();
  virtual uint32_t RecieveThread();
  virtual uint32_t DisconnectThread();

  // Terminate, then the threads are joined and the events closed.
  virtual ~CConnectionManager();
  CConnectionManager(const CConnectionManager&) = delete;
  CConnectionManager& operator=(const CConnectionManager&) = delete;

  // Starts the send, receive and disconnect threads (0 at once when they already run).
  // QLX_ERR_FAILED when one cannot be started: the others are stopped again.
  virtual uint32_t Initialize();
  // Disconnects every connection, stops the send and receive threads (joined without limit), lets
  // the disconnect list drain (at most 180000 ms; a record is written when it does not), then stops
  // the disconnect thread, waiting at most 5000 ms for it: 0 when it ended (or never ran),
  // QLX_ERR_TIMEOUT when it still runs.
  virtual uint32_t Terminate();
  // Opens a connection: a CRemoteConnection to host:port when host is not empty, the local pipe
  // connection otherwise (the port is then unused). The sinks are not owned. On success the
  // connection is in the list and its identifier in *connectionId. QLX_ERR_INVALID_ARGUMENT
  // (no connectionId), QLX_ERR_FAILED (no memory) or the connection's Connect result (the
  // connection is then deleted; its identifier is not reused).
  virtual uint32_t Connect(const char16_t* host, uint16_t port, IConnectionEvent* connectionEvent,
                           IReceiveEvent* receiveEvent, uint32_t* connectionId, uint64_t logId);
  // Takes an already opened connection into the list as it stands (no sinks set, no Connect);
  // the manager owns it from then on. QLX_ERR_INVALID_ARGUMENT when an argument is missing.
  virtual uint32_t AddConnection(CConnection* connection, uint32_t* connectionId, uint64_t logId);
  // Moves the connection to the disconnect list (it is closed and deleted there).
  // fromReceiveThread: called by the receive thread itself, which has set its idle event.
  // QLX_ERR_INVALID_ARGUMENT for an unknown identifier.
  virtual uint32_t Disconnect(uint32_t connectionId, bool fromReceiveThread);
  virtual void DisconnectAll();
  // immediate: written on the calling thread, the packet stays the caller's. Otherwise queued for
  // the send thread, which owns it from then on. QLX_ERR_INVALID_ARGUMENT (no packet, unknown
  // identifier) or the connection's Send result.
  virtual uint32_t Send(uint32_t connectionId, CPacket* packet, bool immediate);
  // The connection with that identifier with a reference added (release it with
  // ReleaseConnection), its index in *position when asked; nullptr when there is none.
  virtual CConnection* FindConnection(uint32_t connectionId, size_t* position);
  // The connection at that index of the list, with a reference added, or nullptr.
  virtual CConnection* GetConnectionAt(uint32_t index, size_t* position);
  virtual void ReleaseConnection(CConnection* connection);
  // The next identifier: one more than the last (wrapping, 0 skipped), skipping identifiers in use.
  virtual uint32_t NewConnectionId();

  // Test seams: the last identifier handed out, and the lengths of the two lists.
  void SetLastConnectionIdForTesting(uint32_t id);
  size_t ConnectionCountForTesting();
  size_t DisconnectListCountForTesting();

 private:
  static uint32_t SendThreadEntry(void* manager);
  static uint32_t RecieveThreadEntry(void* manager);
  static uint32_t DisconnectThreadEntry(void* manager);

  // A worker that finds the manager paused waits here, at most 10 ms.
  void WaitWhilePaused();

  std::vector<CConnection*> connections_;
  platform::CriticalSection listLock_;
  CThread sendThread_;
  CThread receiveThread_;
  CEvent terminateEvent_{true, false};
  CEvent receiveIdle_{true, true};
  CEvent sendIdle_{true, true};
  CEvent sendWake_{false, true};
  CEvent receiveWake_{false, true};
  std::atomic<bool> running_{true};
  uint32_t lastConnectionId_ = 0;
  CThread disconnectThread_;
  CEvent disconnectWake_{true, false};
  CEvent disconnectStop_{true, false};
  platform::CriticalSection disconnectLock_;
  std::vector<CConnection*> disconnectList_;

  // Set while `running` is true, so that a paused worker resumes at once.
  CEvent resumed_{true, true};
  // Set while the disconnect list is empty (Terminate waits on it).
  CEvent disconnectListEmpty_{true, true};
  // Signalled when a reference is released (the disconnect thread waits on it).
  CEvent referenceReleased_{false, false};
};

}  // namespace qlx
