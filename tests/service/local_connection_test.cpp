// CLocalConnection and CServiceControl: opening the pipe, starting the service through a stand-in
// service manager, the marker, overlapped reads bounded by a deadline, and whole calls through
// the exports.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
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
#include "transport/local_connection.h"
#include "transport/service_control.h"

namespace qlx {
namespace {

using test::FakeServiceManager;
using test::LogCapture;

constexpr uint32_t kConnectMs = 3000;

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
    ASSERT_EQ(server_.Start(options, failure), platform::ErrorKind::kNone) << test::U8(failure);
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
  ASSERT_EQ(connection.Connect(kConnectMs), 0u);
  EXPECT_NE(connection.PipeHandleValue(), ~uint64_t{0});
  EXPECT_EQ(manager_.calls, 0);
  EXPECT_FALSE(log_.Contains("StartService"));
}

TEST_F(LocalConnectionTest, StartsAStoppedServiceAndWaitsUntilItRuns) {
  ServiceStartsOnRequest();
  CLocalConnection connection;
  ASSERT_EQ(connection.Connect(kConnectMs), 0u);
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
  ASSERT_EQ(connection.Connect(kConnectMs), 0u);
  EXPECT_TRUE(log_.Contains("Wait StartService"));
  EXPECT_TRUE(log_.Contains("StartService Success"));
  EXPECT_EQ(manager_.starts, 0);
  EXPECT_EQ(manager_.sleeps, 2);
}

TEST_F(LocalConnectionTest, ReportsServiceManagerFailuresWithTheFailingCall) {
  struct Case {
    const char* what;
    platform::Error FakeServiceManager::*error;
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
    manager_.openManagerError = manager_.openServiceError = manager_.queryError = manager_.startError = {};
    // The code is the stand-in manager's; the record shows whatever code the error carries.
    if (c.error != nullptr) manager_.*(c.error) = platform::Error(platform::ErrorKind::kServiceDoesNotExist, 1060);
    manager_.status.currentState = c.currentState;
    LogCapture log;
    CLocalConnection connection;
    EXPECT_EQ(connection.Connect(kConnectMs), QLX_ERR_CONNECT_FAILED);
    EXPECT_TRUE(log.Contains(c.record)) << (log.Records().empty() ? "" : log.Records().back());
    // Beside the code, the reason: a service that is not registered is not installed where
    // clients start it (Windows), and a pipe that is not there where the system starts it.
    const LinkFailure notThere = platform::ClientStartsService() ? LinkFailure::kNotInstalled : LinkFailure::kNoPipe;
    EXPECT_EQ(connection.Fault().kind, c.error != nullptr ? notThere : LinkFailure::kTimedOut);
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
  // Without a code of its own the service is reported as not active, with this system's code
  // for that (Windows: ERROR_SERVICE_NOT_ACTIVE; none on POSIX).
  char notActive[16];
  std::snprintf(notActive, sizeof(notActive), "%x",
                platform::Error::Of(platform::ErrorKind::kServiceNotActive).code());
  const struct {
    uint32_t exitCode;
    std::string record;
  } cases[] = {
      {231, ",ServiceMain,0,e7,CLocalConnection::StartServiceW"},
      {0, ",ServiceMain,0," + std::string(notActive) + ",CLocalConnection::StartServiceW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exitCode);
    manager_.status = {platform::kServiceStopped, 0, 0, 0, c.exitCode};
    manager_.sleeps = 0;
    LogCapture log;
    CLocalConnection connection;
    EXPECT_EQ(connection.Connect(kConnectMs), QLX_ERR_CONNECT_FAILED);
    EXPECT_GT(manager_.starts.load(), 0);
    EXPECT_EQ(manager_.sleeps, 0);
    EXPECT_TRUE(log.Contains(c.record)) << (log.Records().empty() ? "" : log.Records().back());
    EXPECT_FALSE(log.Contains("Timeout"));
    EXPECT_EQ(connection.Fault().kind, LinkFailure::kCannotStart);
    EXPECT_EQ(connection.Fault().systemCode,
              c.exitCode != 0 ? c.exitCode : platform::Error::Of(platform::ErrorKind::kServiceNotActive).code());
  }
}

TEST_F(LocalConnectionTest, GivesUpOnAServiceThatDoesNotReachRunning) {
  static std::atomic<uint32_t> now{1000};
  platform::SetTickSourceForTesting([] { return now.load(); });
  manager_.status = {platform::kServiceStartPending, 7, 2000, 0};
  manager_.onSleep = [] { now += 1500; };
  CLocalConnection connection;
  EXPECT_EQ(connection.Connect(kConnectMs), QLX_ERR_CONNECT_FAILED);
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
  auto connected = std::async(std::launch::async, [&] { return connection.Connect(kConnectMs); });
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
  auto connected = std::async(std::launch::async, [&] { return connection.Connect(kConnectMs); });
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
  EXPECT_EQ(connection.Connect(kConnectMs), QLX_ERR_CONNECT_FAILED);
  EXPECT_EQ(log_.Count("CreateFile"), static_cast<size_t>(CLocalConnection::kOpenAttempts));
  EXPECT_EQ(connection.Fault().kind, LinkFailure::kNoPipe);
  EXPECT_TRUE(log_.Contains("CLocalConnection::Connect"));
  EXPECT_TRUE(log_.Contains("Timeout"));
  EXPECT_EQ(connection.PipeHandleValue(), ~uint64_t{0});
}

// A service that runs but opens its pipe only a moment later is reached by a later attempt.
TEST_F(LocalConnectionTest, APipeThatAppearsLateIsOpenedByALaterAttempt) {
  manager_.status.currentState = platform::kServiceRunning;
  std::thread late([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    StartServer();
  });
  CLocalConnection connection;
  const uint32_t rc = connection.Connect(kConnectMs);
  late.join();
  ASSERT_EQ(rc, 0u);
  EXPECT_GE(log_.Count("CreateFile"), 1u);
  EXPECT_LT(log_.Count("CreateFile"), static_cast<size_t>(CLocalConnection::kOpenAttempts));
  EXPECT_FALSE(log_.Contains("Timeout"));
}

#ifndef _WIN32
// Without a service manager of ours the real calls fail as for a service that is not installed,
// and the record invents no system code for it.
TEST_F(LocalConnectionTest, FailsAsAMissingServiceWhereThereIsNoServiceManager) {
  platform::SetServiceManagerForTesting(nullptr);
  CLocalConnection connection;
  EXPECT_EQ(connection.Connect(kConnectMs), QLX_ERR_CONNECT_FAILED);
  EXPECT_TRUE(log_.Contains(",OpenService,0,0,CLocalConnection::StartServiceW"));
}
#endif

#ifndef _WIN32
// A Unix-domain listener that never accepts, its queue filled: a blocking connect would wait for
// ever. Every opening attempt returns at once as a busy pipe, so Connect ends after its ten.
TEST_F(LocalConnectionTest, AListenerWhoseQueueIsFullDoesNotHoldTheConnect) {
  manager_.status.currentState = platform::kServiceRunning;
  const std::string path = test::U8(pipeName_);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.data(), path.size());
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 16; ++i) {
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(s);
      break;
    }
    fillers.push_back(s);
  }
  CLocalConnection connection;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connection.Connect(kConnectMs), QLX_ERR_CONNECT_FAILED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Each attempt is recorded with the system's own code for the full queue (EAGAIN).
  char busy[40];
  std::snprintf(busy, sizeof(busy), ",CreateFile,ffffffff,%x,", static_cast<unsigned>(EAGAIN));
  EXPECT_EQ(log_.Count(busy), static_cast<size_t>(CLocalConnection::kOpenAttempts));
  for (int s : fillers) close(s);
  close(listener);
  unlink(path.c_str());
}
#endif

