#include "api/factory.h"

#include <atomic>
#include <memory>
#include <new>

#include "core/result_codes.h"
#include "local/local_port_config.h"
#include "network/network_port_config.h"

namespace qlx {

namespace {
std::atomic<PortConfigFactory> g_testFactory{nullptr};
}

void SetPortConfigFactoryForTesting(PortConfigFactory factory) { g_testFactory.store(factory); }

uint32_t CreatePortConfig(const char16_t* target, const char16_t* fileName, bool createIfMissing,
                          IPortConfig** config) {
  if (config == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  *config = nullptr;
  if (PortConfigFactory factory = g_testFactory.load()) return factory(target, fileName, createIfMissing, config);

  std::unique_ptr<IPortConfig> backend;
  const char16_t* source;
  if (!IsLocalTarget(target)) {
    backend.reset(new (std::nothrow) CNetworkPortConfig());
    if (backend == nullptr) return QLX_ERR_FAILED;
    source = target;
  } else {
    backend.reset(new (std::nothrow) CLocalPortConfig());
    if (backend == nullptr) return QLX_ERR_FAILED;
    source = fileName;
  }
  const uint32_t rc = backend->Initialize(source, createIfMissing);
  if (rc != 0) return rc;
  *config = backend.release();
  return 0;
}

}  // namespace qlx
