// CLocalConnection and CServiceControl: opening the pipe, starting the service through a stand-in
// service manager, the marker, overlapped-style reads, and whole calls through the exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/marker.h"
#include "platform/pipe.h"
#include "platform/sync.h"
#include "qlx/qlx.h"
#include "request.h"
#include "server.h"
#include "service_test_util.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/test_support.h"
#include "transport/event.h"
#include "transport/local_connection.h"
#include "transport/packet.h"
#include "transport/receive_events.h"
#include "transport/service_control.h"

namespace qlx {
namespace {

using test::FakeServiceManager;
using test::LogCapture;

// Counts the records that contain `part` but not `unless`.
size_t CountWithout(const LogCapture& log, const std::string& part, const std::string& unless) {
  const std::vector<std::string> records = log.Records();
  return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const std::string& r) {
    return r.find(part) != std::string::npos && r.find(unless) == std::string::npos;
  }));
}

class LocalConnectionTest : public ::testing::Test {
 protected:
  LocalConnectionTest() {
    platform::SetLocalPipeNameForTesting(pipeName_);
    platform::SetServiceMarkerNameForTesting(test::PrivateMarkerName());
  }
  ~LocalConnectionTest() override {
    server_.Stop();
    platform::SetLocalPipeNameForTesting(std::u16string());
    platform::SetServiceMarkerNameForTesting(std::u16string());
  }

  void StartServer() {
    service::ServerOptions options;
    options.pipeName = pipeName_;
    std::u16string failure;
    ASSERT_EQ(server_.Start(options, failure), 0u) << test::U8(failure);
  }

  // The stand-in manager reports a stopped service; starting it opens the pipe and makes it run.
  void ServiceStartsOnRequest() {
    manager_.status.currentState = platform::kServiceStopped;
    manager_.onStart = [this] {
      StartServer();
      std::lock_guard<std::mutex> guard(manager_.mutex);
      manager_.status.currentState = platform::kServiceRunning;
    };
  }

  test::DataFolderScope data_;
  test::TempFolder folder_;
  std::u16string pipeName_ = test::PrivatePipeName(test::PathU16(folder_.Path()));
  service::CServiceServer server_;
  FakeServiceManager manager_;
  LogCapture log_;
};

TEST_F(LocalConnectionTest, OpensARunningServicesPipeWithoutAskingTheServiceManager) {
  StartServer();
  CLocalConnection connection;
  ASSERT_EQ(connection.Connect(), 0u);
  EXPECT_EQ(connection.GetState(), kStateConnected);
  EXPECT_EQ(manager_.calls, 0);
  EXPECT_FALSE(log_.Contains("StartService"));
}

TEST_F(LocalConnectionTest, StartsAStoppedServiceAndWaitsUntilItRuns) {
  ServiceStartsOnRequest();
  CLocalConnection connection;
  ASSERT_EQ(connection.Connect(), 0u);
  EXPECT_EQ(manager_.starts, 1);
  EXPECT_EQ(CountWithout(log_, "StartService", "Success"), 1u);
  EXPECT_TRUE(log_.Contains("StartService Success"));
  EXPECT_FALSE(log_.Contains("CreateFile"));
  EXPECT_FALSE(log_.Contains("Installer Running"));
  EXPECT_EQ(manager_.openHandles, 0);
}

TEST_F(LocalConnectionTest, WaitsForAServiceThatIsStartingAlready) {
  manager_.status = {platform::kServiceStartPending, 1, 3000, 0};
  manager_.onSleep = [this] {
    bool running = false;
    {
      std::lock_guard<std::mutex> guard(manager_.mutex);
      running = ++manager_.status.checkPoint == 3;
    }
    if (!running) return;
    StartServer();
    std::lock_guard<std::mutex> guard(manager_.mutex);
    manager_.status.currentState = platform::kServiceRunning;
  };
  CLocalConnection connection;
  ASSERT_EQ(connection.Connect(), 0u);
  EXPECT_TRUE(log_.Contains("Wait StartService"));
  EXPECT_TRUE(log_.Contains("StartService Success"));
  EXPECT_EQ(manager_.starts, 0);
  EXPECT_EQ(manager_.sleeps, 2);
}

