// CConnection and CReceiveParser over a fake transport: frame reassembly, the send queue, and the
// disconnect and reconnect events.
#include <gtest/gtest.h>

#include <memory>

#include "support/log_capture.h"
#include "support/test_peer.h"
#include "transport/connection.h"
#include "transport/receive_parser.h"
#include "transport_fakes.h"

namespace qlx {
namespace {

using test::FakeConnection;
using test::RecordingSink;
using test::U32Bytes;

// A frame of `length` bytes: its length field, then a recognisable filler.
std::string Frame(uint32_t length, char fill) { return U32Bytes(length) + std::string(length - 4, fill); }

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first argument receives the loss and restore events, the second the packets. One
    // RecordingSink stands in for both.
    conn_.SetEventSink(&sink_, &sink_);
    conn_.SetConnectionId(7);
    ASSERT_EQ(conn_.Connect(), 0u);
  }
  FakeConnection conn_;
  RecordingSink sink_;
};

// The length field and the body are both split over many calls, so a half-read frame has to last
// from one ReceiveAsync to the next. The keep-alive between the two frames gives no packet.
TEST_F(ConnectionTest, BytesArrivingOneAtATimeYieldOnePacketPerFrame) {
  const std::string a = Frame(40, 'a'), b = Frame(5, 'b');
  for (char c : a + test::KeepAliveFrame() + b) {
    conn_.Feed(std::string(1, c));
    ASSERT_EQ(conn_.ReceiveAsync(), kReceiveDone);
  }
  EXPECT_EQ(sink_.Packets(), (std::vector<std::string>{a, b}));
}

TEST_F(ConnectionTest, FramesBackToBackInOneReadComeInOrder) {
  const std::string a = Frame(33, 'a'), b = Frame(6, 'b'), c = Frame(100, 'c');
  conn_.Feed(a + b + c);
  // One call must work through all 139 bytes (33 + 6 + 100), not stop after the first frame.
  EXPECT_EQ(conn_.ReceiveAsync(), kReceiveDone);
  EXPECT_EQ(sink_.Packets(), (std::vector<std::string>{a, b, c}));
}

TEST(CConnection, LengthsUpToFourAreOnlyTheirLengthField) {
  const std::string after = Frame(9, 'z');
  for (uint32_t length = 0; length <= 5; ++length) {
    SCOPED_TRACE(length);
    FakeConnection conn;
    RecordingSink sink;
    conn.SetEventSink(&sink, &sink);
    conn.Connect();
    // For 0 to 4 the four length bytes are the whole frame: they are consumed, no packet comes out
    // and the next frame starts right behind them. With 5 there is one body byte, the smallest
    // frame that reaches the sink.
    const std::string first = U32Bytes(length) + (length == 5 ? "x" : "");
    conn.Feed(first + after);
    EXPECT_EQ(conn.ReceiveAsync(), kReceiveDone);
    const std::vector<std::string> expected =
        length == 5 ? std::vector<std::string>{first, after} : std::vector<std::string>{after};
    EXPECT_EQ(sink.Packets(), expected);
  }
}

TEST_F(ConnectionTest, AFrameWithoutSinkIsDroppedAndTheNextOneArrives) {
  conn_.SetEventSink(&sink_, nullptr);
  // All 12 bytes have to be consumed although nobody takes the packet; otherwise the next read
  // would begin inside this frame.
  conn_.Feed(Frame(12, 'a'));
  EXPECT_EQ(conn_.ReceiveAsync(), kReceiveDone);
  conn_.SetEventSink(&sink_, &sink_);
  const std::string b = Frame(8, 'b');
  conn_.Feed(b);
  EXPECT_EQ(conn_.ReceiveAsync(), kReceiveDone);
  EXPECT_EQ(sink_.Packets(), (std::vector<std::string>{b}));
}

