// The service under the Service Control Manager of the test's Wine prefix: `qlxd install`, a
// client starting it through StartServiceW, a client finding it running, the marker held by
// another process, and a service that is not installed. Windows only, in a Wine prefix made for the
// suite run: it registers the service with the prefix's service manager and uses its C:\ProgramData.
#include <gtest/gtest.h>

#include "support/os_headers.h"

#include <sddl.h>
#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/access_rights.h"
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
  if (platform::OpenServiceManager(manager).ok() &&
      platform::OpenServiceByName(manager, kServiceName, platform::kServiceQueryStatus, service).ok()) {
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
platform::Error CountOpenManager(void** m) {
  ++g_calls;
  return platform::SystemServiceManager().openManager(m);
}
platform::Error CountOpenService(void* m, const std::u16string& n, uint32_t a, void** s) {
  ++g_calls;
  return platform::SystemServiceManager().openService(m, n, a, s);
}
platform::Error CountQueryProcess(void* s, platform::ServiceStatus* st) {
  ++g_calls;
  return platform::SystemServiceManager().queryProcessStatus(s, st);
}
platform::Error CountQueryBasic(void* s, platform::ServiceStatus* st) {
  ++g_calls;
  return platform::SystemServiceManager().queryBasicStatus(s, st);
}
platform::Error CountStart(void* s) {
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
    const std::string why = test::WhyNotOwnSystemDataFolder();
    if (!why.empty()) GTEST_SKIP() << why;
    Uninstall();
    std::u16string folder;
    ASSERT_TRUE(platform::CommonAppDataFolder(folder));
    dataFolder_ = std::filesystem::path(folder) / "zorvel" / "quillane";
    // The service starts without a data folder, as on a machine where it was never installed.
    ASSERT_TRUE(test::ClearFolder(dataFolder_));
    std::error_code ec;
    ASSERT_TRUE(std::filesystem::remove(dataFolder_, ec)) << ec.message();
  }
  void TearDown() override {
    if (dataFolder_.empty()) return;
    if (HasFailure()) std::cout << test::DescribeFolder(dataFolder_);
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


// The four entries of the service's access list, in order, as (SID text, rights).
std::vector<std::pair<std::wstring, DWORD>> Entries(PSECURITY_DESCRIPTOR descriptor) {
  std::vector<std::pair<std::wstring, DWORD>> entries;
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) || !present || acl == nullptr) return entries;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) break;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    LPWSTR sid = nullptr;
    std::wstring text = L"?";
    if (ConvertSidToStringSidW(&allowed->SidStart, &sid)) {
      text = sid;
      LocalFree(sid);
    }
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || allowed->Header.AceFlags != 0) text += L" (not plain)";
    entries.emplace_back(text, allowed->Mask);
  }
  return entries;
}

const std::vector<std::pair<std::wstring, DWORD>> kServiceEntries = {
    {L"S-1-5-18", SERVICE_ALL_ACCESS},
    {L"S-1-5-32-544", SERVICE_ALL_ACCESS},
    {L"S-1-5-4", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_START},
    {L"S-1-5-11", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_START},
};

// Built in memory: exactly the four entries; the users get neither stop, change, delete nor the
// rights over the list itself.
TEST(ServiceSecurityDescriptorTest, UsersMayQueryAndStartAdministratorsAndSystemEverything) {
  std::vector<uint8_t> descriptor;
  ASSERT_TRUE(platform::BuildServiceSecurityDescriptor(descriptor));
  ASSERT_TRUE(IsValidSecurityDescriptor(descriptor.data()));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor.data(), &control, &revision));
  EXPECT_NE(control & SE_SELF_RELATIVE, 0);
  EXPECT_EQ(GetSecurityDescriptorLength(descriptor.data()), descriptor.size());
  EXPECT_EQ(Entries(descriptor.data()), kServiceEntries);
  for (const DWORD forbidden : {DWORD{SERVICE_STOP}, DWORD{SERVICE_CHANGE_CONFIG}, DWORD{DELETE}, DWORD{WRITE_DAC},
                                DWORD{WRITE_OWNER}, DWORD{READ_CONTROL}, DWORD{SERVICE_USER_DEFINED_CONTROL}}) {
    EXPECT_EQ(platform::kServiceUserRights & forbidden, 0u) << forbidden;
  }
  PSID owner = nullptr;
  BOOL ownerDefaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor.data(), &owner, &ownerDefaulted));
  EXPECT_EQ(owner, nullptr);
}

bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

struct ServiceConfig {
  DWORD startType = 0;
  std::wstring commandLine;
  std::wstring account;
  std::wstring description;
  std::vector<SC_ACTION> actions;
  DWORD resetPeriod = 0;
  std::vector<BYTE> security;
};

// What the service manager holds about the registration.
ServiceConfig ReadConfig() {
  ServiceConfig config;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return config;
  SC_HANDLE service = OpenServiceW(manager, L"ZORVEL_Quillane", SERVICE_QUERY_CONFIG | READ_CONTROL);
  if (service != nullptr) {
    std::vector<BYTE> buffer(8192);
    DWORD needed = 0;
    if (QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                            static_cast<DWORD>(buffer.size()), &needed)) {
      const auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
      config.startType = c->dwStartType;
      config.commandLine = c->lpBinaryPathName != nullptr ? c->lpBinaryPathName : L"";
      config.account = c->lpServiceStartName != nullptr ? c->lpServiceStartName : L"";
    }
    if (QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, buffer.data(), static_cast<DWORD>(buffer.size()),
                             &needed)) {
      const auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer.data());
      config.description = d->lpDescription != nullptr ? d->lpDescription : L"";
    }
    if (QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(),
                             static_cast<DWORD>(buffer.size()), &needed)) {
      const auto* f = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer.data());
      config.resetPeriod = f->dwResetPeriod;
      if (f->lpsaActions != nullptr) config.actions.assign(f->lpsaActions, f->lpsaActions + f->cActions);
    }
    needed = 0;
    QueryServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    if (needed > 0) {
      config.security.resize(needed);
      if (!QueryServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, config.security.data(), needed, &needed)) {
        config.security.clear();
      }
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  // Wine's manager keeps no access list of its own: the one install wrote is in the
  // registration's "Security" value, where Windows' manager keeps it too.
  if (UnderWine() && Entries(config.security.data()).empty()) {
    std::vector<BYTE> value(4096);
    DWORD size = static_cast<DWORD>(value.size());
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\ZORVEL_Quillane\\Security", L"Security",
                     RRF_RT_REG_BINARY, nullptr, value.data(), &size) == ERROR_SUCCESS) {
      value.resize(size);
      config.security = value;
    }
  }
  return config;
}

// A parameter that install keeps with the registration; nullopt when there is none.
std::optional<std::wstring> Parameter(const wchar_t* name) {
  wchar_t value[512] = {};
  DWORD size = sizeof(value);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\ZORVEL_Quillane\\Parameters", name,
                   RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(value);
}

