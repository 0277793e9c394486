// The service under the Service Control Manager of the test's Wine prefix: `qlxd install`, a
// client starting it through StartServiceW, a client finding it running, the marker held by
// another process, and a service that is not installed. Windows only; runs alone, because it uses
// the prefix's service manager and its C:\ProgramData.
#include <gtest/gtest.h>

#include "support/os_headers.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/service.h"
#include "qlx/qlx.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/test_support.h"
#include "transport/service_control.h"

namespace qlx {
namespace {

using test::LogCapture;

const QLX_CHAR* Q(const char16_t* s) { return reinterpret_cast<const QLX_CHAR*>(s); }
constexpr const char16_t* kPipeTarget = u":0";

int RunQlxd(const std::vector<std::u16string>& arguments) {
  test::ChildProcess child;
  std::string error;
  if (!child.Start(test::HostPath(QLXD_PATH), arguments, {}, &error)) {
    ADD_FAILURE() << error;
    return -1;
  }
  if (!child.Wait(60000)) {
    child.Kill();
    ADD_FAILURE() << "qlxd did not end";
    return -1;
  }
  return child.ExitCode();
}

// The service's state and process, or 0 when it cannot be queried (not installed).
platform::ServiceStatus Status() {
  platform::ServiceStatus status;
  platform::ServiceHandle manager;
  platform::ServiceHandle service;
  if (platform::OpenServiceManager(manager) == 0 &&
      platform::OpenServiceByName(manager, kServiceName, platform::kServiceQueryStatus, service) == 0) {
    platform::QueryServiceProcessStatus(service, status);
  }
  return status;
}

bool WaitForState(uint32_t state) {
  return test::WaitUntil([&] { return Status().currentState == state; }, 30000);
}

// Asks the service manager to stop the service (the test's own call; the library never stops it).
void StopService() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = OpenServiceW(manager, L"ZORVEL_Quillane", SERVICE_STOP | SERVICE_QUERY_STATUS);
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS status = {};
  ControlService(service, SERVICE_CONTROL_STOP, &status);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  ASSERT_TRUE(WaitForState(platform::kServiceStopped));
}

void KillProcess(uint32_t processId) {
  if (processId == 0) return;
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, processId);
  if (process == nullptr) return;
  if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 10000);
  }
  CloseHandle(process);
}

// The real service manager, with every call counted.
std::atomic<int> g_calls{0};
uint32_t CountOpenManager(void** m) {
  ++g_calls;
  return platform::SystemServiceManager().openManager(m);
}
uint32_t CountOpenService(void* m, const std::u16string& n, uint32_t a, void** s) {
  ++g_calls;
  return platform::SystemServiceManager().openService(m, n, a, s);
}
uint32_t CountQueryProcess(void* s, platform::ServiceStatus* st) {
  ++g_calls;
  return platform::SystemServiceManager().queryProcessStatus(s, st);
}
uint32_t CountQueryBasic(void* s, platform::ServiceStatus* st) {
  ++g_calls;
  return platform::SystemServiceManager().queryBasicStatus(s, st);
}
uint32_t CountStart(void* s) {
  ++g_calls;
  return platform::SystemServiceManager().start(s);
}
void CountClose(void* h) { platform::SystemServiceManager().close(h); }
void CountSleep(uint32_t ms) { platform::SystemServiceManager().sleep(ms); }
const platform::ServiceManagerOps kCounting = {CountOpenManager, CountOpenService, CountQueryProcess, CountQueryBasic,
                                               CountStart,       CountClose,       CountSleep};

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A service left by an earlier run that broke off, and the files of the machine's data folder.
    Uninstall();
    std::u16string folder;
    ASSERT_TRUE(platform::CommonAppDataFolder(folder));
    dataFolder_ = std::filesystem::path(folder) / "zorvel" / "quillane";
    std::error_code ec;
    std::filesystem::remove_all(dataFolder_, ec);
  }
  void TearDown() override {
    Uninstall();
    std::error_code ec;
    std::filesystem::remove_all(dataFolder_, ec);
  }
  static void Uninstall() {
    const uint32_t processId = Status().processId;
    RunQlxd({u"uninstall"});
    test::WaitUntil([] { return Status().currentState == 0; }, 30000);
    // The service process should be gone with the service; if not, it goes by its identifier.
    KillProcess(processId);
  }

  std::filesystem::path dataFolder_;
};

