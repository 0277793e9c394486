// The service's connections over TCP and over the pipe, with well-behaved and hostile clients.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qlx/qlx.h"
#include "request.h"
#include "server.h"
#include "service_test_util.h"
#include "support/process.h"
#include "support/test_peer.h"
#include "support/test_support.h"

namespace qlx::service {
namespace {

using test::RawClient;
using test::RequestFrame;
using test::U32At;
using test::U32Bytes;

enum class Transport { kTcp, kPipe };

std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::kTcp ? "Tcp" : "Pipe";
}

class ServerTest : public ::testing::TestWithParam<Transport> {
 protected:
  void Start(ServerOptions options = ServerOptions()) {
    options.pipeName = pipeName_;
    options.tcp = {platform::ListenAddress{{127, 0, 0, 1}, 0}};
    std::u16string failure;
    ASSERT_EQ(server_.Start(options, failure), 0u) << test::U8(failure);
    port_ = server_.BoundTcp().at(0).port;
  }

  // A connection, or nullptr when the server refuses it now.
  std::unique_ptr<RawClient> TryConnect() {
    return GetParam() == Transport::kTcp ? test::ConnectTcp(port_) : test::ConnectPipe(pipeName_);
  }

  std::unique_ptr<RawClient> Connect() {
    std::unique_ptr<RawClient> c = TryConnect();
    EXPECT_NE(c, nullptr);
    return c;
  }

  // Sends a request and returns its reply frame (empty when none came).
  static std::string Call(RawClient& c, const std::string& request) {
    std::string reply = TryCall(c, request);
    if (reply.empty()) {
      ADD_FAILURE() << "no reply";
      return std::string(28, '\xFF');
    }
    return reply;
  }
  // The same, for a connection that may be refused: empty then.
  static std::string TryCall(RawClient& c, const std::string& request) {
    std::string reply;
    if (!c.Send(request) || !c.ReceiveFrame(reply, 5000)) return std::string();
    return reply;
  }

  test::DataFolderScope data_;
  test::TempFolder folder_;
  std::u16string pipeName_ = test::PrivatePipeName(test::PathU16(folder_.Path()));
  CServiceServer server_;
  uint16_t port_ = 0;
};

TEST_P(ServerTest, AnswersEveryRequestInOrderAndSkipsKeepAlives) {
  Start();
  auto c = Connect();
  ASSERT_NE(c, nullptr);
  // Keep-alives and two requests in one write.
  ASSERT_TRUE(c->Send(test::KeepAliveFrame() + RequestFrame(kCmdAddPort, {}, {}) + test::KeepAliveFrame() +
                      RequestFrame(kCmdEnumPortName, {}, {})));
  std::string first;
  std::string second;
  ASSERT_TRUE(c->ReceiveFrame(first, 5000));
  ASSERT_TRUE(c->ReceiveFrame(second, 5000));
  EXPECT_EQ(U32At(first, 16), kCmdAddPort);
  EXPECT_EQ(U32At(first, 24), QLX_OK);
  EXPECT_EQ(U32At(second, 16), kCmdEnumPortName);
  EXPECT_EQ(second.substr(28), test::UnitBytes(std::u16string(u"LMVPRT001") + u'\0' + u'\0'));
}

TEST_P(ServerTest, SendsKeepAlivesToAnIdleClient) {
  ServerOptions options;
  options.keepAliveMs = 50;
  Start(options);
  auto c = Connect();
  ASSERT_NE(c, nullptr);
  std::string bytes;
  ASSERT_TRUE(c->Receive(8, bytes, 5000));
  EXPECT_EQ(bytes, test::KeepAliveFrame() + test::KeepAliveFrame());
  // The connection still serves requests between keep-alives.
  const std::string reply = Call(*c, RequestFrame(kCmdEnumPortName, {}, {}));
  EXPECT_EQ(U32At(reply, 16), kCmdEnumPortName);
}

// A frame that carries a command but does not split gets 0x80000003 and ends its connection;
// a frame without a command, or a length beyond any request, ends it without a reply.
TEST_P(ServerTest, ClosesConnectionsThatSendWhatItCannotSplit) {
  Start();
  auto bystander = Connect();
  ASSERT_NE(bystander, nullptr);
  ASSERT_EQ(U32At(Call(*bystander, RequestFrame(kCmdAddPort, {}, {})), 24), QLX_OK);

  struct Case {
    const char* what;
    std::string bytes;
    bool replies;
    uint32_t command;
  };
  const std::vector<Case> cases = {
      {"unknown command", RequestFrame(0x7777, {}, {}), true, 0x7777},
      {"number missing", RequestFrame(kCmdGetPortConfigNumber, {}, {u"LMVPRT001"}), true, kCmdGetPortConfigNumber},
      {"string without NUL", RequestFrame(kCmdDelPort, {}, {}, "LM"), true, kCmdDelPort},
      {"data size disagreeing", RequestFrame(kCmdDelPort, {}, {u"LMVPRT001"}, "", 4), true, kCmdDelPort},
      {"no command field", U32Bytes(12) + std::string(8, 'x'), false, 0},
      {"length beyond any request", U32Bytes(kMaxRequestSize + 1) + std::string(64, 'x'), false, 0},
      {"length of 4 GiB", U32Bytes(0xFFFFFFFF) + std::string(64, 'x'), false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = Connect();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Send(k.bytes));
    if (k.replies) {
      std::string reply;
      ASSERT_TRUE(c->ReceiveFrame(reply, 5000));
      EXPECT_EQ(reply.size(), 28u);
      EXPECT_EQ(U32At(reply, 16), k.command);
      EXPECT_EQ(U32At(reply, 24), QLX_ERR_INVALID_ARGUMENT);
    }
    EXPECT_TRUE(c->WaitClosed(5000));
  }
  // Nobody else noticed, and the port added before is still there.
  const std::string list = Call(*bystander, RequestFrame(kCmdEnumPortName, {}, {}));
  EXPECT_EQ(list.substr(28), test::UnitBytes(std::u16string(u"LMVPRT001") + u'\0' + u'\0'));
  EXPECT_EQ(server_.Counters().refused.load(), cases.size());
}

TEST_P(ServerTest, ClientsThatVanishOrStallDoNotDisturbTheOthers) {
  ServerOptions options;
  options.idleTimeoutMs = 1000;
  Start(options);
  const std::string request = RequestFrame(kCmdAddPort, {}, {});
  {
    // Half a frame, then gone.
    auto vanishing = Connect();
    ASSERT_NE(vanishing, nullptr);
    ASSERT_TRUE(vanishing->Send(request.substr(0, 10)));
  }
  auto stalling = Connect();
  ASSERT_NE(stalling, nullptr);
  ASSERT_TRUE(stalling->Send(request.substr(0, 6)));
  auto silent = Connect();
  ASSERT_NE(silent, nullptr);

  auto active = Connect();
  ASSERT_NE(active, nullptr);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(U32At(Call(*active, request), 24), QLX_OK);
  // The unfinished frame and the silence both end their connections after the idle time-out.
  EXPECT_TRUE(stalling->WaitClosed(5000));
  EXPECT_TRUE(silent->WaitClosed(5000));
  // The half frame was never taken for a request: exactly the five ports exist.
  auto late = Connect();
  ASSERT_NE(late, nullptr);
  const std::string list = Call(*late, RequestFrame(kCmdEnumPortName, {}, {}));
  EXPECT_EQ(list.size(), 28u + 5u * 20u + 2u);
}

TEST_P(ServerTest, RefusesClientsBeyondTheConnectionLimit) {
  ServerOptions options;
  options.maxConnections = 1;
  Start(options);
  auto first = Connect();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(U32At(Call(*first, RequestFrame(kCmdEnumPortName, {}, {})), 24), QLX_OK);
  auto second = Connect();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->WaitClosed(5000));
  first.reset();
  // Once the first has gone its place is free again.
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        // Attempts before the server has noticed the first one's departure may be refused.
        auto next = TryConnect();
        if (next == nullptr) return false;
        const std::string reply = TryCall(*next, RequestFrame(kCmdEnumPortName, {}, {}));
        return reply.size() >= 28 && U32At(reply, 24) == QLX_OK;
      },
      5000));
}

