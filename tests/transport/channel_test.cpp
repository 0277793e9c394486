// CChannel over TCP against the test peer on 127.0.0.1: one request and its reply, and every way
// the one connection of a call can fail (not opened in time, the peer closing mid-frame, an
// oversized frame, silence, a peer that stops reading). The pipe side is tested with the service
// (tests/service/local_connection_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/result_codes.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "qlx/qlx.h"
#include "support/log_capture.h"
#include "support/test_peer.h"
#include "transport/channel.h"

namespace qlx {
namespace {

using test::MakeReply;
using test::PeerAction;
using test::TestPeer;
using test::U32Bytes;
using Clock = std::chrono::steady_clock;

constexpr char16_t kLoopback[] = u"127.0.0.1";

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer_.Valid()); }
  void Open() { ASSERT_EQ(channel_.Open(kLoopback, peer_.Port()), 0u); }
  // Sends one request and reads the next frame within `waitMs`.
  uint32_t RoundTrip(const std::string& request, std::string* frame, uint32_t waitMs = 3000) {
    const uint32_t rc = channel_.WriteAll(Bytes(request), request.size());
    if (rc != 0) return rc;
    std::vector<uint8_t> bytes;
    const uint32_t read = channel_.ReadFrame(platform::TickCount() + waitMs, kMaxClientFrameSize, &bytes);
    frame->assign(bytes.begin(), bytes.end());
    return read;
  }

  TestPeer peer_;
  CChannel channel_;
};

const std::string kRequest = MakeReply(0x20000004, 0);  // any frame serves as a request

TEST_F(ChannelTest, CarriesARequestAndReadsTheReplyBehindKeepAlives) {
  const std::string reply = MakeReply(0x20000004, 0, test::UnitBytes(std::u16string(u"A\0\0", 3)));
  peer_.SetScript([&](const std::string&) {
    return PeerAction::Send(test::KeepAliveFrame() + test::KeepAliveFrame() + reply, 3);
  });
  Open();
  std::string frame;
  ASSERT_EQ(RoundTrip(kRequest, &frame), 0u);
  EXPECT_EQ(frame, reply);
  EXPECT_EQ(peer_.Requests(), std::vector<std::string>{kRequest});
}

TEST_F(ChannelTest, ALargeRequestArrivesWholeThroughShortWrites) {
  // Far more than the socket buffers take at once: the write goes out in many pieces.
  std::string request = U32Bytes(8u << 20) + std::string((8u << 20) - 4, '\x5A');
  for (size_t i = 4; i < request.size(); i += 4093) request[i] = static_cast<char>(i);
  Open();
  std::string frame;
  ASSERT_EQ(RoundTrip(request, &frame, 10000), 0u);
  ASSERT_EQ(peer_.Requests().size(), 1u);
  EXPECT_TRUE(peer_.Requests()[0] == request);
}

TEST_F(ChannelTest, TheEndOfTheConnectionEndsTheReadAtOnce) {
  // The result is the time-out code whatever ended the read; the reason beside it tells which.
  struct Case {
    const char* name;
    PeerAction action;
    const char* record;
    LinkFailure fault;
  };
  const Case cases[] = {
      {"closed before any byte", PeerAction::Close(), ",recv,0,0,CTCPConnection::ReceiveInternal", LinkFailure::kClosed},
      {"closed in the middle of a frame", PeerAction::Close(MakeReply(0x20000004, 0).substr(0, 10)),
       ",recv,0,0,CTCPConnection::ReceiveInternal", LinkFailure::kClosedMidReply},
      {"a frame over 16 MiB announced", PeerAction::Send(U32Bytes(kMaxClientFrameSize + 1) + std::string(64, '\0')),
       "TCPReceiveSizeError SpecifiedSize: 16777217, MaxSize: 16777216", LinkFailure::kNotTheService},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    CChannel channel;
    peer_.SetScript([&c](const std::string&) { return c.action; });
    ASSERT_EQ(channel.Open(kLoopback, peer_.Port()), 0u);
    ASSERT_EQ(channel.WriteAll(Bytes(kRequest), kRequest.size()), 0u);
    std::vector<uint8_t> frame;
    const auto start = Clock::now();
    EXPECT_EQ(channel.ReadFrame(platform::TickCount() + 3000, kMaxClientFrameSize, &frame), QLX_ERR_TIMEOUT);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_TRUE(log.Contains(c.record)) << (log.Records().empty() ? "" : log.Records().back());
    EXPECT_EQ(channel.Fault().kind, c.fault);
  }
}

