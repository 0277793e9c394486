#include "transport/tcp_connection.h"

#include <algorithm>
#include <utility>

#include "core/ip_text.h"
#include "core/result_codes.h"
#include "log/log_wrapper.h"
#include "platform/sync.h"

namespace qlx {

namespace {

uint64_t HandleValue(platform::SocketHandle socket) { return static_cast<uint64_t>(socket); }

}  // namespace

uint32_t RemainingMs(uint32_t deadline) {
  // The signed difference stays right when the tick counter wraps: at tick 0xFFFFFFF0 a deadline
  // of 0x10 leaves 0x20, or 32 ms. A deadline 2^31 ms or more ahead would count as passed.
  const int32_t left = static_cast<int32_t>(deadline - platform::TickCount());
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

CRemoteConnection::CRemoteConnection(std::u16string host, uint16_t port) : host_(std::move(host)), port_(port) {}

uint32_t CRemoteConnection::Connect(uint32_t deadline) {
  constexpr const char16_t* kFunction = u"CRemoteConnection::Connect";
  if (host_.empty()) return QLX_ERR_FAILED;
  socket_.Reset();
  platform::InitializeSockets();

  // A host with ':' is a numeric IPv6 address (a name never holds one); anything else is a name
  // or a dotted IPv4 address.
  const bool ipv6 = host_.find(u':') != std::u16string::npos;
  platform::Ipv4Address address{};
  platform::Ipv6Address address6{};
  if (ipv6 && !ParseIpv6Text(host_, address6.bytes)) return QLX_ERR_INVALID_ARGUMENT;
  platform::Socket s;
  platform::Error error = ipv6 ? platform::OpenTcp6Socket(&s) : platform::OpenTcpSocket(&s);
  if (error) {
    LibraryLog().APILog(kNoLogId, 0, u"socket", 0xFFFFFFFFu, error.code(), kFunction, kItemEnd);
    return ipv6 ? QLX_ERR_CONNECT_FAILED : QLX_ERR_FAILED;
  }
  if ((error = platform::SetNonBlocking(s.Get()))) {
    LibraryLog().APILog(kNoLogId, 0, u"SetNonBlocking", 0xFFFFFFFFu, error.code(), kFunction, kItemHandle,
                        HandleValue(s.Get()), kItemEnd);
    return QLX_ERR_CONNECT_FAILED;
  }
  fault_ = LinkFault();
  if (!ipv6) error = platform::ResolveIpv4(host_, &address);
  if (error) fault_ = LinkFault{LinkFailure::kNoSuchHost, error.code()};
  bool opened = !error && !(error = ipv6 ? platform::ConnectIpv6(s.Get(), address6, port_)
                                         : platform::ConnectIpv4(s.Get(), address, port_));
  if (opened) {
    const int outcome = platform::WaitConnected(s.Get(), RemainingMs(deadline), &error);
    if (outcome == 0) {
      error = platform::TimedOutError();
      fault_ = LinkFault{LinkFailure::kTimedOut, error.code()};
    }
    opened = outcome == 1 && !(error = platform::SetNoDelay(s.Get()));
  }
  if (!opened && fault_.kind == LinkFailure::kNone) {
    fault_ = LinkFault{platform::IsConnectionRefused(error) ? LinkFailure::kRefused : LinkFailure::kOther,
                       error.code()};
  }
  if (!opened) {
    LibraryLog().APILog(kNoLogId, 0, u"connect", 0xFFFFFFFFu, error.code(), kFunction, kItemHandle,
                        HandleValue(s.Get()), kItemStr, host_.c_str(), kItemNum, static_cast<uint32_t>(port_), kItemEnd);
    return QLX_ERR_CONNECT_FAILED;
  }
  socket_ = std::move(s);
  return 0;
}

uint32_t CRemoteConnection::Write(const uint8_t* data, size_t size) {
  if (!socket_.Valid()) return QLX_ERR_NOT_CONNECTED;
  size_t sent = 0;
  uint32_t progressTick = platform::TickCount();
  platform::Error error;
  while (sent < size) {
    const int64_t n = platform::SendSome(socket_.Get(), data + sent, size - sent, &error);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      progressTick = platform::TickCount();
      continue;
    }
    if (n < 0 && platform::IsWouldBlock(error)) {
      // The peer has not taken the earlier bytes yet: wait for room, within the stall limit.
      const uint32_t stalled = platform::TickCount() - progressTick;
      if (stalled < kSendStallLimitMs &&
          platform::WaitWritable(socket_.Get(), kSendStallLimitMs - stalled, &error) >= 0) {
        continue;
      }
    } else if (n == 0) {
      error = platform::Error();
    }
    LibraryLog().APILog(kNoLogId, 0, u"send1", 0xFFFFFFFFu, error.code(),
                        u"CTCPConnection::SendInternal", kItemHandle, HandleValue(socket_.Get()), kItemBin,
                        static_cast<const void*>(data), kItemNum, static_cast<uint32_t>(size), kItemEnd);
    return QLX_ERR_SEND_FAILED;
  }
  return 0;
}

ReadStatus CRemoteConnection::Read(uint8_t* buffer, uint32_t size, uint32_t deadline, uint32_t* received) {
  *received = 0;
  if (!socket_.Valid()) return ReadStatus::kClosed;
  const uint32_t want = std::min(size, kReceiveChunk);
  platform::Error error;
  int64_t n = -1;
  const char16_t* call = u"recv";
  for (;;) {
    // The wait comes first: the reply is rarely there before it.
    const int ready = platform::WaitReadable(socket_.Get(), RemainingMs(deadline), &error);
    if (ready == 0) return ReadStatus::kTimedOut;
    if (ready < 0) {
      call = u"select";
      break;
    }
    n = platform::ReceiveSome(socket_.Get(), buffer, want, &error);
    if (n > 0) {
      *received = static_cast<uint32_t>(n);
      return ReadStatus::kData;
    }
    if (n == 0 || !platform::IsWouldBlock(error)) break;
  }
  LibraryLog().APILog(kNoLogId, 0, call, static_cast<uint32_t>(n), n < 0 ? error.code() : 0,
                      u"CTCPConnection::ReceiveInternal", kItemHandle, HandleValue(socket_.Get()), kItemBin,
                      static_cast<const void*>(buffer), kItemNum, want, kItemEnd);
  return ReadStatus::kClosed;
}

}  // namespace qlx