TEST_F(LocalConnectionTest, ReportsServiceManagerFailuresWithTheFailingCall) {
  struct Case {
    const char* what;
    uint32_t FakeServiceManager::*error;
    uint32_t currentState;
    const char* record;
  };
  const std::vector<Case> cases = {
      // API records: the call, its result, the error (1060 = 0x424), the function, the service.
      {"no manager", &FakeServiceManager::openManagerError, platform::kServiceStopped,
       ",OpenSCManager,0,424,CLocalConnection::StartServiceW,\"\"\"ZORVEL_Quillane\"\"\""},
      {"not installed", &FakeServiceManager::openServiceError, platform::kServiceStopped,
       ",OpenService,0,424,CLocalConnection::StartServiceW,\"\"\"ZORVEL_Quillane\"\"\""},
      {"query refused", &FakeServiceManager::queryError, platform::kServiceStopped,
       ",QueryServiceStatusEx,0,424,CLocalConnection::StartServiceW"},
      {"start refused", &FakeServiceManager::startError, platform::kServiceStopped,
       ",StartService,0,424,CLocalConnection::StartServiceW"},
      {"stopping", nullptr, platform::kServiceStopPending, "State(3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manager_.openManagerError = manager_.openServiceError = manager_.queryError = manager_.startError = 0;
    if (c.error != nullptr) manager_.*(c.error) = 1060;
    manager_.status.currentState = c.currentState;
    LogCapture log;
    CLocalConnection connection;
    EXPECT_EQ(connection.Connect(), QLX_ERR_CONNECT_FAILED);
    EXPECT_TRUE(log.Contains(c.record)) << (log.Records().empty() ? "" : log.Records().back());
    EXPECT_FALSE(log.Contains("CreateFile"));
    EXPECT_EQ(manager_.openHandles, 0);
    // The marker was given back: the next attempt is not kept waiting.
    platform::ServiceMarker marker;
    EXPECT_EQ(marker.Create(), platform::ServiceMarker::Outcome::kCreated);
  }
}

// A service that stops again after the start failed in its own start-up: the client stops
// waiting at once and records the service's exit code, not a timeout.
TEST_F(LocalConnectionTest, ReportsAServiceThatFailsToStartWithItsExitCode) {
  const struct {
    uint32_t exitCode;
    const char* record;
  } cases[] = {
      {231, ",ServiceMain,0,e7,CLocalConnection::StartServiceW"},   // ERROR_PIPE_BUSY
      {0, ",ServiceMain,0,426,CLocalConnection::StartServiceW"},    // no code: ERROR_SERVICE_NOT_ACTIVE
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exitCode);
    manager_.status = {platform::kServiceStopped, 0, 0, 0, c.exitCode};
    manager_.sleeps = 0;
    LogCapture log;
    CLocalConnection connection;
    EXPECT_EQ(connection.Connect(), QLX_ERR_CONNECT_FAILED);
    EXPECT_GT(manager_.starts.load(), 0);
    EXPECT_EQ(manager_.sleeps, 0);
    EXPECT_TRUE(log.Contains(c.record)) << (log.Records().empty() ? "" : log.Records().back());
    EXPECT_FALSE(log.Contains("Timeout"));
  }
}

TEST_F(LocalConnectionTest, GivesUpOnAServiceThatDoesNotReachRunning) {
  static std::atomic<uint32_t> now{1000};
  platform::SetTickSourceForTesting([] { return now.load(); });
  manager_.status = {platform::kServiceStartPending, 7, 2000, 0};
  manager_.onSleep = [] { now += 1500; };
  CLocalConnection connection;
  EXPECT_EQ(connection.Connect(), QLX_ERR_CONNECT_FAILED);
  platform::SetTickSourceForTesting(nullptr);
  // Two pauses of 1500 ms without progress exceed the wait hint of 2000 ms.
  EXPECT_EQ(manager_.sleeps, 2);
  EXPECT_TRUE(log_.Contains("Timeout(2)"));
  EXPECT_FALSE(log_.Contains("StartService Success"));
}