TEST_F(ConnectionTest, ASinkAnsweringCloseEndsTheConnection) {
  sink_.receiveAnswer = kReceiveAnswerClose;
  // Both frames are there to be read, but the answer to the first ends the receiving: the second
  // is not delivered.
  conn_.Feed(Frame(8, 'a') + Frame(8, 'b'));
  EXPECT_EQ(conn_.ReceiveAsync(), kReceiveLost);
  EXPECT_EQ(conn_.GetState(), kStateClosed);
  EXPECT_EQ(sink_.Packets().size(), 1u);
}

TEST(CConnection, AnOversizedFrameIsRefusedLoggedAndReportedAsALoss) {
  struct Case {
    uint32_t lostAnswer;
    uint32_t result;
    uint32_t state;
  };
  for (const Case& c : {Case{0, kReceiveLost, kStateDisconnected},
                        Case{kLostAnswerReconnect, kReceiveLostReconnect, kStateReconnectPending}}) {
    test::LogCapture log;
    FakeConnection conn;
    RecordingSink sink;
    sink.lostAnswer = c.lostAnswer;
    conn.SetEventSink(&sink, &sink);
    conn.Connect();
    conn.maxReceive = 64;
    // The frame is complete, 4 + 61 = 65 bytes, so the refusal comes from the announced length
    // being one over maxReceive and not from missing data.
    conn.Feed(U32Bytes(65) + std::string(61, 'x'));
    EXPECT_EQ(conn.ReceiveAsync(), c.result);
    EXPECT_EQ(conn.GetState(), c.state);
    EXPECT_GE(conn.closes.load(), 1);
    EXPECT_EQ(sink.Events(), std::vector<uint32_t>{kConnectionLost});
    EXPECT_TRUE(sink.Packets().empty());
    // The message holds a comma, so it stands quoted in the record.
    EXPECT_TRUE(log.Contains(
        "Error,:0,:0,,CConnection::ReceiveAsync,\"TCPReceiveSizeError SpecifiedSize: 65, MaxSize: 64\""));
  }
}

TEST_F(ConnectionTest, APartialFrameDoesNotSurviveALossWithReconnect) {
  sink_.lostAnswer = kLostAnswerReconnect;
  // The length field and 6 of 16 body bytes. If they outlived the loss, the first 10 bytes of the
  // fresh frame would be taken as the rest of the old one.
  conn_.Feed(Frame(20, 'o').substr(0, 10));
  EXPECT_EQ(conn_.ReceiveAsync(), kReceiveDone);
  EXPECT_EQ(conn_.SendDisconnectEvent(), kReceiveLostReconnect);
  conn_.SendReconnectEvent();
  const std::string fresh = Frame(12, 'n');
  conn_.Feed(fresh);
  EXPECT_EQ(conn_.ReceiveAsync(), kReceiveDone);
  EXPECT_EQ(sink_.Packets(), (std::vector<std::string>{fresh}));
}

TEST_F(ConnectionTest, DisconnectAndReconnectEventsSetTheStateAndLog) {
  test::LogCapture log;
  EXPECT_EQ(conn_.SendDisconnectEvent(), kReceiveLost);
  EXPECT_EQ(conn_.GetState(), kStateDisconnected);
  // A final loss does not close the transport here; the loss with reconnect does, as the count of
  // 1 below shows.
  EXPECT_EQ(conn_.closes.load(), 0);
  EXPECT_TRUE(log.Contains("Info,:0,,CConnection::SendDisconnectEvent,2"));

  sink_.lostAnswer = kLostAnswerReconnect;
  EXPECT_EQ(conn_.SendDisconnectEvent(), kReceiveLostReconnect);
  EXPECT_EQ(conn_.GetState(), kStateReconnectPending);
  EXPECT_EQ(conn_.closes.load(), 1);
  EXPECT_TRUE(log.Contains("Info,:0,,CConnection::SendDisconnectEvent,3"));

  conn_.SendReconnectEvent();
  EXPECT_EQ(conn_.GetState(), kStateConnected);
  EXPECT_EQ(sink_.Events(), (std::vector<uint32_t>{kConnectionLost, kConnectionLost, kConnectionRestored}));
  EXPECT_TRUE(log.Contains("Info,:0,,CConnection::SendReconnectEvent"));

  // Without a connection sink a loss is final.
  FakeConnection lonely;
  EXPECT_EQ(lonely.SendDisconnectEvent(), kReceiveLost);
  EXPECT_EQ(lonely.GetState(), kStateDisconnected);
}

