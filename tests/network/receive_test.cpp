// CReceive: matching a reply to the pending command, connection events, and the guard that keeps
// late callbacks away from the events of an ended wait.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/result_codes.h"
#include "network/receive.h"
#include "support/test_peer.h"
#include "transport/event.h"
#include "transport/packet.h"

namespace qlx {
namespace {

CPacket* Packet(const std::string& bytes) {
  uint8_t* data = CPacket::AllocateBytes(bytes.size());
  std::memcpy(data, bytes.data(), bytes.size());
  return new CPacket(data, static_cast<uint32_t>(bytes.size()), nullptr, 0, true);
}

class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override { receiver_.BeginWait(&reply_, &connection_, 0x20000007); }
  CEvent reply_{true, false};
  CEvent connection_{true, false};
  CReceive receiver_;
};

TEST_F(ReceiveTest, TheAwaitedCommandIsStoredAndSignalled) {
  const std::string bytes = test::MakeReply(0x20000007, 0, test::U32Bytes(5));
  EXPECT_EQ(receiver_.OnReceive(3, Packet(bytes)), 0u);
  EXPECT_TRUE(reply_.Wait(0));
  EXPECT_FALSE(connection_.Wait(0));
  std::unique_ptr<CPacket> taken(receiver_.TakeReply());
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(taken->First()), taken->FirstSize()), bytes);
  EXPECT_EQ(receiver_.TakeReply(), nullptr);
}

TEST_F(ReceiveTest, AnyOtherMessageIsDestroyedWithoutASignal) {
  for (const std::string& bytes : {test::MakeReply(0x20000008, 0), test::MakeReply(0x20000007, 0).substr(0, 19),
                                   std::string()}) {
    EXPECT_EQ(receiver_.OnReceive(3, bytes.empty() ? nullptr : Packet(bytes)), QLX_ERR_FAILED);
  }
  EXPECT_FALSE(reply_.Wait(0));
  EXPECT_FALSE(connection_.Wait(0));
  EXPECT_EQ(receiver_.TakeReply(), nullptr);
}

TEST_F(ReceiveTest, EveryConnectionEventEndsTheWait) {
  for (uint32_t event : {kConnectionLost, kConnectionRestored}) {
    connection_.Reset();
    EXPECT_EQ(receiver_.OnConnectionEvent(3, event), 0u);
    EXPECT_TRUE(connection_.Wait(0));
  }
  EXPECT_FALSE(reply_.Wait(0));
}

TEST_F(ReceiveTest, ASecondMatchingReplyReplacesTheFirst) {
  EXPECT_EQ(receiver_.OnReceive(3, Packet(test::MakeReply(0x20000007, 1))), 0u);
  EXPECT_EQ(receiver_.OnReceive(3, Packet(test::MakeReply(0x20000007, 2))), 0u);
  std::unique_ptr<CPacket> taken(receiver_.TakeReply());
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(ReadU32LE(taken->First() + 24), 2u);
  // A reply that arrives while the first one is being read does not touch it.
  EXPECT_EQ(receiver_.OnReceive(3, Packet(test::MakeReply(0x20000007, 3))), 0u);
  EXPECT_EQ(ReadU32LE(taken->First() + 24), 2u);
  // ... and the receiver's destructor frees the late one.
}

TEST(CReceive, LateCallbacksLeaveTheEventsOfAnEndedWaitAlone) {
  CReceive receiver;
  auto reply = std::make_unique<CEvent>(true, false);
  auto connection = std::make_unique<CEvent>(true, false);
  receiver.BeginWait(reply.get(), connection.get(), 0x20000004);
  receiver.EndWait();
  reply.reset();
  connection.reset();
  // The address sanitizer reports any use of the destroyed events here.
  EXPECT_EQ(receiver.OnReceive(1, Packet(test::MakeReply(0x20000004, 0))), 0u);
  EXPECT_EQ(receiver.OnConnectionEvent(1, kConnectionLost), 0u);
  IConnectionEvent* asConnectionSink = &receiver;
  EXPECT_EQ(asConnectionSink->OnConnectionEvent(1, kConnectionRestored), 0u);
}

TEST(CReceive, DestroyingTheReceiverThroughEitherBaseFreesAStoredReply) {
  IConnectionEvent* viaConnection = new CReceive();
  static_cast<CReceive*>(viaConnection)->OnReceive(1, Packet(test::MakeReply(0, 0)));
  delete viaConnection;  // the leak checker sees a reply left behind
  IReceiveEvent* viaReceive = new CReceive();
  viaReceive->OnReceive(1, Packet(test::MakeReply(0, 0)));
  delete viaReceive;
}

}  // namespace
}  // namespace qlx
