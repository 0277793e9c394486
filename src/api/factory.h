// The factory that chooses and initialises the back-end of one exported call.
#pragma once

#include <cstdint>

#include "core/port_config.h"

namespace qlx {

// A NULL or empty target is local; anything else is "host:port" for the service.
inline bool IsLocalTarget(const char16_t* target) { return target == nullptr || target[0] == u'\0'; }

// 0 with the back-end in *config, or a result code with *config set to nullptr. The caller owns
// the back-end and deletes it after exactly one operation.
uint32_t CreatePortConfig(const char16_t* target, const char16_t* fileName, bool createIfMissing,
                          IPortConfig** config);

// Test seam (not exported): while set, CreatePortConfig calls this instead of building a real
// back-end. It receives the same arguments and follows the same contract.
using PortConfigFactory = uint32_t (*)(const char16_t* target, const char16_t* fileName, bool createIfMissing,
                                       IPortConfig** config);
void SetPortConfigFactoryForTesting(PortConfigFactory factory);

}  // namespace qlx
