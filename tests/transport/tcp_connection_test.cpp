// CRemoteConnection against the test peer on 127.0.0.1, driven by hand on the test thread in place
// of the manager's receive thread. Timing goes through the tick-source seam.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "support/log_capture.h"
#include "support/test_peer.h"
#include "tcp_fixture.h"
#include "transport/event.h"
#include "transport/packet.h"
#include "transport/tcp_connection.h"
#include "transport_fakes.h"

namespace qlx {
namespace {

using test::FakeClock;
using test::PumpUntil;
using test::RecordingSink;
using test::TestPeer;

constexpr char16_t kLoopback[] = u"127.0.0.1";

class TcpConnectionTest : public ::testing::Test {
 protected:
  // Nothing is connected here, so a test can still install its log capture, clock or wake event
  // before it calls Connect.
  void SetUp() override {
    ASSERT_TRUE(peer_.Valid());
    conn_ = std::make_unique<CRemoteConnection>(kLoopback, peer_.Port());
    conn_->SetEventSink(&sink_, &sink_);
    conn_->SetConnectionId(1);
  }
  // A failed ASSERT leaves only this helper, not the test that called it, so the test's own checks
  // still run afterwards.
  void Connect() {
    ASSERT_EQ(conn_->Connect(), 0u);
    ASSERT_EQ(conn_->GetState(), kStateConnected);
  }

