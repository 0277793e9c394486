/*
 * Turns an operation's target and table row into a back-end object. A test factory, when one is
 * set, takes the request; otherwise a null or empty target opens the local files and anything else
 * goes to the network service. OpenBackend takes ownership of the result first and then rewrites a
 * missing-file code by the row's rule, so QLX_OK can arrive with an empty pointer.
 */
#include "api/factory.h"

#include <atomic>

#include "core/result_codes.h"
#include "local/local_backend.h"
#include "network/network_backend.h"

namespace qlx {

namespace {

std::atomic<PortConfigFactory> g_testFactory{nullptr};

// What an operation of `rule` reports when the factory found that its file does not exist; every
// other result passes unchanged.
uint32_t ApplyMissingFileRule(uint32_t rc, MissingFileRule rule) {
  if (rc != QLX_ERR_FILE_NOT_FOUND) return rc;
  switch (rule) {
    case MissingFileRule::kPortNotFound:
      return QLX_ERR_PORT_NOT_FOUND;
    case MissingFileRule::kNothing:
    case MissingFileRule::kNoPorts:
      return QLX_OK;
    case MissingFileRule::kUnchanged:
      return rc;
  }
  return rc;
}

}  // namespace

void SetPortConfigFactoryForTesting(PortConfigFactory factory) { g_testFactory.store(factory); }

uint32_t CreatePortConfig(const char16_t* target, const char16_t* fileName, bool createIfMissing,
                          IPortConfig** config) {
  if (config == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  *config = nullptr;
  if (PortConfigFactory factory = g_testFactory.load()) return factory(target, fileName, createIfMissing, config);
  if (IsLocalTarget(target)) return OpenLocalPortConfig(fileName, createIfMissing, config);
  return OpenNetworkPortConfig(target, config);
}

uint32_t OpenBackend(const char16_t* target, const CommandInfo& row, std::unique_ptr<IPortConfig>& backend) {
  backend.reset();
  IPortConfig* raw = nullptr;
  const uint32_t rc = CreatePortConfig(target, FileNameOf(row), row.createIfMissing, &raw);
  // Adopted before the code is looked at, so a back-end handed out beside an error is still freed.
  backend.reset(raw);
  return rc == QLX_OK ? rc : ApplyMissingFileRule(rc, row.missing);
}

}  // namespace qlx
