// CServiceControl: the three things a client does with the service manager about one service:
// query its state, start it, and wait until it runs.
//
// Each operation opens the manager on first use (it stays open until the object is destroyed),
// opens the service for the rights it needs, and closes the service again. Each returns no error
// or the system's; on failure it stores the name of the failing call ("OpenSCManager",
// "OpenService", "QueryServiceStatusEx", "StartService", "QueryServiceStatus") in the caller's
// string. On a system without a service manager that the library drives (Linux), OpenService
// fails as for a service that is not installed.
//
// One thread uses an object; objects are not shared.
#pragma once

#include <cstdint>
#include <string>

#include "platform/service.h"

namespace qlx {

// The service behind the local pipe.
constexpr const char16_t* kServiceName = u"ZORVEL_Quillane";

class CServiceControl {
 public:
  explicit CServiceControl(const char16_t* serviceName);
  ~CServiceControl();  // closes the manager
  CServiceControl(const CServiceControl&) = delete;
  CServiceControl& operator=(const CServiceControl&) = delete;

  // The service's current state (dwCurrentState of QueryServiceStatusEx).
  platform::Error QueryState(uint32_t* state, std::u16string* failedCall);
  // StartServiceW without arguments; a service that runs already counts as started.
  platform::Error Start(std::u16string* failedCall);
  // Polls the state until the service runs: sleeps a tenth of the reported wait hint (at least
  // 1000 ms, at most 10000 ms) between queries, and gives up once more than the wait hint has
  // passed without the check point advancing. Stores the last state seen; 0 also when it gave
  // up before the service ran. A service that stops instead failed to start: its exit code is
  // returned (kServiceNotActive when it gave none) with "ServiceMain" as the failing call.
  platform::Error WaitUntilRunning(uint32_t* state, std::u16string* failedCall);

  const std::u16string& ServiceName() const { return serviceName_; }

 private:
  platform::Error OpenManager(std::u16string* failedCall);
  platform::Error OpenService(uint32_t access, platform::ServiceHandle& service, std::u16string* failedCall);

  platform::ServiceHandle manager_;
  std::u16string serviceName_;
};

}  // namespace qlx
