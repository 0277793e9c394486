// What an export reports when the factory finds that the file it needs does not exist: the rule
// of the operation's row in the protocol table (MissingFileRule), shared by the exports and by the
// service, which answers the same operations for its clients.
#pragma once

#include <cstdint>

#include "network/protocol.h"
#include "qlx/qlx.h"

namespace qlx {

// The factory result `rc` as an export of that rule reports it. For kNoPorts and a missing file
// the count (when given) is set to 0. Every other result passes unchanged.
inline uint32_t TranslateFactoryResult(uint32_t rc, MissingFileRule rule, uint32_t* countOnMissing) {
  if (rc != QLX_ERR_FILE_NOT_FOUND) return rc;
  switch (rule) {
    case MissingFileRule::kPortNotFound:
      return QLX_ERR_PORT_NOT_FOUND;
    case MissingFileRule::kNothing:
      return QLX_OK;
    case MissingFileRule::kNoPorts:
      if (countOnMissing != nullptr) *countOnMissing = 0;
      return QLX_OK;
    case MissingFileRule::kUnchanged:
      return rc;
  }
  return rc;
}

}  // namespace qlx
