#include "transport/tcp_connection.h"

#include "core/result_codes.h"
#include "log/log_wrapper.h"
#include "platform/sync.h"
#include "transport/event.h"
#include "transport/lock_enter.h"
#include "transport/packet.h"

namespace qlx {

namespace {

uint64_t HandleValue(platform::SocketHandle socket) { return static_cast<uint64_t>(socket); }

}  // namespace

// ---- CTCPConnection -----------------------------------------------------------------------

CTCPConnection::CTCPConnection(const char16_t* host, uint16_t port)
    : host_(host != nullptr ? host : u""), port_(port) {}

CTCPConnection::~CTCPConnection() {
  CLockEnter lock(&SendLock());
  StopWake();
  platform::CloseSocket(socket_);
  socket_ = platform::kInvalidSocket;
}

void CTCPConnection::AdoptConnected(platform::SocketHandle socket) {
  {
    CLockEnter lock(&SendLock());
    socket_ = socket;
  }
  const uint32_t now = platform::TickCount();
  lastSendTick_.store(now);
  lastReceiveTick_.store(now);
  StartWake();
  SetState(kStateConnected);
}

void CTCPConnection::Attach(uintptr_t socket) {
  {
    CLockEnter lock(&SendLock());
    if (socket_ == platform::kInvalidSocket) {
      socket_ = static_cast<platform::SocketHandle>(socket);
      SetState(kStateConnected);
    }
  }
  const uint32_t now = platform::TickCount();
  lastSendTick_.store(now);
  lastReceiveTick_.store(now);
}

bool CTCPConnection::MakeNonBlocking(int* error) {
  CLockEnter lock(&SendLock());
  if (!platform::SetNonBlocking(socket_, error)) return false;
  StartWake();
  return true;
}

void CTCPConnection::Close() {
  CLockEnter lock(&SendLock());
  StopWake();
  if (socket_ != platform::kInvalidSocket) {
    platform::CloseSocket(socket_);
    socket_ = platform::kInvalidSocket;
  }
  SetState(kStateClosed);
  CConnection::Close();
}

void CTCPConnection::SetWakeEvent(CEvent* event) {
  CLockEnter lock(&SendLock());
  StopWake();
  wakeEvent_ = event;
  if (GetState() == kStateConnected) StartWake();
}

void CTCPConnection::StartWake() {
  CLockEnter lock(&SendLock());
  if (wakeAttached_ || wakeEvent_ == nullptr || socket_ == platform::kInvalidSocket) return;
  // Without the wake the receive thread still polls every 10 ms; nothing else depends on it.
  int error = 0;
  wakeAttached_ = platform::WakeOnReadable(socket_, wakeEvent_->Native(), &error);
}

void CTCPConnection::StopWake() {
  CLockEnter lock(&SendLock());
  if (!wakeAttached_) return;
  platform::StopWakeOnReadable(socket_, wakeEvent_->Native());
  wakeAttached_ = false;
}

void CTCPConnection::CancelReceive() {}

bool CTCPConnection::SendRange(const uint8_t* data, uint32_t size, int* error) {
  uint32_t sent = 0;
  uint32_t stalledSince = 0;
  uint32_t stalledWaits = 0;
  while (sent < size) {
    int e = 0;
    const int64_t n = platform::SendSome(socket_, data + sent, size - sent, &e);
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
      stalledWaits = 0;
      continue;
    }
    if (n < 0 && platform::IsWouldBlock(e)) {
      const uint32_t now = platform::TickCount();
      if (stalledWaits == 0) stalledSince = now;
      if (now - stalledSince >= kSendStallLimitMs || stalledWaits >= kSendStallLimitMs / kSendStallWaitMs) {
        *error = e;
        return false;
      }
      ++stalledWaits;
      int ignored = 0;
      platform::WaitWritable(socket_, kSendStallWaitMs, &ignored);
      continue;
    }
    *error = n < 0 ? e : 0;
    return false;
  }
  return true;
}