TEST_F(LocalConnectionTest, WaitsWhileAnotherHolderHasTheMarker) {
  ServiceStartsOnRequest();
  auto holder = std::make_unique<platform::ServiceMarker>();
  ASSERT_EQ(holder->Create(), platform::ServiceMarker::Outcome::kCreated);
  CLocalConnection connection;
  auto connected = std::async(std::launch::async, [&] { return connection.Connect(); });
  ASSERT_TRUE(log_.WaitFor("Installer Running", 5000));
  EXPECT_EQ(connected.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(manager_.calls, 0);
  holder.reset();
  ASSERT_EQ(connected.get(), 0u);
  EXPECT_EQ(CountWithout(log_, "Installer Running", "Success"), 1u);
  EXPECT_TRUE(log_.Contains("Installer Running Success"));
  EXPECT_EQ(manager_.starts, 1);
}

// The marker is machine-wide: a holder in another process keeps Connect waiting just the same.
TEST_F(LocalConnectionTest, WaitsWhileAnotherProcessHoldsTheMarker) {
  ServiceStartsOnRequest();
  const std::u16string marker = test::PrivateMarkerName();
  platform::SetServiceMarkerNameForTesting(marker);
  const auto held = folder_.Path() / "held";
  const auto release = folder_.Path() / "release";
  test::ChildProcess holder;
  ASSERT_TRUE(holder.Start(test::HostPath(QLX_MARKER_HOLDER),
                           {marker, test::PathU16(held), test::PathU16(release), u"20000"}));
  ASSERT_TRUE(test::WaitUntil([&] { return test::Exists(held); }, 20000));
  CLocalConnection connection;
  auto connected = std::async(std::launch::async, [&] { return connection.Connect(); });
  ASSERT_TRUE(log_.WaitFor("Installer Running", 5000));
  EXPECT_EQ(connected.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  test::WriteBytes(release, "1");
  ASSERT_TRUE(holder.Wait(20000));
  EXPECT_EQ(holder.ExitCode(), 0);
  ASSERT_EQ(connected.get(), 0u);
  EXPECT_EQ(CountWithout(log_, "Installer Running", "Success"), 1u);
  EXPECT_TRUE(log_.Contains("Installer Running Success"));
}

TEST_F(LocalConnectionTest, NamesEachFailedAttemptWhenThePipeNeverAppears) {
  manager_.status.currentState = platform::kServiceRunning;
  CLocalConnection connection;
  EXPECT_EQ(connection.Connect(), QLX_ERR_CONNECT_FAILED);
  EXPECT_EQ(log_.Count("CreateFile"), static_cast<size_t>(CLocalConnection::kOpenAttempts));
  EXPECT_TRUE(log_.Contains("CLocalConnection::Connect"));
  EXPECT_TRUE(log_.Contains("Timeout"));
  EXPECT_EQ(connection.GetState(), kStateClosed);
}

#ifndef _WIN32
// Without a service manager of ours the real calls fail as for a service that is not installed.
TEST_F(LocalConnectionTest, FailsAsAMissingServiceWhereThereIsNoServiceManager) {
  platform::SetServiceManagerForTesting(nullptr);
  CLocalConnection connection;
  EXPECT_EQ(connection.Connect(), QLX_ERR_CONNECT_FAILED);
  EXPECT_TRUE(log_.Contains(",OpenService,0,424,CLocalConnection::StartServiceW"));
}
#endif

// A sink that records losses and asks for a reconnect.
class ReconnectingSink : public IConnectionEvent {
 public:
  uint32_t OnConnectionEvent(uint32_t /*connectionId*/, uint32_t event) override {
    events.push_back(event);
    return kLostAnswerReconnect;
  }
  std::vector<uint32_t> events;
};

TEST_F(LocalConnectionTest, ReadsInPiecesOfTheOfferedSizeAndReportsALostPipe) {
  platform::PipeServer raw;
  ASSERT_EQ(raw.Listen(pipeName_), 0u);
  CEvent wake(false, false);
  ReconnectingSink sink;
  CLocalConnection connection;
  connection.SetEventSink(&sink, nullptr);
  connection.SetWakeEvent(&wake);
  ASSERT_EQ(connection.Connect(), 0u);
  std::unique_ptr<platform::ServerConnection> peer;
  ASSERT_EQ(raw.Accept(peer, 5000), 0u);

  uint8_t buffer[100] = {};
  uint32_t received = 0;
  // Nothing there yet: the read stays pending, its buffer kept.
  ASSERT_EQ(connection.ReceiveInternal(buffer, 10, &received), 0u);
  EXPECT_EQ(received, 0u);
  EXPECT_TRUE(connection.ReadPending());

  std::string message(100, '\0');
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i);
  ASSERT_TRUE(peer->Write(message.data(), message.size()));
  // As the base class does: the same position while a read is pending, the next one after it.
  uint32_t offset = 0;
  while (offset < message.size()) {
    ASSERT_EQ(connection.ReceiveInternal(buffer + offset, std::min<uint32_t>(10, 100 - offset), &received), 0u);
    ASSERT_LE(received, 10u);
    offset += received;
    if (received == 0) {
      ASSERT_TRUE(wake.Wait(5000));
    }
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), sizeof(buffer)), message);

  // The service goes away: the loss reaches the sink, which asks for a reconnect.
  peer.reset();
  raw.Close();
  uint32_t rc = 0;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        rc = connection.ReceiveInternal(buffer, 10, &received);
        return rc != 0;
      },
      5000));
  EXPECT_EQ(rc, kReceiveLostReconnect);
  EXPECT_EQ(connection.GetState(), kStateReconnectPending);
  ASSERT_EQ(sink.events, std::vector<uint32_t>{kConnectionLost});

  // While the pipe is absent each pass asks the manager, and starts a stopped service.
  ServiceStartsOnRequest();
  EXPECT_EQ(connection.ReceiveInternal(buffer, 10, &received), kReceiveNotReadable);
  EXPECT_EQ(manager_.starts, 1);
  // The started service's pipe is there on the next pass.
  EXPECT_EQ(connection.ReceiveInternal(buffer, 10, &received), 0u);
  EXPECT_EQ(connection.GetState(), kStateConnected);
  EXPECT_EQ(sink.events, (std::vector<uint32_t>{kConnectionLost, kConnectionRestored}));
  EXPECT_TRUE(log_.Contains("CConnection::SendReconnectEvent"));
}