TEST_P(ServerTest, StopEndsConnectionsThatAreStillOpen) {
  Start();
  auto c = Connect();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(U32At(Call(*c, RequestFrame(kCmdEnumPortName, {}, {})), 24), QLX_OK);
  server_.Stop();
  EXPECT_TRUE(c->WaitClosed(5000));
  EXPECT_EQ(GetParam() == Transport::kTcp ? test::ConnectTcp(port_) : test::ConnectPipe(pipeName_), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerTest, ::testing::Values(Transport::kTcp, Transport::kPipe), TransportName);

TEST(ServerStart, ReportsAListenerThatCannotBeOpenedAndLeavesNothingOpen) {
  // The request at the end is answered from a data folder: the test's own.
  test::DataFolderScope data;
  test::TempFolder folder;
  const std::u16string pipe = test::PrivatePipeName(test::PathU16(folder.Path()));
  CServiceServer first;
  ServerOptions options;
  options.pipeName = pipe;
  options.tcp = {platform::ListenAddress{{127, 0, 0, 1}, 0}};
  std::u16string failure;
  ASSERT_EQ(first.Start(options, failure), 0u);

  // The same pipe a second time: another server owns it.
  CServiceServer second;
  ServerOptions samePipe;
  samePipe.pipeName = pipe;
  EXPECT_NE(second.Start(samePipe, failure), 0u);
  EXPECT_NE(failure.find(u"pipe"), std::u16string::npos);

  // The same TCP port with a fresh pipe: the pipe opened first is closed again.
  ServerOptions samePort;
  samePort.pipeName = test::PrivatePipeName(test::PathU16(folder.Path()));
  samePort.tcp = first.BoundTcp();
  EXPECT_NE(second.Start(samePort, failure), 0u);
  EXPECT_EQ(test::ConnectPipe(samePort.pipeName), nullptr);
  // The first server still serves its pipe.
  auto c = test::ConnectPipe(pipe);
  ASSERT_NE(c, nullptr);
  std::string reply;
  ASSERT_TRUE(c->Send(RequestFrame(kCmdEnumPortName, {}, {})));
  EXPECT_TRUE(c->ReceiveFrame(reply, 5000));
}

}  // namespace
}  // namespace qlx::service
