// The replaceable table of service-manager calls and the handle that closes through it; the
// same on every system (each system supplies SystemServiceManager).
#include "platform/service.h"

#include <atomic>

namespace qlx::platform {

namespace {
// Borrowed, not copied: an installed table must outlive every call made through it.
std::atomic<const ServiceManagerOps*> g_testOps{nullptr};
}  // namespace

const ServiceManagerOps& ServiceManager() {
  // One load, so the null test and the dereference use the same pointer even if another thread
  // stores meanwhile.
  const ServiceManagerOps* ops = g_testOps.load();
  return ops != nullptr ? *ops : SystemServiceManager();
}

void SetServiceManagerForTesting(const ServiceManagerOps* ops) { g_testOps.store(ops); }

// Goes to the table in force at closing, so swap tables only while no handle is open.
void ServiceTableHandleTraits::Release(void* handle) { ServiceManager().close(handle); }

Error OpenServiceManager(ServiceHandle& manager) {
  void* h = nullptr;
  const Error rc = ServiceManager().openManager(&h);
  // On failure `manager` keeps what it held before.
  if (rc.ok()) manager.Reset(h);
  return rc;
}

Error OpenServiceByName(const ServiceHandle& manager, const std::u16string& name, uint32_t access,
                        ServiceHandle& service) {
  // Closed before the open, so a failure leaves `service` empty instead of holding the earlier
  // service.
  service.Close();
  void* h = nullptr;
  const Error rc = ServiceManager().openService(manager.Get(), name, access, &h);
  if (rc.ok()) service.Reset(h);
  return rc;
}

Error QueryServiceProcessStatus(const ServiceHandle& service, ServiceStatus& status) {
  return ServiceManager().queryProcessStatus(service.Get(), &status);
}

Error QueryServiceBasicStatus(const ServiceHandle& service, ServiceStatus& status) {
  return ServiceManager().queryBasicStatus(service.Get(), &status);
}

Error StartServiceNoArguments(const ServiceHandle& service) { return ServiceManager().start(service.Get()); }

}  // namespace qlx::platform