TEST_F(LocalConnectionTest, CancelReceiveHandsOverToTheReceivingThread) {
  StartServer();
  CEvent wake(false, false);
  CLocalConnection connection;
  connection.SetWakeEvent(&wake);
  ASSERT_EQ(connection.Connect(), 0u);
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    uint8_t buffer[16];
    uint32_t received = 0;
    while (!stop.load()) {
      connection.ReceiveInternal(buffer, sizeof(buffer), &received);
      wake.Wait(10);
    }
  });
  ASSERT_TRUE(test::WaitUntil([&] { return connection.ReadPending(); }, 5000));
  const auto start = std::chrono::steady_clock::now();
  connection.CancelReceive();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(connection.ReadPending());
  stop.store(true);
  receiver.join();
}

TEST_F(LocalConnectionTest, RefusesToSendWithoutPacketPipeOrConnection) {
  CLocalConnection connection;
  uint8_t bytes[4] = {4, 0, 0, 0};
  CPacket packet(bytes, 4, nullptr, 0, false);
  EXPECT_EQ(connection.SendInternal(nullptr, true), QLX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(connection.SendInternal(&packet, true), QLX_ERR_NOT_CONNECTED);
}

// Whole exported calls with the target ":" reach the service through the pipe.
TEST_F(LocalConnectionTest, ExportsReachTheServiceThroughThePipe) {
  StartServer();
  QLX_CHAR name[16] = {};
  uint32_t count = 16;
  ASSERT_EQ(QLX_AddPort(reinterpret_cast<const QLX_CHAR*>(u":0"), &count, name), QLX_OK);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name)), u"LMVPRT001");
  ASSERT_EQ(QLX_SetPortConfigNumber(reinterpret_cast<const QLX_CHAR*>(u":0"), name, 5, 19200), QLX_OK);
  uint32_t value = 0;
  ASSERT_EQ(QLX_GetPortConfigNumber(nullptr, name, 5, &value), QLX_OK);
  EXPECT_EQ(value, 19200u);
  EXPECT_EQ(manager_.calls, 0);
}

}  // namespace
}  // namespace qlx