TEST_F(ChannelTest, SilenceEndsTheReadAtTheDeadline) {
  peer_.SetScript([](const std::string&) { return PeerAction::Silence(); });
  Open();
  std::string frame;
  const auto start = Clock::now();
  EXPECT_EQ(RoundTrip(kRequest, &frame, 300), QLX_ERR_TIMEOUT);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(280));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
  EXPECT_EQ(channel_.Fault().kind, LinkFailure::kTimedOut);
}

TEST_F(ChannelTest, AWriteGivesUpWhenThePeerStopsReading) {
  test::LogCapture log;
  peer_.SetReading(false);
  Open();
  const std::string request(64u << 20, 'x');  // far more than the socket buffers of both ends
  const auto start = Clock::now();
  EXPECT_EQ(channel_.WriteAll(Bytes(request), request.size()), QLX_ERR_SEND_FAILED);
  // Once the buffers are full nothing moves: the write ends 3000 ms later.
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
  EXPECT_LT(elapsed, std::chrono::seconds(15));
  EXPECT_TRUE(log.Contains("API,:0,,send1,ffffffff,"));
}

int RefuseTheTestName(const std::u16string& host, platform::Ipv4Address*) {
  return host == u"no-such-host.invalid" ? 0 : -1;
}

TEST(ChannelOpen, FailuresLeaveNothingOpenAndNameTheCall) {
  test::LogCapture log;
  platform::SetResolveHookForTesting(RefuseTheTestName);
  CChannel unresolved;
  EXPECT_EQ(unresolved.Open(u"no-such-host.invalid", 9100), QLX_ERR_CONNECT_FAILED);
  platform::SetResolveHookForTesting(nullptr);
  EXPECT_TRUE(log.Contains("\"\"\"no-such-host.invalid\"\"\",238c"));  // host and port 9100
  EXPECT_EQ(unresolved.Fault().kind, LinkFailure::kNoSuchHost);
  EXPECT_EQ(unresolved.WriteAll(Bytes(kRequest), kRequest.size()), QLX_ERR_NOT_CONNECTED);

  // A port where nothing listens refuses at once.
  uint16_t freePort = 0;
  {
    platform::Socket probe;
    ASSERT_EQ(platform::ListenTcp(platform::kLoopback, 0, 1, &probe), platform::ErrorKind::kNone);
    freePort = platform::LocalPort(probe.Get());
  }
  CChannel refused;
  const auto start = Clock::now();
  EXPECT_EQ(refused.Open(kLoopback, freePort), QLX_ERR_CONNECT_FAILED);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_TRUE(log.Contains(",connect,ffffffff,"));
  EXPECT_EQ(refused.Fault().kind, LinkFailure::kRefused);
}

// A listener that never accepts, with its queue filled by connections of its own: a further
// connect is left unanswered by the system. Skips when the queue never fills.
class FullListener {
 public:
  FullListener() {
    platform::InitializeSockets();
    if (platform::ListenTcp(platform::kLoopback, 0, 1, &listener_)) return;
    port_ = platform::LocalPort(listener_.Get());
    for (int i = 0; i < 64 && !full_; ++i) {
      platform::Socket s;
      if (platform::OpenTcpSocket(&s) || platform::SetNonBlocking(s.Get()) ||
          platform::ConnectIpv4(s.Get(), platform::kLoopback, port_)) {
        return;
      }
      platform::Error error;
      full_ = platform::WaitConnected(s.Get(), 300, &error) == 0;
      fillers_.push_back(std::move(s));
    }
  }
  bool Full() const { return full_; }
  uint16_t Port() const { return port_; }

 private:
  platform::Socket listener_;
  std::vector<platform::Socket> fillers_;
  uint16_t port_ = 0;
  bool full_ = false;
};

TEST(ChannelOpen, AConnectThatIsNeverAnsweredEndsAtTheDeadline) {
  FullListener listener;
  if (!listener.Full()) GTEST_SKIP() << "the listener's queue did not fill on this system";
  {
    CChannel channel;
    const auto start = Clock::now();
    EXPECT_EQ(channel.Open(kLoopback, listener.Port(), 500), QLX_ERR_CONNECT_FAILED);
    EXPECT_EQ(channel.Fault().kind, LinkFailure::kTimedOut);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(450));
    EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
  }
  // Through an export the bound is the reply bound, 3000 ms.
  const std::string port = std::to_string(listener.Port());
  const std::u16string target = u"127.0.0.1:" + std::u16string(port.begin(), port.end());
  uint32_t value = 0;
  const auto start = Clock::now();
  EXPECT_EQ(QLX_GetPortConfigNumber(reinterpret_cast<const QLX_CHAR*>(target.c_str()),
                                    reinterpret_cast<const QLX_CHAR*>(u"LMVPRT001"), 4, &value),
            QLX_ERR_CONNECT_FAILED);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(6000));
}

}  // namespace
}  // namespace qlx
