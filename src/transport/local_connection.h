// CLocalConnection: the transport to the service on this machine, through its local pipe
// (Windows: the named pipe "\\.\pipe\QLXVC30PIPEConnectPoint" with overlapped I/O; Linux: the
// service's Unix-domain socket), starting the service "ZORVEL_Quillane" through the service
// manager when the pipe cannot be opened. No keep-alive and no silence time-out.
//
// Reads are overlapped: a read that does not complete at once stays pending with the buffer it
// started with (the base offers the same position again until it completes), and its completion
// signals the manager's receive-wake event, which SetWakeEvent hands over.
//
// The machine-wide marker (platform/marker.h) tells that some process, an installer or another
// client, is busy with the service: a client starts the service only while it holds the marker
// itself, and waits while another process holds it.
//
// Threads: Connect (and StartServiceW) on the thread that asks the manager to connect;
// ReceiveInternal and ReceiveReconnect on the receive thread, which alone issues and cancels
// reads; SendInternal under the send lock; CancelReceive on the thread that disconnects, handing
// over to the receive thread through cancelRequested and cancelDone.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/marker.h"
#include "platform/pipe.h"
#include "transport/connection.h"
#include "transport/event.h"

namespace qlx {

class CLocalConnection : public CConnection {
 public:
  // Attempts at opening the pipe once the service runs, each followed by a wait of at most
  // kPipeWaitMs for an instance.
  static constexpr int kOpenAttempts = 10;
  static constexpr uint32_t kPipeWaitMs = 100;
  // How long CancelReceive waits for the receive thread.
  static constexpr uint32_t kCancelWaitMs = 5000;
  // A read asks for at most this many bytes.
  static constexpr uint32_t kReadChunk = 65536;

  CLocalConnection();
  // Cancels a pending read and closes the pipe; the wake event is the manager's and is forgotten.
  ~CLocalConnection() override;

  // Opens the pipe; when that fails, starts the service (StartServiceW) and makes up to
  // kOpenAttempts further attempts. 0, QLX_ERR_FAILED (the marker could not be created) or
  // QLX_ERR_CONNECT_FAILED.
  uint32_t Connect() override;
  // Takes an open pipe handle when none is held: state 1, no read pending.
  void Attach(uintptr_t handle) override;
  // Cancels a pending read, closes the pipe; state 0, length prefix cleared. A cancel request
  // stays in force.
  void Close() override;
  // The event that a completed read signals (the manager's receive-wake event); null forgets it.
  void SetWakeEvent(CEvent* event) override;
  // Stops reading for good: asks the receive thread to cancel its pending read and waits for it
  // at most kCancelWaitMs.
  void CancelReceive() override;
  // 0, QLX_ERR_INVALID_ARGUMENT (no packet), QLX_ERR_NOT_CONNECTED (no pipe), QLX_ERR_SEND_FAILED
  // (not connected, or a write failed; the state is unchanged). immediate makes no difference.
  uint32_t SendInternal(CPacket* packet, bool immediate) override;
  // Receive thread only. 0 with a count (possibly 0 while a read is pending), kReceiveNotReadable,
  // or the result of SendDisconnectEvent when the pipe failed. In state 3 it first tries
  // ReceiveReconnect.
  uint32_t ReceiveInternal(uint8_t* buffer, uint32_t size, uint32_t* received) override;
  // kMaxClientFrameSize (16 MiB), as over TCP: whatever holds the pipe's name cannot make the
  // client reserve memory for a frame that no reply needs.
  uint32_t GetMaxReceiveSize() override;

  // Creates the marker. false when it could not be created; true otherwise, with the marker held
  // by `marker` when this call created it, and nothing held when another process holds it.
  virtual bool CreateStateEvent(platform::ServiceMarker* marker);
  // Opens the pipe again (state 1, the sink told of the restore); otherwise starts the service
  // when it is stopped and nobody else holds the marker, without waiting. true when reopened.
  virtual bool ReceiveReconnect();
  // Waits while another process holds the marker, then holds it itself and brings the service to
  // the running state (starting it when stopped, waiting when it starts already). 0,
  // QLX_ERR_FAILED (no marker) or QLX_ERR_CONNECT_FAILED.
  virtual uint32_t StartServiceW();

  uint64_t PipeHandleValue() const { return pipe_.HandleValue(); }
  bool ReadPending() const { return readPending_.load(); }

 private:
  // Waits for an instance of the pipe, but never returns sooner than `ms` unless one is there, so
  // that polling a pipe that does not exist yet keeps its pace.
  void WaitForPipeInstance(uint32_t ms);

  platform::PipeClient pipe_;
  std::u16string pipeName_;
  CEvent* wakeEvent_ = nullptr;
  // Written by the receive thread and by Close; read by diagnostics from any thread.
  std::atomic<bool> readPending_{false};
  std::atomic<bool> cancelRequested_{false};
  CEvent cancelDone_{true, false};
};

}  // namespace qlx
