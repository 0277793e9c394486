#include "transport/local_connection.h"

#include <algorithm>

#include "core/result_codes.h"
#include "log/log_wrapper.h"
#include "platform/marker.h"
#include "platform/service.h"
#include "platform/sync.h"
#include "transport/lock_enter.h"
#include "transport/packet.h"
#include "transport/service_control.h"

namespace qlx {

namespace {

constexpr uint32_t kInvalidHandleValue = 0xFFFFFFFFu;

}  // namespace

CLocalConnection::CLocalConnection() : pipeName_(platform::LocalPipeName()) {}

CLocalConnection::~CLocalConnection() {
  {
    CLockEnter lock(&SendLock());
    pipe_.Close();
  }
  SetState(kStateClosed);
  readPending_ = false;
  pipe_.SetCompletionEvent(nullptr);
  wakeEvent_ = nullptr;
  cancelDone_.Set(true);
}

void CLocalConnection::WaitForPipeInstance(uint32_t ms) {
  const uint32_t start = platform::TickCount();
  if (platform::WaitForPipe(pipeName_, ms)) return;
  const uint32_t spent = platform::TickCount() - start;
  if (spent < ms) platform::SleepMs(ms - spent);
}

uint32_t CLocalConnection::Connect() {
  uint32_t error = 0;
  {
    CLockEnter lock(&SendLock());
    error = pipe_.Open(pipeName_);
  }
  if (error != 0) {
    const uint32_t rc = StartServiceW();
    if (rc != 0) return rc;
    bool opened = false;
    for (int attempt = 0; attempt < kOpenAttempts && !opened; ++attempt) {
      {
        CLockEnter lock(&SendLock());
        error = pipe_.Open(pipeName_);
      }
      if (error == 0) {
        opened = true;
        break;
      }
      LibraryLog().APILog(GetLogId(), 0, u"CreateFile", kInvalidHandleValue, error, u"CLocalConnection::Connect", kItemStr,
                          pipeName_.c_str(), kItemEnd);
      WaitForPipeInstance(kPipeWaitMs);
    }
    if (!opened) {
      LibraryLog().ErrorLog(GetLogId(), 0, u"CLocalConnection::Connect", u"Timeout");
      return QLX_ERR_CONNECT_FAILED;
    }
  }
  readPending_ = false;
  SetState(kStateConnected);
  return 0;
}

void CLocalConnection::Attach(uintptr_t handle) {
  CLockEnter lock(&SendLock());
  if (pipe_.IsOpen()) return;
  pipe_.Adopt(handle);
  readPending_ = false;
  SetState(kStateConnected);
}

void CLocalConnection::Close() {
  {
    CLockEnter lock(&SendLock());
    pipe_.Close();
  }
  SetState(kStateClosed);
  readPending_ = false;
  CConnection::Close();
}

void CLocalConnection::SetWakeEvent(CEvent* event) {
  wakeEvent_ = event;
  pipe_.SetCompletionEvent(event != nullptr ? event->Native() : nullptr);
}

void CLocalConnection::CancelReceive() {
  if (!pipe_.IsOpen()) return;
  cancelDone_.Reset();
  cancelRequested_.store(true);
  // The receive thread may be waiting for its wake event: a pass now cancels sooner.
  if (wakeEvent_ != nullptr) wakeEvent_->Set(true);
  cancelDone_.Wait(kCancelWaitMs);
}

bool CLocalConnection::CreateStateEvent(platform::ServiceMarker* marker) {
  if (marker == nullptr) return false;
  uint32_t error = 0;
  return marker->Create(&error) != platform::ServiceMarker::Outcome::kFailed;
}

uint32_t CLocalConnection::StartServiceW() {
  constexpr const char16_t* kFunction = u"CLocalConnection::StartServiceW";
  platform::ServiceMarker marker;
  bool waited = false;
  for (;;) {
    if (!CreateStateEvent(&marker)) return QLX_ERR_FAILED;
    if (marker.Held()) break;
    if (!waited) {
      LibraryLog().InfoLog(GetLogId(), 0, kFunction, u"Installer Running");
      waited = true;
    }
    WaitForPipeInstance(kPipeWaitMs);
    platform::SleepMs(1);
  }
  if (waited) LibraryLog().InfoLog(GetLogId(), 0, kFunction, u"Installer Running Success");

  CServiceControl control(kServiceName);
  std::u16string failedCall;
  uint32_t state = platform::kServiceStopped;
  uint32_t rc = control.QueryState(&state, &failedCall);
  if (rc == 0) {
    switch (state) {
      case platform::kServiceRunning:
        return 0;
      case platform::kServiceStopped:
        LibraryLog().InfoLog(GetLogId(), 0, kFunction, u"StartService");
        rc = control.Start(&failedCall);
        break;
      case platform::kServiceStartPending:
        LibraryLog().InfoLog(GetLogId(), 0, kFunction, u"Wait StartService");
        break;
      default:
        LibraryLog().ErrorLog(GetLogId(), 0, kFunction, u"State(%x)", state);
        return QLX_ERR_CONNECT_FAILED;
    }
  }
  if (rc == 0) rc = control.WaitUntilRunning(&state, &failedCall);
  if (rc != 0) {
    LibraryLog().APILog(GetLogId(), 0, failedCall.c_str(), 0, rc, kFunction, kItemStr, control.ServiceName().c_str(),
                        kItemEnd);
    return QLX_ERR_CONNECT_FAILED;
  }
  marker.Close();
  if (state == platform::kServiceRunning) {
    LibraryLog().InfoLog(GetLogId(), 0, kFunction, u"StartService Success");
    return 0;
  }
  LibraryLog().ErrorLog(GetLogId(), 0, kFunction, u"Timeout(%x)", state);
  return QLX_ERR_CONNECT_FAILED;
}

bool CLocalConnection::ReceiveReconnect() {
  uint32_t error = 0;
  {
    CLockEnter lock(&SendLock());
    error = pipe_.Open(pipeName_);
  }
  if (error == 0) {
    readPending_ = false;
    SendReconnectEvent();
    return true;
  }
  constexpr const char16_t* kFunction = u"CLocalConnection::ReceiveReconnect";
  CServiceControl control(kServiceName);
  std::u16string failedCall;
  uint32_t state = 0;
  uint32_t rc = control.QueryState(&state, &failedCall);
  if (rc == 0 && state == platform::kServiceStopped) {
    platform::ServiceMarker marker;
    if (CreateStateEvent(&marker) && marker.Held()) rc = control.Start(&failedCall);
  }
  if (rc != 0) {
    LibraryLog().APILog(GetLogId(), 0, failedCall.c_str(), 0, rc, kFunction, kItemStr, control.ServiceName().c_str(),
                        kItemEnd);
  }
  return false;
}

uint32_t CLocalConnection::SendInternal(CPacket* packet, bool /*immediate*/) {
  if (packet == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  if (!pipe_.IsOpen()) return QLX_ERR_NOT_CONNECTED;
  if (GetState() != kStateConnected) return QLX_ERR_SEND_FAILED;
  const struct {
    const uint8_t* data;
    uint32_t size;
    const char16_t* call;
  } ranges[2] = {{packet->First(), packet->FirstSize(), u"WriteFile"},
                 {packet->Second(), packet->SecondSize(), u"WriteFile2"}};
  for (const auto& range : ranges) {
    if (range.data == nullptr) return 0;
    const uint32_t error = pipe_.Write(range.data, range.size);
    if (error != 0) {
      LibraryLog().APILog(GetLogId(), 0, range.call, 0, error, u"CLocalConnection::SendInternal", kItemHandle,
                          pipe_.HandleValue(), kItemBin, static_cast<const void*>(range.data), kItemNum, range.size,
                          kItemEnd);
      return QLX_ERR_SEND_FAILED;
    }
  }
  return 0;
}

uint32_t CLocalConnection::GetMaxReceiveSize() { return kMaxClientFrameSize; }

uint32_t CLocalConnection::ReceiveInternal(uint8_t* buffer, uint32_t size, uint32_t* received) {
  if (cancelRequested_.load()) {
    if (!cancelDone_.IsSet(0)) {
      pipe_.CancelIo();
      readPending_ = false;
      cancelDone_.Set(true);
    }
    if (received != nullptr) *received = 0;
    return 0;
  }
  const uint32_t state = GetState();
  if (state == kStateReconnectPending) {
    if (!ReceiveReconnect()) return kReceiveNotReadable;
  } else if (state != kStateConnected) {
    return kReceiveNotReadable;
  }
  if (buffer == nullptr || received == nullptr || size == 0 || !pipe_.IsOpen()) return kReceiveNotReadable;

  *received = 0;
  const uint32_t n = std::min(size, kReadChunk);
  uint32_t got = 0;
  const uint32_t rc = readPending_.load() ? pipe_.FinishRead(&got) : pipe_.BeginRead(buffer, n, &got);
  switch (rc) {
    case 0:
      readPending_ = false;
      *received = got;
      return 0;
    case platform::kErrorMoreData:
      // The message goes on beyond the buffer: the rest comes with the next read.
      readPending_ = false;
      *received = n;
      return 0;
    case platform::kErrorIoIncomplete:
    case platform::kErrorIoPending:
      readPending_ = true;
      return 0;
    default:
      break;
  }
  readPending_ = false;
  LibraryLog().APILog(GetLogId(), 0, u"ReadFile", 0, rc, u"CLocalConnection::ReceiveInternal", kItemHandle,
                      pipe_.HandleValue(), kItemBin, static_cast<const void*>(buffer), kItemNum, n, kItemEnd);
  return SendDisconnectEvent();
}

}  // namespace qlx
