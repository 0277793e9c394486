#include "transport/local_connection.h"

#include <algorithm>

#include "core/result_codes.h"
#include "log/log_wrapper.h"
#include "platform/marker.h"
#include "platform/service.h"
#include "platform/sync.h"
#include "transport/service_control.h"

namespace qlx {

namespace {

constexpr uint32_t kInvalidHandleValue = 0xFFFFFFFFu;

}  // namespace

CLocalConnection::CLocalConnection() : pipeName_(platform::LocalPipeName()) {}

void CLocalConnection::WaitForPipeInstance(uint32_t ms) {
  const uint32_t start = platform::TickCount();
  if (platform::WaitForPipe(pipeName_, ms)) return;
  // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 it gives
  // 32. If the wait fails after 5 of 100 ms, the remaining 95 are slept.
  const uint32_t spent = platform::TickCount() - start;
  if (spent < ms) platform::SleepMs(ms - spent);
}

uint32_t CLocalConnection::Connect(uint32_t timeoutMs) {
  fault_ = LinkFault();
  const platform::Error first = pipe_.Open(pipeName_);
  if (first.ok()) return 0;
  if (first == platform::ErrorKind::kAccessDenied) {
    fault_ = LinkFault{LinkFailure::kDenied, first.code()};
    LibraryLog().APILog(kNoLogId, 0, u"CreateFile", kInvalidHandleValue, first.code(), u"CLocalConnection::Connect",
                        kItemStr, pipeName_.c_str(), kItemEnd);
    return QLX_ERR_CONNECT_FAILED;
  }
  const uint32_t rc = StartServiceW();
  if (rc != 0) return rc;
  const uint32_t deadline = platform::TickCount() + timeoutMs;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0 && RemainingMs(deadline) == 0) break;
    const platform::Error error = pipe_.Open(pipeName_);
    if (error.ok()) return 0;
    LibraryLog().APILog(kNoLogId, 0, u"CreateFile", kInvalidHandleValue, error.code(), u"CLocalConnection::Connect", kItemStr,
                        pipeName_.c_str(), kItemEnd);
    fault_ = error == platform::ErrorKind::kAccessDenied ? LinkFault{LinkFailure::kDenied, error.code()}
             : error == platform::ErrorKind::kFileNotFound ? LinkFault{LinkFailure::kNoPipe, error.code()}
                                                             : LinkFault{LinkFailure::kTimedOut, error.code()};
    WaitForPipeInstance(std::min(kPipeWaitMs, RemainingMs(deadline)));
  }
  LibraryLog().ErrorLog(kNoLogId, 0, u"CLocalConnection::Connect", u"Timeout");
  return QLX_ERR_CONNECT_FAILED;
}

