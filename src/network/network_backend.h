// The network back-end as the factory sees it: one function that builds it, connection and all.
// The back-end's parts (the channel, the frame reader, the protocol) stay behind it.
#pragma once

#include <cstdint>

#include "core/port_config.h"

namespace qlx {

// Builds the back-end for a target "host:port" and opens its one connection. 0 with the back-end
// in *config (owned by the caller), or CNetworkPortConfig::Initialize's code with *config set to
// nullptr; QLX_ERR_FAILED where no memory could be had.
uint32_t OpenNetworkPortConfig(const char16_t* target, IPortConfig** config);

}  // namespace qlx
