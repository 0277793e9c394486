// CConnectionManager with its three threads, over fake connections and the test peer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "log/log_wrapper.h"
#include "support/log_capture.h"
#include "support/test_peer.h"
#include "tcp_fixture.h"
#include "transport/connection_manager.h"
#include "transport/packet.h"
#include "transport_fakes.h"

namespace qlx {
namespace {

using test::FakeConnection;
using test::RecordingSink;

// Worker threads act at no fixed moment, so the tests poll for their effects. The condition is
// tried before the clock is read, so it runs at least once even with a timeout of 0.
template <typename Condition>
bool Eventually(Condition condition, uint32_t timeoutMs = 3000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(manager_.Initialize(), 0u); }

  // A fake connection taken into the list; owned by the manager from then on.
  FakeConnection* Add(uint32_t* id) {
    auto* c = new FakeConnection(&deleted_);
    c->Connect();
    EXPECT_EQ(manager_.AddConnection(c, id, kNoLogId), 0u);
    return c;
  }

  // Atomic because the manager's threads delete connections while the test reads the count.
  // Declared before manager_, so it is destroyed after it and still exists when the manager lets
  // go of its remaining fakes.
  std::atomic<int> deleted_{0};
  CConnectionManager manager_;
};

TEST(ConnectionManager, InitializeTwiceStartsOneSetOfThreads) {
  test::LogCapture log;
  CConnectionManager manager;
  ASSERT_EQ(manager.Initialize(), 0u);
  ASSERT_EQ(manager.Initialize(), 0u);
  ASSERT_TRUE(log.WaitFor("CConnectionManager::RecieveThread,Start", 2000));
  EXPECT_EQ(manager.Terminate(), 0u);
  // The counts are read once Terminate has returned, so both End records must be in by then. A
  // second set of threads would give 2.
  EXPECT_EQ(log.Count("Thread,:0,,CConnectionManager::SendThread,Start"), 1u);
  EXPECT_EQ(log.Count("Thread,:0,,CConnectionManager::RecieveThread,Start"), 1u);
  EXPECT_EQ(log.Count("Thread,:0,,CConnectionManager::SendThread,End"), 1u);
  EXPECT_EQ(log.Count("Thread,:0,,CConnectionManager::RecieveThread,End"), 1u);
  // A second Terminate (the destructor's) finds nothing to do.
  EXPECT_EQ(manager.Terminate(), 0u);
}

TEST_F(ManagerTest, IdentifiersStartAtOneWrapAndSkipThoseInUse) {
  uint32_t first = 0, second = 0;
  Add(&first);
  Add(&second);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);

  // A failed Connect uses up its identifier too.
  uint16_t closedPort;
  {
    // The peer goes away at the end of this block, which leaves a port where nothing listens.
    test::TestPeer gone;
    closedPort = gone.Port();
  }
  RecordingSink sink;
  // A recognisable value, to show that a failed Connect leaves the caller's identifier untouched.
  uint32_t failed = 0xAAAA;
  EXPECT_EQ(manager_.Connect(u"127.0.0.1", closedPort, &sink, &sink, &failed, kNoLogId), QLX_ERR_CONNECT_FAILED);
  EXPECT_EQ(failed, 0xAAAAu);
  uint32_t third = 0;
  Add(&third);
  EXPECT_EQ(third, 4u);

  // From 0xFFFFFFFE the next identifier is 0xFFFFFFFF, then the counter wraps. 3 is free because
  // the failed Connect that used it left no connection in the list.
  manager_.SetLastConnectionIdForTesting(0xFFFFFFFEu);
  EXPECT_EQ(manager_.NewConnectionId(), 0xFFFFFFFFu);
  EXPECT_EQ(manager_.NewConnectionId(), 3u);  // 0 never, 1 and 2 in use
  EXPECT_EQ(manager_.NewConnectionId(), 5u);  // 4 in use
}