TEST_F(ServiceManagerTest, AServiceThatIsNotInstalledCannotBeReached) {
  LogCapture log;
  uint32_t count = 0;
  EXPECT_EQ(QLX_EnumPortName(Q(kPipeTarget), &count, nullptr), QLX_ERR_CONNECT_FAILED);
  EXPECT_TRUE(log.Contains(",OpenService,0,424,CLocalConnection::StartServiceW"));
}

TEST_F(ServiceManagerTest, ClientsStartTheInstalledServiceAndThenFindItRunning) {
  ASSERT_EQ(RunQlxd({u"install"}), 0);
  EXPECT_TRUE(test::Exists(dataFolder_ / "qlx.portcapability"));
  ASSERT_EQ(Status().currentState, platform::kServiceStopped);

  // The first call starts it through the service manager.
  {
    LogCapture log;
    QLX_CHAR name[16] = {};
    uint32_t count = 16;
    ASSERT_EQ(QLX_AddPort(Q(kPipeTarget), &count, name), QLX_OK);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name)), u"LMVPRT001");
    EXPECT_TRUE(log.Contains("StartService Success"));
    EXPECT_EQ(Status().currentState, platform::kServiceRunning);
  }
  // The service answers from the machine's own files.
  uint32_t value = 0;
  EXPECT_EQ(QLX_GetPortConfigNumber(nullptr, Q(u"LMVPRT001"), 5, &value), QLX_OK);

  // A second call finds the pipe and makes no service call.
  {
    LogCapture log;
    g_calls = 0;
    platform::SetServiceManagerForTesting(&kCounting);
    uint32_t count = 0;
    EXPECT_EQ(QLX_EnumPortName(Q(kPipeTarget), &count, nullptr), QLX_ERR_BUFFER_TOO_SMALL);
    platform::SetServiceManagerForTesting(nullptr);
    EXPECT_EQ(count, 11u);
    EXPECT_EQ(g_calls.load(), 0);
    EXPECT_FALSE(log.Contains("StartService"));
  }

  // Stopped again, while another process holds the marker: the client waits, then starts it.
  StopService();
  const test::TempFolder scratch;
  const auto held = scratch.Path() / "held";
  const auto release = scratch.Path() / "release";
  test::ChildProcess holder;
  ASSERT_TRUE(holder.Start(test::HostPath(QLX_MARKER_HOLDER),
                           {u"-", test::PathU16(held), test::PathU16(release), u"60000"}));
  ASSERT_TRUE(test::WaitUntil([&] { return test::Exists(held); }, 30000));
  LogCapture log;
  auto call = std::async(std::launch::async, [] {
    uint32_t count = 0;
    return QLX_EnumPortName(Q(kPipeTarget), &count, nullptr);
  });
  ASSERT_TRUE(log.WaitFor("Installer Running", 30000));
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  test::WriteBytes(release, "1");
  ASSERT_TRUE(holder.Wait(30000));
  EXPECT_EQ(call.get(), QLX_ERR_BUFFER_TOO_SMALL);
  const std::vector<std::string> records = log.Records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const std::string& r) {
                            return r.find("Installer Running") != std::string::npos &&
                                   r.find("Success") == std::string::npos;
                          }),
            1);
  EXPECT_TRUE(log.Contains("Installer Running Success"));
  EXPECT_TRUE(log.Contains("StartService Success"));
}

}  // namespace
}  // namespace qlx