TEST_F(ConnectionTest, AFailedQueuedSendStaysFirstInTheQueue) {
  ASSERT_EQ(conn_.Send(test::PacketOf("first"), false), 0u);
  ASSERT_EQ(conn_.Send(test::PacketOf("second"), false), 0u);
  conn_.sendResult = QLX_ERR_SEND_FAILED;
  // The failed packet is not taken off the queue, so "third" is added behind both and the order of
  // sending holds. Removing a packet before its send succeeded would lose "first".
  EXPECT_FALSE(conn_.SendQueue());
  EXPECT_EQ(conn_.QueuedCount(), 2u);
  ASSERT_EQ(conn_.Send(test::PacketOf("third"), false), 0u);
  conn_.sendResult = 0;
  EXPECT_TRUE(conn_.SendQueue());
  EXPECT_EQ(conn_.Sent(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(conn_.QueuedCount(), 0u);
  // Packets still queued when the connection goes are freed with it (the leak checker sees it).
  conn_.Send(test::PacketOf("left behind"), false);
}

TEST_F(ConnectionTest, AnImmediateSendReturnsTheTransportResultAndLeavesThePacket) {
  // An immediate send does not take over the packet: the test frees it and can send it twice.
  std::unique_ptr<CPacket> packet(test::PacketOf("now"));
  EXPECT_EQ(conn_.Send(packet.get(), true), 0u);
  conn_.sendResult = QLX_ERR_SEND_FAILED;
  EXPECT_EQ(conn_.Send(packet.get(), true), QLX_ERR_SEND_FAILED);
  EXPECT_EQ(conn_.Sent(), std::vector<std::string>{"now"});
  EXPECT_EQ(conn_.QueuedCount(), 0u);
}

TEST(CReceiveParser, HandsTheWholeFrameAndRefusesNothingBelowFive) {
  RecordingSink sink;
  CReceiveParser parser;
  parser.SetReceiveEvent(&sink);
  // A frame of 0 to 4 bytes has no body: BeginFrame accepts it and GetBuffer reports nothing left
  // to read.
  for (uint32_t small = 0; small < 5; ++small) {
    ASSERT_TRUE(parser.BeginFrame(small));
    EXPECT_EQ(parser.GetBuffer(nullptr), 0u);
  }
  ASSERT_TRUE(parser.BeginFrame(6));
  uint8_t* at = nullptr;
  // BeginFrame already accounts for the length field, so of 6 bytes 2 are still due. GetBuffer
  // gives the place for the next byte and how many are missing; OnReceived moves both on.
  ASSERT_EQ(parser.GetBuffer(&at), 2u);
  at[0] = 'h';
  EXPECT_EQ(parser.OnReceived(1), 0u);
  ASSERT_EQ(parser.GetBuffer(&at), 1u);
  at[0] = 'i';
  EXPECT_EQ(parser.OnReceived(1), 0u);
  // The packet holds the length field too, though the test wrote just the two body bytes: the
  // parser puts it in front.
  EXPECT_EQ(sink.Packets(), std::vector<std::string>{U32Bytes(6) + "hi"});
  EXPECT_EQ(parser.GetBuffer(nullptr), 0u);
  // A frame begun and abandoned is freed by the next one (and by the destructor).
  ASSERT_TRUE(parser.BeginFrame(1000));
  // The second length replaces the first, so 2000 - 4 = 1996 bytes are due.
  ASSERT_TRUE(parser.BeginFrame(2000));
  EXPECT_EQ(parser.GetBuffer(nullptr), 1996u);
}

}  // namespace
}  // namespace qlx
