// The factory that chooses and initialises the back-end of one operation, for the exports and for
// the service, which answers the same operations for its clients.
#pragma once

#include <cstdint>
#include <memory>

#include "core/port_config.h"
#include "network/protocol.h"

namespace qlx {

// A NULL or empty target is local; anything else is "host:port" for the service.
inline bool IsLocalTarget(const char16_t* target) { return target == nullptr || target[0] == u'\0'; }

// 0 with the back-end in *config, or a result code with *config set to nullptr. The caller owns
// the back-end and deletes it after exactly one operation.
uint32_t CreatePortConfig(const char16_t* target, const char16_t* fileName, bool createIfMissing,
                          IPortConfig** config);

// The back-end for one operation of `row` (its file and creation flag) on `target`, owned by
// `backend`, with the row's missing-file rule applied to the factory's result:
// - 0 with the back-end;
// - 0 without one when the file is missing and the rule makes that a success (nothing to delete,
//   an empty port list): the operation then has nothing to do and nothing to hand back;
// - otherwise the code as the operation reports it (QLX_ERR_PORT_NOT_FOUND for an operation on a
//   port of a missing file, the factory's own code for the rest).
uint32_t OpenBackend(const char16_t* target, const CommandInfo& row, std::unique_ptr<IPortConfig>& backend);

// Test seam (not exported): while set, CreatePortConfig calls this instead of building a real
// back-end. It receives the same arguments and follows the same contract.
using PortConfigFactory = uint32_t (*)(const char16_t* target, const char16_t* fileName, bool createIfMissing,
                                       IPortConfig** config);
void SetPortConfigFactoryForTesting(PortConfigFactory factory);

}  // namespace qlx