// A TCP port of the loopback that nothing listens on at the moment.
uint16_t UnusedPort() {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 0;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof(address);
  uint16_t port = 0;
  if (s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (s != INVALID_SOCKET) closesocket(s);
  WSACleanup();
  return port;
}

// With --listen the service starts with the system, and install starts it: a TCP client is
// answered before any local program has called. Without, it is started by its first client, and
// an install that changes a running service stops it so that it serves what is registered now.
TEST_F(ServiceManagerTest, InstallWithListenStartsTheServiceAtOnceAndWithoutLeavesItToTheFirstCall) {
  const uint16_t port = UnusedPort();
  ASSERT_NE(port, 0);
  const std::u16string address = u"127.0.0.1:" + std::u16string(test::U16(std::to_string(port)));
  ASSERT_EQ(RunQlxd({u"install", u"--listen", address + u",127.0.0.1:0", u"--allow", u"127.0.0.0/8"}), 0);
  ServiceConfig config = ReadConfig();
  EXPECT_EQ(config.startType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(Status().currentState, platform::kServiceRunning);
  EXPECT_EQ(Parameter(L"Listen"), std::wstring(address.begin(), address.end()) + L",127.0.0.1:0");
  EXPECT_EQ(Parameter(L"Allow"), std::wstring(L"127.0.0.0/8"));
  uint32_t count = 0;
  const uint32_t answered = QLX_EnumPortName(Q(address.c_str()), &count, nullptr);
  EXPECT_TRUE(answered == QLX_OK || answered == QLX_ERR_BUFFER_TOO_SMALL) << answered;

  const uint32_t processId = Status().processId;
  ASSERT_EQ(RunQlxd({u"install"}), 0);
  config = ReadConfig();
  EXPECT_EQ(config.startType, static_cast<DWORD>(SERVICE_DEMAND_START));
  EXPECT_EQ(Status().currentState, platform::kServiceStopped);
  KillProcess(processId);  // gone with the stop; should it not be, the next start meets no rival
  EXPECT_EQ(Parameter(L"Listen"), std::nullopt);
  EXPECT_EQ(Parameter(L"Allow"), std::nullopt);
  EXPECT_EQ(QLX_EnumPortName(Q(address.c_str()), &count, nullptr), QLX_ERR_CONNECT_FAILED);
}

TEST_F(ServiceManagerTest, InstallWritesTheRegistrationAndUpdatesAnExistingOne) {
  ASSERT_EQ(RunQlxd({u"install"}), 0);
  ServiceConfig config = ReadConfig();
  EXPECT_EQ(config.startType, static_cast<DWORD>(SERVICE_DEMAND_START));
  EXPECT_EQ(config.commandLine.find(L"--listen"), std::wstring::npos) << std::string(config.commandLine.begin(), config.commandLine.end());
  EXPECT_EQ(config.account, L"NT AUTHORITY\\LocalService");
  EXPECT_NE(config.description.find(L"port configuration"), std::wstring::npos);
  // Wine accepts the recovery actions but keeps none to show; Windows shows what was set.
  if (!(UnderWine() && config.actions.empty())) {
    ASSERT_EQ(config.actions.size(), 3u);
    EXPECT_EQ(config.actions[0].Type, SC_ACTION_RESTART);
    EXPECT_EQ(config.actions[1].Type, SC_ACTION_RESTART);
    EXPECT_EQ(config.actions[2].Type, SC_ACTION_NONE);
    EXPECT_EQ(config.resetPeriod, 86400u);
  }
  ASSERT_FALSE(config.security.empty());
  ASSERT_TRUE(IsValidSecurityDescriptor(config.security.data()));
  EXPECT_EQ(Entries(config.security.data()), kServiceEntries);

  // Installed again with TCP: the same registration, now with the option.
  ASSERT_EQ(RunQlxd({u"install", u"--listen", u"127.0.0.1:0"}), 0);
  config = ReadConfig();
  EXPECT_NE(config.commandLine.find(L"--listen 127.0.0.1:0"), std::wstring::npos);
  EXPECT_EQ(Entries(config.security.data()), kServiceEntries);
}

// Uninstall stops a running service before it removes the registration.
TEST_F(ServiceManagerTest, UninstallStopsTheRunningServiceFirst) {
  ASSERT_EQ(RunQlxd({u"install"}), 0);
  uint32_t count = 0;
  const uint32_t rc = QLX_EnumPortName(Q(kPipeTarget), &count, nullptr);
  ASSERT_TRUE(rc == QLX_OK || rc == QLX_ERR_BUFFER_TOO_SMALL) << rc;
  const uint32_t processId = Status().processId;
  ASSERT_NE(processId, 0u);
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(RunQlxd({u"uninstall"}), 0);
  EXPECT_EQ(Status().currentState, 0u);  // no longer registered
  EXPECT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
  CloseHandle(process);
}

}  // namespace
}  // namespace qlx
