/*
 * Serves a list of connections with three threads: one drains send queues, one receives, one
 * closes and deletes removed connections. A lookup adds a reference under listLock_, and
 * ReleaseConnection gives it back. Disconnect pauses the send and receive threads through running_
 * and resumed_, waits for their idle events, then moves the connection with its reference to the
 * disconnect list. The disconnect thread deletes it once no other reference is left. Terminate
 * empties the connection list before it ends the threads.
 */
#include "transport/connection_manager.h"

#include <new>

#include "core/result_codes.h"
#include "log/log_wrapper.h"
#include "platform/net.h"
#include "transport/connection.h"
#include "transport/local_connection.h"
#include "transport/lock_enter.h"
#include "transport/tcp_connection.h"

namespace qlx {

CConnectionManager::CConnectionManager() = default;

CConnectionManager::~CConnectionManager() {
  Terminate();
  // The events die with the members below: the disconnect thread must be gone before them.
  disconnectStop_.Set(true);
  // Terminate gives up on this join after kDisconnectThreadJoinMs; here the wait has no limit.
  disconnectThread_.Wait(kWaitInfinite);
}

uint32_t CConnectionManager::SendThreadEntry(void* manager) {
  return static_cast<CConnectionManager*>(manager)->SendThread();
}

uint32_t CConnectionManager::RecieveThreadEntry(void* manager) {
  return static_cast<CConnectionManager*>(manager)->RecieveThread();
}

uint32_t CConnectionManager::DisconnectThreadEntry(void* manager) {
  return static_cast<CConnectionManager*>(manager)->DisconnectThread();
}

// ---- life ---------------------------------------------------------------------------------

uint32_t CConnectionManager::Initialize() {
  if (sendThread_.IsRunning()) return 0;
  int error = 0;
  platform::InitializeSockets(&error);
  terminateEvent_.Reset();
  // A manager terminated before starts afresh: its disconnect thread must not stop at once.
  disconnectStop_.Reset();
  // Flags and events are set before any thread starts, because the loops test them at once: a
  // terminate event left set would end the send thread immediately.
  running_.store(true);
  resumed_.Set(true);

  const struct {
    CThread* thread;
    CThread::Routine routine;
    const char16_t* name;
  } threads[3] = {{&sendThread_, SendThreadEntry, u"SendThread"},
                  {&receiveThread_, RecieveThreadEntry, u"RecieveThread"},
                  {&disconnectThread_, DisconnectThreadEntry, u"DisconnectThread"}};
  for (const auto& t : threads) {
    int lastError = 0;
    if (!t.thread->Start(t.routine, this, &lastError)) {
      LibraryLog().APILog(kNoLogId, 0, u"beginthreadex", 0xFFFFFFFFu, static_cast<uint32_t>(lastError),
                          u"CConnectionManager::Initialize", kItemStr, t.name, kItemEnd);
      // Terminate also ends the threads that did start: if the third start fails, the first two
      // are joined.
      Terminate();
      return QLX_ERR_FAILED;
    }
  }
  return 0;
}

uint32_t CConnectionManager::Terminate() {
  // This runs while the disconnect thread can still work through what it queues.
  DisconnectAll();
  terminateEvent_.Set(true);
  sendThread_.Wait(kWaitInfinite);
  receiveThread_.Wait(kWaitInfinite);

  const uint32_t start = platform::TickCount();
  for (;;) {
    {
      CLockEnter lock(&disconnectLock_);
      if (disconnectList_.empty()) break;
    }
    // With a 32-bit tick count the unsigned difference survives a wrap: a start of 0xFFFFFFF0 and
    // a present tick of 0x10 give 0x20, or 32 ms.
    if (platform::TickCount() - start >= kTerminateDrainLimitMs) {
      LibraryLog().InfoLog(kNoLogId, 0, u"CConnectionManager::Terminate",
                           u"Disconnection process did not finish within timeout.");
      break;
    }
    disconnectListEmpty_.Wait(kTerminateDrainSliceMs);
  }

  disconnectStop_.Set(true);
  if (disconnectThread_.GetHandle() == nullptr) return 0;
  // An empty list does not mean the work is done: an entry leaves the list before it is closed and
  // deleted. The join covers that last one, and QLX_ERR_TIMEOUT says it was still going on.
  return disconnectThread_.Wait(kDisconnectThreadJoinMs) ? 0 : QLX_ERR_TIMEOUT;
}

// ---- connections --------------------------------------------------------------------------

uint32_t CConnectionManager::Connect(const char16_t* host, uint16_t port, IConnectionEvent* connectionEvent,
                                     IReceiveEvent* receiveEvent, uint32_t* connectionId, uint64_t logId) {
  if (connectionId == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  CConnection* connection = nullptr;
  if (host != nullptr && host[0] != u'\0') {
    connection = new (std::nothrow) CRemoteConnection(host, port);
  } else {
    connection = new (std::nothrow) CLocalConnection();
  }
  if (connection == nullptr) return QLX_ERR_FAILED;

  // The id is set before Connect, so events and log records made while connecting already carry
  // it. A failed attempt uses up its id.
  const uint32_t id = NewConnectionId();
  connection->SetEventSink(connectionEvent, receiveEvent);
  connection->SetConnectionId(id);
  connection->SetLogId(logId);
  connection->SetWakeEvent(&receiveWake_);
  // Connect runs without listLock_, so a slow peer does not hold up the other connections. Until
  // it is listed, the manager's threads cannot reach the object, and a failure can delete it
  // directly.
  const uint32_t rc = connection->Connect();
  if (rc != 0) {
    delete connection;
    return rc;
  }

  CLockEnter lock(&listLock_);
  try {
    connections_.push_back(connection);
  } catch (const std::bad_alloc&) {
    delete connection;
    return QLX_ERR_FAILED;
  }
  // Wakes the receive thread for a fresh pass. That thread needs listLock_, held here until
  // return, so it cannot fetch the connection before *connectionId is written.
  receiveWake_.Set(true);
  *connectionId = id;
  return 0;
}

// Takes over a connection the caller has prepared; its event sinks are left as they are. Unlike
// Connect, a failure deletes nothing: the connection stays the caller's, although *connectionId
// may already be written.
uint32_t CConnectionManager::AddConnection(CConnection* connection, uint32_t* connectionId, uint64_t logId) {
  if (connection == nullptr || connectionId == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  const uint32_t id = NewConnectionId();
  *connectionId = id;
  connection->SetConnectionId(id);
  connection->SetLogId(logId);
  connection->SetWakeEvent(&receiveWake_);
  CLockEnter lock(&listLock_);
  try {
    connections_.push_back(connection);
  } catch (const std::bad_alloc&) {
    return QLX_ERR_FAILED;
  }
  receiveWake_.Set(true);
  return 0;
}

uint32_t CConnectionManager::Disconnect(uint32_t connectionId, bool fromReceiveThread) {
  if (!fromReceiveThread) {
    CConnection* c = FindConnection(connectionId, nullptr);
    if (c == nullptr) return QLX_ERR_INVALID_ARGUMENT;
    // The pipe transport stops its pending read, so none stays outstanding on a removed connection.
    c->CancelReceive();
    ReleaseConnection(c);
  }

  // resumed_ is cleared before running_. In the other order, a thread that saw the pause could
  // find resumed_ still set and spin instead of sleeping.
  resumed_.Reset();
  running_.store(false);
  // Once both idle events have been seen, neither thread is inside a connection and neither starts
  // on one until running_ is true again.
  receiveIdle_.Wait(kWaitInfinite);
  sendIdle_.Wait(kWaitInfinite);

  CConnection* c = nullptr;
  {
    CLockEnter lock(&listLock_);
    size_t position = 0;
    // FindConnection enters listLock_ again, which needs a re-entrant lock. Holding it through the
    // erase keeps the position valid.
    c = FindConnection(connectionId, &position);
    if (c == nullptr) {
      // Another caller may have removed the connection since the first lookup. The paused threads
      // have to be resumed on this path too.
      running_.store(true);
      resumed_.Set(true);
      return QLX_ERR_INVALID_ARGUMENT;
    }
    // The reference just added becomes the disconnect list's.
    connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(position));
  }
  {
    CLockEnter lock(&disconnectLock_);
    bool queued = true;
    try {
      disconnectList_.push_back(c);
    } catch (const std::bad_alloc&) {
      queued = false;
    }
    if (queued) {
      disconnectListEmpty_.Reset();
      disconnectWake_.Set(true);
    } else {
      // Without room in the list the connection is closed here; it is deleted only if nobody else
      // holds it (otherwise it is given up rather than freed under its user).
      c->Close();
      if (c->GetRefCount() <= 1) delete c;
    }
  }
  // The reverse of the pause: running_ is true before resumed_ wakes anyone, so a woken thread
  // does not go back to waiting.
  running_.store(true);
  resumed_.Set(true);
  return 0;
}

void CConnectionManager::DisconnectAll() {
  listLock_.Enter();
  while (!connections_.empty()) {
    CConnection* first = connections_.front();
    // Disconnect goes by id and could not remove a null entry; left in front, it would keep this
    // loop from ending.
    if (first == nullptr) {
      connections_.erase(connections_.begin());
      continue;
    }
    const uint32_t id = first->GetConnectionId();
    // The lock has to be left here. Disconnect waits for the send and receive threads, which need
    // listLock_ to fetch and release connections, so holding it could block all of them.
    listLock_.Leave();
    Disconnect(id, false);
    listLock_.Enter();
  }
  listLock_.Leave();
}

uint32_t CConnectionManager::Send(uint32_t connectionId, CPacket* packet, bool immediate) {
  if (packet == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  CConnection* c = FindConnection(connectionId, nullptr);
  if (c == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  // The pause in Disconnect does not cover callers of Send. The reference from FindConnection
  // keeps the connection from being deleted during the call.
  const uint32_t rc = c->Send(packet, immediate);
  if (rc == 0 && !immediate) sendWake_.Set(true);
  ReleaseConnection(c);
  return rc;
}

CConnection* CConnectionManager::FindConnection(uint32_t connectionId, size_t* position) {
  CLockEnter lock(&listLock_);
  for (size_t i = 0; i < connections_.size(); ++i) {
    CConnection* c = connections_[i];
    if (c != nullptr && c->GetConnectionId() == connectionId) {
      // Added under the same lock as the search, so a removal cannot slip in between. Each
      // successful lookup has to be paired with ReleaseConnection, unless the reference is handed
      // on as in Disconnect.
      c->AddRef();
      if (position != nullptr) *position = i;
      return c;
    }
  }
  return nullptr;
}

// Lets the threads walk the list by index while it changes between steps. Null means the end of a
// pass to them.
CConnection* CConnectionManager::GetConnectionAt(uint32_t index, size_t* position) {
  CLockEnter lock(&listLock_);
  if (index >= connections_.size() || connections_[index] == nullptr) return nullptr;
  return FindConnection(connections_[index]->GetConnectionId(), position);
}

void CConnectionManager::ReleaseConnection(CConnection* connection) {
  CLockEnter lock(&listLock_);
  if (connection == nullptr) return;
  connection->Release();
  // Wakes the disconnect thread, which may be waiting for the last temporary user to let go.
  referenceReleased_.Set(true);
}

uint32_t CConnectionManager::NewConnectionId() {
  CLockEnter lock(&listLock_);
  for (;;) {
    ++lastConnectionId_;
    // Skips 0 when the counter wraps, and the lookup skips ids still listed: after 0xFFFFFFFF,
    // with 1 in use, the result is 2.
    if (lastConnectionId_ == 0) continue;
    CConnection* inUse = FindConnection(lastConnectionId_, nullptr);
    if (inUse == nullptr) return lastConnectionId_;
    ReleaseConnection(inUse);
  }
}

void CConnectionManager::SetLastConnectionIdForTesting(uint32_t id) {
  CLockEnter lock(&listLock_);
  lastConnectionId_ = id;
}

size_t CConnectionManager::ConnectionCountForTesting() {
  CLockEnter lock(&listLock_);
  return connections_.size();
}

size_t CConnectionManager::DisconnectListCountForTesting() {
  CLockEnter lock(&disconnectLock_);
  return disconnectList_.size();
}

// ---- threads ------------------------------------------------------------------------------

void CConnectionManager::WaitWhilePaused() {
  CEvent* events[2] = {&terminateEvent_, &resumed_};
  // The result is not needed, because both loops test the terminate event and running_ again.
  WaitForAnyEvent(events, 2, kIdleWaitMs);
}

uint32_t CConnectionManager::SendThread() {
  LibraryLog().ThreadLog(kNoLogId, 0, u"CConnectionManager::SendThread", false);
  uint32_t index = 0;
  while (!terminateEvent_.IsSet(0)) {
    // Cleared before running_ is tested. Disconnect clears running_ first and then waits for this
    // event, so either this pass sees the pause or Disconnect waits for the pass to end.
    sendIdle_.Reset();
    if (!running_.load()) {
      WaitWhilePaused();
    } else {
      CConnection* c = GetConnectionAt(index, nullptr);
      ++index;
      if (c != nullptr) {
        // A packet that could not go is retried on the next pass.
        if (!c->SendQueue()) sendWake_.Set(true);
        ReleaseConnection(c);
      } else {
        sendIdle_.Set(true);
        CEvent* events[2] = {&terminateEvent_, &sendWake_};
        if (WaitForAnyEvent(events, 2, kIdleWaitMs) == 0) break;
        // Reset before the new pass starts at index 0: a packet queued earlier is found by that
        // pass, and one queued later sets the event again.
        sendWake_.Reset();
        index = 0;
      }
    }
    sendIdle_.Set(true);
  }
  sendIdle_.Set(true);
  LibraryLog().ThreadLog(kNoLogId, 0, u"CConnectionManager::SendThread", true);
  return 0;
}

uint32_t CConnectionManager::RecieveThread() {
  LibraryLog().ThreadLog(kNoLogId, 0, u"CConnectionManager::RecieveThread", false);
  if (!terminateEvent_.IsSet(0)) {
    uint32_t index = 0;
    for (;;) {
      receiveIdle_.Reset();
      if (!running_.load()) {
        WaitWhilePaused();
      } else {
        CConnection* c = GetConnectionAt(index, nullptr);
        ++index;
        if (c != nullptr) {
          const uint32_t r = c->ReceiveAsync();
          // Read while the reference is held; once it is released and the thread is idle, another
          // thread may remove and delete the connection.
          const uint32_t id = c->GetConnectionId();
          ReleaseConnection(c);
          // Has to be set before Disconnect, which waits for this event and would otherwise wait
          // for its own thread forever.
          receiveIdle_.Set(true);
          // Only kReceiveLost removes the connection. After kReceiveLostReconnect it stays listed
          // and is visited again on a later pass.
          if (r == kReceiveLost) Disconnect(id, true);
        } else {
          // Holding no connection while asleep: a Disconnect from another thread need not wait for
          // the end of this wait.
          receiveIdle_.Set(true);
          CEvent* events[2] = {&terminateEvent_, &receiveWake_};
          if (WaitForAnyEvent(events, 2, kIdleWaitMs) == 0) break;
          receiveWake_.Reset();
          index = 0;
        }
      }
      receiveIdle_.Set(true);
      if (terminateEvent_.IsSet(0)) break;
    }
  }
  receiveIdle_.Set(true);
  // Terminating: DisconnectAll has run, and this thread, the only other one that moves
  // connections to the disconnect list, is done with it. The disconnect thread may be told to stop
  // now (it still empties its list first), which spares it a second wake-up at the end of
  // Terminate.
  if (terminateEvent_.IsSet(0)) disconnectStop_.Set(true);
  LibraryLog().ThreadLog(kNoLogId, 0, u"CConnectionManager::RecieveThread", true);
  return 0;
}

uint32_t CConnectionManager::DisconnectThread() {
  for (;;) {
    // The wake event stands first so that, with both set, queued connections are handled before
    // the stop; this relies on the wait reporting the lower index.
    CEvent* events[2] = {&disconnectWake_, &disconnectStop_};
    const int r = WaitForAnyEvent(events, 2, kWaitInfinite);
    if (r == 1) return 0;
    if (r != 0) {
      // The only failure of the wait is an event that does not exist (the system's invalid handle).
      const uint32_t kInvalidHandleError = 6;
      LibraryLog().InfoLog(kNoLogId, 0, u"CConnectionManager::DisconnectThread",
                           u"WaitForMultipleObjects error %x, LastError %x", static_cast<uint32_t>(0xFFFFFFFFu),
                           kInvalidHandleError);
      return 0;
    }

    CConnection* c = nullptr;
    {
      CLockEnter lock(&disconnectLock_);
      if (disconnectList_.empty()) {
        disconnectWake_.Reset();
        disconnectListEmpty_.Set(true);
        continue;
      }
      c = disconnectList_.front();
      disconnectList_.erase(disconnectList_.begin());
      if (disconnectList_.empty()) disconnectListEmpty_.Set(true);
    }

    // Done outside disconnectLock_, so Disconnect can queue further connections while this one
    // closes.
    c->Close();
    while (c->GetRefCount() >= 2) referenceReleased_.Wait(kReferenceWaitSliceMs);
    // Only the reference taken by Disconnect is left, and no lookup can add another, because the
    // connection is no longer in connections_.
    delete c;

    CLockEnter lock(&disconnectLock_);
    // Tested under the lock: a connection queued during the close keeps the event set, and the
    // next round takes it without sleeping.
    if (disconnectList_.empty()) disconnectWake_.Reset();
  }
}

}  // namespace qlx