  // The connection holds plain pointers to the sink. Members are destroyed in reverse order, so
  // with conn_ declared last it goes first, while the sink and the peer are still alive.
  TestPeer peer_;
  RecordingSink sink_;
  std::unique_ptr<CRemoteConnection> conn_;
};

// Answers 0 for the one test host and -1 for any other name. The address parameter is unnamed and
// stays unwritten, so the lookup yields no address to connect to.
int RefuseTheTestName(const std::u16string& host, platform::Ipv4Address*) {
  return host == u"no-such-host.invalid" ? 0 : -1;
}

TEST_F(TcpConnectionTest, ConnectsAndReceivesAFrame) {
  Connect();
  // The explicit length 3 keeps both zero units; built from the bare literal, the string would end
  // after the A.
  const std::string frame = test::MakeReply(0x20000004, 0, test::UnitBytes(std::u16string(u"A\0\0", 3)));
  ASSERT_TRUE(peer_.WaitForFrames(0, 1000));
  // TCP can complete a connect before the peer has accepted it, so the send is retried for about a
  // second (200 times 5 ms).
  for (int i = 0; i < 200 && !peer_.SendRaw(frame); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A pass that finds no bytes must also answer kReceiveDone; the loop ends when the sink has a
  // packet or after 500 passes.
  for (int i = 0; i < 500 && sink_.Packets().empty(); ++i) {
    ASSERT_EQ(conn_->ReceiveAsync(), kReceiveDone);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(sink_.Packets(), std::vector<std::string>{frame});
  EXPECT_EQ(conn_->GetMaxReceiveSize(), kMaxClientFrameSize);
}

// Three ways to fail before a connection exists: a name that does not resolve, a port without a
// listener and an empty host. The first two give the connect error and one connect log line each,
// the third a different error and no such line, hence the final count of 2.
TEST_F(TcpConnectionTest, OpeningFailuresCloseTheSocketAndLogTheCall) {
  test::LogCapture log;
  platform::SetResolveHookForTesting(RefuseTheTestName);
  CRemoteConnection unresolved(u"no-such-host.invalid", 9100);
  EXPECT_EQ(unresolved.Connect(), QLX_ERR_CONNECT_FAILED);
  platform::SetResolveHookForTesting(nullptr);
  EXPECT_EQ(unresolved.Socket(), platform::kInvalidSocket);
  EXPECT_EQ(unresolved.GetState(), kStateClosed);
  EXPECT_EQ(log.Count("API,:0,,connect,ffffffff,"), 1u);
  // The port is logged in hexadecimal: 0x238c = 8192 + 768 + 128 + 12 = 9100.
  EXPECT_TRUE(log.Contains("\"\"\"no-such-host.invalid\"\"\",238c"));  // host and port 9100

  // The port comes from a peer that goes out of scope before the connect, so the number is a real
  // one but its listener is gone.
  uint16_t closedPort;
  {
    TestPeer gone;
    closedPort = gone.Port();
  }
  CRemoteConnection refused(kLoopback, closedPort);
  EXPECT_EQ(refused.Connect(), QLX_ERR_CONNECT_FAILED);
  EXPECT_EQ(refused.Socket(), platform::kInvalidSocket);

  CRemoteConnection noHost(u"", 9100);
  EXPECT_EQ(noHost.Connect(), QLX_ERR_FAILED);
  EXPECT_EQ(log.Count("API,:0,,socket"), 0u);
  EXPECT_EQ(log.Count("API,:0,,connect,"), 2u);
}

// The clock is created before Connect, so the times the connection notes are already fake ones.
// The real 50 ms waits only give an unwanted frame time to arrive.
TEST_F(TcpConnectionTest, KeepAliveGoesOutAfterFiveSecondsWithoutASend) {
  FakeClock clock;
  Connect();
  clock.Advance(4999);
  EXPECT_EQ(conn_->ReceiveAsync(), kReceiveDone);
  EXPECT_FALSE(peer_.WaitForFrames(1, 50));
  clock.Advance(1);
  EXPECT_EQ(conn_->ReceiveAsync(), kReceiveDone);
  ASSERT_TRUE(peer_.WaitForFrames(1, 2000));
  EXPECT_EQ(peer_.Frames()[0], test::KeepAliveFrame());
  // The keep-alive counts as a send: the next one is due 5000 ms later.
  clock.Advance(4000);
  // This is 9000 ms after the connect but only 4000 ms after the keep-alive. Measured from the
  // connect, a second frame would go out here.
  EXPECT_EQ(conn_->ReceiveAsync(), kReceiveDone);
  EXPECT_FALSE(peer_.WaitForFrames(2, 50));
  clock.Advance(1000);
  EXPECT_EQ(conn_->ReceiveAsync(), kReceiveDone);
  EXPECT_TRUE(peer_.WaitForFrames(2, 2000));
}

// The fake clock starts at 0x7FFFF000, so these 30000 ms carry it past 0x80000000; the elapsed
// time must come out right across that point too.
TEST_F(TcpConnectionTest, ThirtySecondsOfSilenceAreALoss) {
  test::LogCapture log;
  FakeClock clock;
  Connect();
  clock.Advance(29999);
  EXPECT_EQ(conn_->ReceiveAsync(), kReceiveDone);
  EXPECT_TRUE(sink_.Events().empty());
  clock.Advance(1);
  EXPECT_EQ(conn_->ReceiveAsync(), kReceiveLost);
  EXPECT_EQ(conn_->GetState(), kStateDisconnected);
  EXPECT_EQ(sink_.Events(), std::vector<uint32_t>{kConnectionLost});
  EXPECT_TRUE(log.Contains("Error,:0,:0,,CTCPConnection::ReceiveInternal,Timeout"));
}

TEST_F(TcpConnectionTest, APeerThatClosesIsALossAtTheNextPoll) {
  test::LogCapture log;
  Connect();
  ASSERT_TRUE(peer_.WaitForFrames(0, 1000));
  // CloseCurrent needs an accepted connection to close, and the accept may lag behind Connect.
  for (int i = 0; i < 200 && peer_.Connections() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  peer_.CloseCurrent();
  EXPECT_EQ(PumpUntil(*conn_, kReceiveLost, 3000), kReceiveLost);
  EXPECT_EQ(sink_.Events(), std::vector<uint32_t>{kConnectionLost});
  EXPECT_TRUE(log.Contains("API,:0,,recv,0,0,CTCPConnection::ReceiveInternal"));
}

// Only seven bytes are sent, the length field and "abc", so the refusal must come from the
// announced length alone, without waiting for the body.
TEST_F(TcpConnectionTest, ALengthAboveSixteenMebibytesIsRefused) {
  test::LogCapture log;
  Connect();
  for (int i = 0; i < 200 && !peer_.SendRaw(test::U32Bytes(kMaxClientFrameSize + 1) + "abc"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(PumpUntil(*conn_, kReceiveLost, 3000), kReceiveLost);
  EXPECT_EQ(conn_->Socket(), platform::kInvalidSocket);
  EXPECT_TRUE(log.Contains("TCPReceiveSizeError SpecifiedSize: 16777217, MaxSize: 16777216"));
  EXPECT_TRUE(sink_.Packets().empty());
}

// The sink's answer to the loss event decides between a plain loss and a reconnect. The pass that
// sees the loss only marks the reconnect as pending; the following ReceiveAsync opens the new
// socket and reports the restored connection.
TEST_F(TcpConnectionTest, ALossWithReconnectRequestReconnectsOnTheNextPass) {
  test::LogCapture log;
  sink_.lostAnswer = kLostAnswerReconnect;
  Connect();
  for (int i = 0; i < 200 && peer_.Connections() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  peer_.CloseCurrent();
  ASSERT_EQ(PumpUntil(*conn_, kReceiveLostReconnect, 3000), kReceiveLostReconnect);
  EXPECT_EQ(conn_->GetState(), kStateReconnectPending);
  EXPECT_EQ(conn_->ReceiveAsync(), kReceiveDone);
  EXPECT_EQ(conn_->GetState(), kStateConnected);
  EXPECT_EQ(sink_.Events(), (std::vector<uint32_t>{kConnectionLost, kConnectionRestored}));
  EXPECT_TRUE(log.Contains("Info,:0,,CConnection::SendReconnectEvent"));
  for (int i = 0; i < 400 && peer_.Connections() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(peer_.Connections(), 2);
}

// Fills the socket's buffers while the peer reads nothing.
void FillSocket(platform::SocketHandle socket) {
  const std::string junk(65536, '\xFF');
  int idle = 0;
  // Three refusals in a row, 20 ms apart, count as full; any bytes accepted in between set the
  // count back to 0.
  while (idle < 3) {
    int error = 0;
    const int64_t n = platform::SendSome(socket, junk.data(), junk.size(), &error);
    if (n > 0) {
      idle = 0;
      continue;
    }
    ASSERT_TRUE(platform::IsWouldBlock(error)) << error;
    // The loopback may still be moving bytes into the receiver's buffer: look again shortly.
    ++idle;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(TcpConnectionTest, AQueuedPacketWaitsWhileTheSocketIsFull) {
  peer_.SetReading(false);
  Connect();
  FillSocket(conn_->Socket());
  // No owner is kept here for the queued packet, whereas the immediate send in the next test
  // leaves its packet with a unique_ptr.
  ASSERT_EQ(conn_->Send(test::PacketOf(test::MakeReply(1, 0)), false), 0u);
  EXPECT_FALSE(conn_->SendQueue());
  EXPECT_EQ(conn_->QueuedCount(), 1u);
  EXPECT_EQ(conn_->GetState(), kStateConnected);
}

TEST_F(TcpConnectionTest, AnImmediateSendGivesUpWhenTheSocketStaysFull) {
  test::LogCapture log;
  peer_.SetReading(false);
  Connect();
  FillSocket(conn_->Socket());
  // Every reading of the clock moves it by a second: the 3000 ms bound is reached at once.
  FakeClock clock(1000);
  // More than the largest socket buffers of both ends together.
  std::unique_ptr<CPacket> packet(test::PacketOf(std::string(16u << 20, 'x')));
  // Measured with the real clock, because FakeClock moves only the platform ticks: giving up must
  // follow those ticks and not take three real seconds.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(conn_->Send(packet.get(), true), QLX_ERR_SEND_FAILED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(conn_->GetState(), kStateConnected);
  EXPECT_TRUE(log.Contains("API,:0,,send1,ffffffff,"));
}

TEST_F(TcpConnectionTest, ReadinessWakesTheEventAndCloseStopsIt) {
  CEvent wake(false, false);
  conn_->SetWakeEvent(&wake);
  Connect();
  CEvent* events[1] = {&wake};
  // An open connection without incoming data must not signal the event.
  EXPECT_EQ(WaitForAnyEvent(events, 1, 30), platform::kWaitTimeout);
  for (int i = 0; i < 200 && !peer_.SendRaw(test::MakeReply(1, 0)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForAnyEvent(events, 1, 5000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(PumpUntil(*conn_, kReceiveDone, 100), kReceiveDone);
  EXPECT_EQ(sink_.Packets().size(), 1u);
  // Windows may leave a wake from the reads just made; only new ones matter.
  wake.Reset();
  // After Close, bytes from the peer must no longer reach the event. The result of SendRaw is
  // ignored, since sending to a closed connection may fail.
  conn_->Close();
  peer_.SendRaw(test::MakeReply(2, 0));
  EXPECT_EQ(WaitForAnyEvent(events, 1, 30), platform::kWaitTimeout);
}

}  // namespace
}  // namespace qlx
