/*
 * Picks the back-end of one call: a test factory if set, else the local one for a null or empty
 * target, else the network one, which is given neither file name nor creation flag.
 */
#include "api/factory.h"

#include <atomic>

#include "core/result_codes.h"
#include "local/local_backend.h"
#include "network/network_backend.h"

namespace qlx {

namespace {
std::atomic<PortConfigFactory> g_testFactory{nullptr};
}

void SetPortConfigFactoryForTesting(PortConfigFactory factory) { g_testFactory.store(factory); }

uint32_t CreatePortConfig(const char16_t* target, const char16_t* fileName, bool createIfMissing,
                          IPortConfig** config) {
  if (config == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  *config = nullptr;
  // Loaded once, so the pointer tested is the one called.
  if (PortConfigFactory factory = g_testFactory.load()) return factory(target, fileName, createIfMissing, config);
  if (IsLocalTarget(target)) return OpenLocalPortConfig(fileName, createIfMissing, config);
  return OpenNetworkPortConfig(target, config);
}

}  // namespace qlx
