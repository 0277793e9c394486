/*
 * Asks, through the service manager, for the state of one named service, starts it and waits for
 * it to run. Each operation goes through OpenService, which makes sure the kept manager handle is
 * open and fills a service handle local to the operation. Errors travel up as return values, and
 * the failing call is named where the failure is seen. Start does not wait for the service;
 * WaitUntilRunning belongs after it, since it takes a stopped service for one that failed to
 * start.
 */
#include "transport/service_control.h"

#include <algorithm>

#include "platform/sync.h"

namespace qlx {

namespace {

void Fail(std::u16string* failedCall, const char16_t* call) {
  if (failedCall != nullptr) *failedCall = call;
}

}  // namespace

CServiceControl::CServiceControl(const char16_t* serviceName) : serviceName_(serviceName != nullptr ? serviceName : u"") {}

CServiceControl::~CServiceControl() = default;

platform::Error CServiceControl::OpenManager(std::u16string* failedCall) {
  if (manager_.Valid()) return platform::Error();
  const platform::Error rc = platform::OpenServiceManager(manager_);
  if (rc) Fail(failedCall, u"OpenSCManager");
  return rc;
}

platform::Error CServiceControl::OpenService(uint32_t access, platform::ServiceHandle& service, std::u16string* failedCall) {
  // OpenManager has already named its own call when it fails, so the error goes up without
  // OpenService being named over it.
  if (const platform::Error rc = OpenManager(failedCall)) return rc;
  const platform::Error rc = platform::OpenServiceByName(manager_, serviceName_, access, service);
  if (rc) Fail(failedCall, u"OpenService");
  return rc;
}

platform::Error CServiceControl::QueryState(uint32_t* state, std::u16string* failedCall) {
  platform::ServiceHandle service;
  if (const platform::Error rc = OpenService(platform::kServiceQueryStatus, service, failedCall)) return rc;
  platform::ServiceStatus status;
  const platform::Error rc = platform::QueryServiceProcessStatus(service, status);
  if (rc) {
    Fail(failedCall, u"QueryServiceStatusEx");
    return rc;
  }
  if (state != nullptr) *state = status.currentState;
  return platform::Error();
}

platform::Error CServiceControl::Start(std::u16string* failedCall) {
  platform::ServiceHandle service;
  if (const platform::Error rc = OpenService(platform::kServiceQueryStatus | platform::kServiceStart, service, failedCall)) {
    return rc;
  }
  const platform::Error rc = platform::StartServiceNoArguments(service);
  if (rc && rc != platform::ErrorKind::kServiceAlreadyRunning) {
    Fail(failedCall, u"StartService");
    return rc;
  }
  return platform::Error();
}

platform::Error CServiceControl::WaitUntilRunning(uint32_t* state, std::u16string* failedCall) {
  platform::ServiceHandle service;
  if (const platform::Error rc = OpenService(platform::kServiceQueryStatus, service, failedCall)) return rc;
  platform::ServiceStatus status;
  if (const platform::Error rc = platform::QueryServiceBasicStatus(service, status)) {
    Fail(failedCall, u"QueryServiceStatus");
    return rc;
  }
  // A service asked to start that is stopped again ended in its own start-up.
  auto failedToStart = [&] {
    // The lambda holds status by reference and so reports the latest query, whether the stop shows
    // before the loop or inside it.
    Fail(failedCall, u"ServiceMain");
    if (state != nullptr) *state = status.currentState;
    return status.exitCode != 0 ? platform::Error::FromSystem(status.exitCode)
                                : platform::Error::Of(platform::ErrorKind::kServiceNotActive);
  };
  if (status.currentState == platform::kServiceStopped) return failedToStart();
  uint32_t clock = platform::TickCount();
  uint32_t checkPoint = status.checkPoint;
  uint32_t waitHint = status.waitHint;
  while (status.currentState != platform::kServiceRunning) {
    // A hint of 30000 sleeps 3000 ms; 5000 gives 500, raised to 1000; 200000 gives 20000, cut to
    // 10000.
    platform::ServiceManager().sleep(std::min<uint32_t>(std::max<uint32_t>(waitHint / 10, 1000), 10000));
    if (const platform::Error rc = platform::QueryServiceBasicStatus(service, status)) {
      Fail(failedCall, u"QueryServiceStatus");
      return rc;
    }
    if (status.currentState == platform::kServiceStopped) return failedToStart();
    // Only a higher check point restarts the clock and takes over the new hint. The unsigned tick
    // difference stays right when the counter wraps. With a hint of 0 the loop ends after one
    // sleep of 1000 ms unless the check point has moved.
    if (status.checkPoint > checkPoint) {
      clock = platform::TickCount();
      checkPoint = status.checkPoint;
      waitHint = status.waitHint;
    } else if (platform::TickCount() - clock > waitHint) {
      break;
    }
  }
  if (state != nullptr) *state = status.currentState;
  return platform::Error();
}

}  // namespace qlx