TEST_F(LocalConnectionTest, ReadsInPiecesOfTheOfferedSizeUntilThePipeIsLost) {
  platform::PipeServer raw;
  ASSERT_EQ(raw.Listen(pipeName_), platform::ErrorKind::kNone);
  CLocalConnection connection;
  ASSERT_EQ(connection.Connect(kConnectMs), 0u);
  std::unique_ptr<platform::ServerConnection> peer;
  ASSERT_EQ(raw.Accept(peer, 5000), platform::ErrorKind::kNone);

  uint8_t buffer[100] = {};
  uint32_t received = 0;
  // Nothing there yet: the read waits for its deadline, then gives the buffer back.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connection.Read(buffer, 10, platform::TickCount() + 200, &received), ReadStatus::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(180));
  EXPECT_EQ(received, 0u);

  std::string message(100, '\0');
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i);
  // A read under way when the bytes come completes with them.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    peer->Write(message.data(), message.size());
  });
  uint32_t offset = 0;
  while (offset < message.size()) {
    ASSERT_EQ(connection.Read(buffer + offset, std::min<uint32_t>(10, 100 - offset), platform::TickCount() + 5000,
                              &received),
              ReadStatus::kData);
    ASSERT_LE(received, 10u);
    ASSERT_GT(received, 0u);
    offset += received;
  }
  writer.join();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), sizeof(buffer)), message);

  // The service goes away: the read ends at once, well before its deadline.
  peer.reset();
  raw.Close();
  const auto lost = std::chrono::steady_clock::now();
  EXPECT_EQ(connection.Read(buffer, 10, platform::TickCount() + 5000, &received), ReadStatus::kClosed);
  EXPECT_LT(std::chrono::steady_clock::now() - lost, std::chrono::seconds(2));
  EXPECT_TRUE(log_.Contains(",ReadFile,0,"));
}

TEST_F(LocalConnectionTest, RefusesToWriteWithoutAPipe) {
  CLocalConnection connection;
  const uint8_t bytes[4] = {4, 0, 0, 0};
  EXPECT_EQ(connection.Write(bytes, sizeof bytes), QLX_ERR_NOT_CONNECTED);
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