TEST_F(ManagerTest, MissingArgumentsAndUnknownIdentifiersAreRefused) {
  RecordingSink sink;
  EXPECT_EQ(manager_.Connect(u"127.0.0.1", 9, &sink, &sink, nullptr, kNoLogId), QLX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(manager_.ConnectionCountForTesting(), 0u);
  uint32_t id = 0;
  EXPECT_EQ(manager_.AddConnection(nullptr, &id, kNoLogId), QLX_ERR_INVALID_ARGUMENT);
  FakeConnection* c = Add(&id);
  // With the immediate flag set the packet stays the caller's, so a unique_ptr holds it. The
  // queued send further down passes a bare pointer, which the queue takes over.
  std::unique_ptr<CPacket> packet(test::PacketOf("x"));
  EXPECT_EQ(manager_.Send(id + 1, packet.get(), true), QLX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(manager_.Send(id, nullptr, true), QLX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(manager_.Disconnect(id + 1, false), QLX_ERR_INVALID_ARGUMENT);

  // The workers still run: a queued packet is sent by the send thread.
  EXPECT_EQ(manager_.Send(id, test::PacketOf("queued"), false), 0u);
  EXPECT_TRUE(Eventually([&] { return c->Sent().size() == 1; }));
  EXPECT_EQ(c->Sent(), std::vector<std::string>{"queued"});
}

TEST_F(ManagerTest, AnImmediateSendIsWrittenBeforeItReturns) {
  uint32_t id = 0;
  FakeConnection* c = Add(&id);
  std::unique_ptr<CPacket> packet(test::PacketOf("now"));
  EXPECT_EQ(manager_.Send(id, packet.get(), true), 0u);
  EXPECT_EQ(c->Sent(), std::vector<std::string>{"now"});
  // The same packet can go out again because an immediate send does not take it over. The
  // transport's error code must come back unchanged.
  c->sendResult = QLX_ERR_SEND_FAILED;
  EXPECT_EQ(manager_.Send(id, packet.get(), true), QLX_ERR_SEND_FAILED);
}

TEST_F(ManagerTest, AConnectionLostOnTheReceiveSideIsRemovedAndDeleted) {
  uint32_t keep = 0, lose = 0;
  Add(&keep);
  FakeConnection* lost = Add(&lose);
  // Set after the fake is in the list, so the running receive thread meets the loss on a later
  // call. From here on the manager may delete the fake at any moment, so the test must not touch
  // it again.
  lost->receiveResult = kReceiveLost;
  EXPECT_TRUE(Eventually([&] { return deleted_.load() == 1; }));
  EXPECT_EQ(manager_.ConnectionCountForTesting(), 1u);
  // FindConnection takes a reference that ReleaseConnection has to give back; one left held would
  // keep Terminate waiting.
  CConnection* found = manager_.FindConnection(keep, nullptr);
  ASSERT_NE(found, nullptr);
  manager_.ReleaseConnection(found);
  EXPECT_EQ(manager_.FindConnection(lose, nullptr), nullptr);
}

TEST_F(ManagerTest, TerminateGivesUpOnReferencedConnectionsAfter180Seconds) {
  test::LogCapture log;
  uint32_t a = 0, b = 0;
  Add(&a);
  Add(&b);
  // These references keep the disconnect thread from deleting the fakes, which makes Terminate run
  // into its bound.
  CConnection* heldA = manager_.FindConnection(a, nullptr);
  CConnection* heldB = manager_.FindConnection(b, nullptr);
  ASSERT_NE(heldA, nullptr);
  ASSERT_NE(heldB, nullptr);
  // Each reading of the clock moves it by 100 s: the 180 s bound passes on the second look.
  test::FakeClock clock(100000);
  // Terminate blocks until both fakes are released, so it runs on another thread and leaves this
  // one free to release them.
  auto terminated = std::async(std::launch::async, [&] { return manager_.Terminate(); });
  ASSERT_TRUE(log.WaitFor("Disconnection process did not finish within timeout.", 10000));
  EXPECT_EQ(deleted_.load(), 0);
  EXPECT_TRUE(log.Contains("Info,:0,,CConnectionManager::Terminate,Disconnection process did not finish within timeout."));
  // Once the last users let go, the disconnect thread deletes both and Terminate returns.
  manager_.ReleaseConnection(heldA);
  manager_.ReleaseConnection(heldB);
  // get() waits for Terminate to return, so the counts below need no polling. heldA and heldB must
  // not be used any more.
  EXPECT_EQ(terminated.get(), 0u);
  EXPECT_EQ(deleted_.load(), 2);
  EXPECT_EQ(manager_.DisconnectListCountForTesting(), 0u);
}

std::atomic<int> g_starts{0};
// fetch_add returns the value before the addition: the first start sees 0 and goes ahead, the
// second sees 1 and is refused, a third would see 2 and go ahead.
bool RefuseTheSecondStart(platform::ThreadRoutine, void*) { return g_starts.fetch_add(1) != 1; }

TEST(ConnectionManager, AThreadThatCannotStartStopsTheOthers) {
  test::LogCapture log;
  CConnectionManager manager;
  g_starts = 0;
  platform::SetThreadStartFilterForTesting(RefuseTheSecondStart);
  const uint32_t rc = manager.Initialize();
  // Removed before the checks so that no later test has a thread refused.
  platform::SetThreadStartFilterForTesting(nullptr);
  EXPECT_EQ(rc, QLX_ERR_FAILED);
  EXPECT_EQ(log.Count("API,:0,,beginthreadex,ffffffff,"), 1u);
  EXPECT_TRUE(log.Contains("CConnectionManager::Initialize,\"\"\"RecieveThread\"\"\""));
  // SendThread had been started before the second start failed. Its End record is checked without
  // waiting, so Initialize has to stop it before returning.
  EXPECT_TRUE(log.Contains("Thread,:0,,CConnectionManager::SendThread,End"));
}

TEST(ConnectionManager, ATcpConnectionCarriesRequestsAndRepliesAndTerminateClosesIt) {
  test::TestPeer peer;
  ASSERT_TRUE(peer.Valid());
  // Declared outside the block so that it outlives the manager, whose receive thread calls into
  // it.
  RecordingSink sink;
  {
    CConnectionManager manager;
    ASSERT_EQ(manager.Initialize(), 0u);
    uint32_t id = 0;
    ASSERT_EQ(manager.Connect(u"127.0.0.1", peer.Port(), &sink, &sink, &id, kNoLogId), 0u);
    EXPECT_EQ(id, 1u);
    const std::string request = test::MakeReply(0x20000004, 0);  // any frame serves as a request
    std::unique_ptr<CPacket> packet(test::PacketOf(request));
    ASSERT_EQ(manager.Send(id, packet.get(), true), 0u);
    ASSERT_EQ(manager.Send(id, test::PacketOf(request), false), 0u);
    // The peer answers each with a reply of the same command; the receive thread delivers them.
    EXPECT_TRUE(Eventually([&] { return sink.Packets().size() == 2; }));
    EXPECT_EQ(peer.Requests(), (std::vector<std::string>{request, request}));
    EXPECT_EQ(manager.Terminate(), 0u);
    EXPECT_TRUE(peer.WaitForClosedConnections(1, 3000));
    // A close made by Terminate is not reported to the sink as a loss.
    EXPECT_TRUE(sink.Events().empty());
  }
}

}  // namespace
}  // namespace qlx