uint32_t CTCPConnection::SendInternal(CPacket* packet, bool immediate) {
  if (packet == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  if (socket_ == platform::kInvalidSocket) return QLX_ERR_NOT_CONNECTED;
  if (GetState() != kStateConnected) return QLX_ERR_SEND_FAILED;
  if (!immediate) {
    int error = 0;
    if (platform::WaitWritable(socket_, 0, &error) != 1) return QLX_ERR_SEND_FAILED;
  }
  const struct {
    const uint8_t* data;
    uint32_t size;
    const char16_t* call;
  } ranges[2] = {{packet->First(), packet->FirstSize(), u"send1"}, {packet->Second(), packet->SecondSize(), u"send2"}};
  for (const auto& range : ranges) {
    if (range.data == nullptr) return 0;
    int error = 0;
    if (!SendRange(range.data, range.size, &error)) {
      LibraryLog().APILog(GetLogId(), 0, range.call, 0xFFFFFFFFu, static_cast<uint32_t>(error),
                          u"CTCPConnection::SendInternal", kItemHandle, HandleValue(socket_), kItemBin,
                          static_cast<const void*>(range.data), kItemNum, range.size, kItemEnd);
      return QLX_ERR_SEND_FAILED;
    }
    lastSendTick_.store(platform::TickCount());
  }
  return 0;
}

uint32_t CTCPConnection::ReceiveInternal(uint8_t* buffer, uint32_t size, uint32_t* received) {
  if (GetState() == kStateReconnectPending) {
    if (Connect() != 0) return kReceiveNotReadable;
    SendReconnectEvent();
  }
  if (GetState() != kStateConnected || buffer == nullptr || received == nullptr || size == 0 ||
      socket_ == platform::kInvalidSocket) {
    return kReceiveNotReadable;
  }
  *received = 0;
  int error = 0;
  const int readable = platform::WaitReadable(socket_, 0, &error);
  if (readable < 0) {
    LibraryLog().APILog(GetLogId(), 0, u"select", 0xFFFFFFFFu, static_cast<uint32_t>(error),
                        u"CTCPConnection::ReceiveInternal", kItemEnd);
  } else if (readable > 0) {
    const uint32_t want = size < kReceiveChunk ? size : kReceiveChunk;
    error = 0;
    const int64_t n = platform::ReceiveSome(socket_, buffer, want, &error);
    if (n <= 0) {
      LibraryLog().APILog(GetLogId(), 0, u"recv", static_cast<uint32_t>(n), static_cast<uint32_t>(error),
                          u"CTCPConnection::ReceiveInternal", kItemHandle, HandleValue(socket_), kItemBin,
                          static_cast<const void*>(buffer), kItemNum, want, kItemEnd);
      // A lost socket stays readable until it is closed; it must not keep waking the receive thread.
      StopWake();
      return SendDisconnectEvent();
    }
    *received = static_cast<uint32_t>(n);
    lastReceiveTick_.store(platform::TickCount());
  }

  const uint32_t now = platform::TickCount();
  if (now - lastSendTick_.load() >= kKeepAliveIntervalMs) {
    uint8_t frame[4];
    WriteU32LE(frame, kKeepAliveFrameLength);
    CPacket keepAlive(frame, sizeof frame, nullptr, 0, false);
    CLockEnter lock(&SendLock());
    SendInternal(&keepAlive, true);
  }
  if (now - lastReceiveTick_.load() >= kSilenceTimeoutMs) {
    LibraryLog().ErrorLog(GetLogId(), 0, u"CTCPConnection::ReceiveInternal", u"Timeout");
    StopWake();
    return SendDisconnectEvent();
  }
  return 0;
}

bool CTCPConnection::Reconnect() {
  if (Connect() != 0) return false;
  SendReconnectEvent();
  return true;
}

// ---- CRemoteConnection --------------------------------------------------------------------

CRemoteConnection::CRemoteConnection(const char16_t* host, uint16_t port)
    : CTCPConnection(host, port), maxReceiveSize_(kMaxClientFrameSize) {}

CRemoteConnection::~CRemoteConnection() = default;

uint32_t CRemoteConnection::Connect() {
  if (Host().empty()) return QLX_ERR_FAILED;
  if (Socket() != platform::kInvalidSocket) Close();
  int error = 0;
  platform::InitializeSockets(&error);

  error = 0;
  const platform::SocketHandle s = platform::OpenTcpSocket(&error);
  if (s == platform::kInvalidSocket) {
    LibraryLog().APILog(GetLogId(), 0, u"socket", 0xFFFFFFFFu, static_cast<uint32_t>(error),
                        u"CRemoteConnection::Connect", kItemEnd);
    return QLX_ERR_FAILED;
  }

  platform::Ipv4Address address{};
  error = 0;
  const bool opened = platform::ResolveIpv4(Host(), &address, &error) &&
                      platform::ConnectIpv4(s, address, Port(), &error) && platform::SetNoDelay(s, &error);
  if (!opened) {
    LibraryLog().APILog(GetLogId(), 0, u"connect", 0xFFFFFFFFu, static_cast<uint32_t>(error),
                        u"CRemoteConnection::Connect", kItemHandle, HandleValue(s), kItemStr, Host().c_str(), kItemNum,
                        static_cast<uint32_t>(Port()), kItemEnd);
    platform::CloseSocket(s);
    return QLX_ERR_CONNECT_FAILED;
  }
  error = 0;
  if (!platform::SetNonBlocking(s, &error)) {
    LibraryLog().APILog(GetLogId(), 0, u"SetNonBlocking", 0xFFFFFFFFu, static_cast<uint32_t>(error),
                        u"CRemoteConnection::Connect", kItemHandle, HandleValue(s), kItemEnd);
    platform::CloseSocket(s);
    return QLX_ERR_CONNECT_FAILED;
  }
  AdoptConnected(s);
  return 0;
}

void CRemoteConnection::Attach(uintptr_t socket) {
  CTCPConnection::Attach(socket);
  int error = 0;
  if (!MakeNonBlocking(&error)) {
    LibraryLog().APILog(GetLogId(), 0, u"SetNonBlocking", 0xFFFFFFFFu, static_cast<uint32_t>(error),
                        u"CRemoteConnection::Attach", kItemHandle, HandleValue(Socket()), kItemEnd);
    Close();
  }
  SetState(kStateConnected);
}

uint32_t CRemoteConnection::GetMaxReceiveSize() { return maxReceiveSize_; }

}  // namespace qlx
