// The local back-end as the factory sees it: one function that builds it and loads its file.
#pragma once

#include <cstdint>

#include "core/port_config.h"

namespace qlx {

// Builds the back-end for one property file of the data folder, takes the file's lock and loads
// it. 0 with the back-end in *config (owned by the caller), or CLocalPortConfig::Initialize's
// code with *config set to nullptr; QLX_ERR_FAILED where no memory could be had.
uint32_t OpenLocalPortConfig(const char16_t* fileName, bool createIfMissing, IPortConfig** config);

}  // namespace qlx