uint32_t CLocalConnection::StartServiceW() {
  constexpr const char16_t* kFunction = u"CLocalConnection::StartServiceW";
  platform::ServiceMarker marker;
  bool waited = false;
  for (;;) {
    platform::Error error;
    if (marker.Create(&error) == platform::ServiceMarker::Outcome::kFailed) {
      fault_ = LinkFault{LinkFailure::kOther, error.code()};
      return QLX_ERR_FAILED;
    }
    if (marker.Held()) break;
    if (!waited) {
      LibraryLog().InfoLog(kNoLogId, 0, kFunction, u"Installer Running");
      waited = true;
    }
    WaitForPipeInstance(kPipeWaitMs);
    platform::SleepMs(1);
  }
  if (waited) LibraryLog().InfoLog(kNoLogId, 0, kFunction, u"Installer Running Success");

  CServiceControl control(kServiceName);
  std::u16string failedCall;
  uint32_t state = platform::kServiceStopped;
  platform::Error rc = control.QueryState(&state, &failedCall);
  if (rc.ok()) {
    switch (state) {
      case platform::kServiceRunning:
        return 0;
      case platform::kServiceStopped:
        LibraryLog().InfoLog(kNoLogId, 0, kFunction, u"StartService");
        rc = control.Start(&failedCall);
        break;
      case platform::kServiceStartPending:
        LibraryLog().InfoLog(kNoLogId, 0, kFunction, u"Wait StartService");
        break;
      default:
        LibraryLog().ErrorLog(kNoLogId, 0, kFunction, u"State(%x)", state);
        fault_ = LinkFault{LinkFailure::kTimedOut, 0};
        return QLX_ERR_CONNECT_FAILED;
    }
  }
  if (rc.ok()) rc = control.WaitUntilRunning(&state, &failedCall);
  if (rc) {
    LibraryLog().APILog(kNoLogId, 0, failedCall.c_str(), 0, rc.code(), kFunction, kItemStr, control.ServiceName().c_str(),
                        kItemEnd);
    if (rc == platform::ErrorKind::kServiceDoesNotExist) {
      // Where the system starts the service itself, a pipe that is not there is all there is to say.
      const bool clientStarts = platform::ClientStartsService();
      fault_ = LinkFault{clientStarts ? LinkFailure::kNotInstalled : LinkFailure::kNoPipe, rc.code()};
    } else if (failedCall == u"ServiceMain") {
      fault_ = LinkFault{LinkFailure::kCannotStart, rc.code()};
    } else {
      fault_ = LinkFault{LinkFailure::kOther, rc.code()};
    }
    return QLX_ERR_CONNECT_FAILED;
  }
  marker.Close();
  if (state == platform::kServiceRunning) {
    LibraryLog().InfoLog(kNoLogId, 0, kFunction, u"StartService Success");
    return 0;
  }
  LibraryLog().ErrorLog(kNoLogId, 0, kFunction, u"Timeout(%x)", state);
  fault_ = LinkFault{LinkFailure::kTimedOut, 0};
  return QLX_ERR_CONNECT_FAILED;
}

uint32_t CLocalConnection::Write(const uint8_t* data, size_t size) {
  if (!pipe_.IsOpen()) return QLX_ERR_NOT_CONNECTED;
  const platform::Error error = pipe_.Write(data, size);
  if (error.ok()) return 0;
  LibraryLog().APILog(kNoLogId, 0, u"WriteFile", 0, error.code(), u"CLocalConnection::SendInternal", kItemHandle,
                      pipe_.HandleValue(), kItemBin, static_cast<const void*>(data), kItemNum,
                      static_cast<uint32_t>(size), kItemEnd);
  return QLX_ERR_SEND_FAILED;
}

ReadStatus CLocalConnection::Read(uint8_t* buffer, uint32_t size, uint32_t deadline, uint32_t* received) {
  *received = 0;
  if (!pipe_.IsOpen()) return ReadStatus::kClosed;
  const uint32_t n = std::min(size, kReadChunk);
  platform::Error rc;
  for (;;) {
    uint32_t got = 0;
    rc = pipe_.BeginRead(buffer, n, &got);
    while (rc == platform::ErrorKind::kPending || rc == platform::ErrorKind::kIncomplete) {
      if (!pipe_.WaitRead(RemainingMs(deadline))) {
        // A read left pending could still write into the caller's buffer after the return, so it
        // is cancelled first.
        pipe_.CancelIo();
        return ReadStatus::kTimedOut;
      }
      rc = pipe_.FinishRead(&got);
    }
    if (rc.ok() && got > 0) {
      *received = got;
      return ReadStatus::kData;
    }
    // For a message of 100000 bytes and a buffer of 65536, this read delivers 65536 bytes and the
    // next one 34464.
    if (rc == platform::ErrorKind::kMoreData) {
      // The message goes on beyond the buffer: the rest comes with the next read.
      *received = n;
      return ReadStatus::kData;
    }
    // An empty message carries nothing: read on, within the deadline.
    if (rc) break;
    // Without this test a peer sending nothing but empty messages could hold the caller past its
    // deadline.
    if (RemainingMs(deadline) == 0) return ReadStatus::kTimedOut;
  }
  LibraryLog().APILog(kNoLogId, 0, u"ReadFile", 0, rc.code(), u"CLocalConnection::ReceiveInternal", kItemHandle,
                      pipe_.HandleValue(), kItemBin, static_cast<const void*>(buffer), kItemNum, n, kItemEnd);
  // Read errors not handled above all end as kClosed; only the log entry tells them apart.
  return ReadStatus::kClosed;
}

}  // namespace qlx
