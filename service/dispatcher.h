// Answers one split request by running its operation on this machine's property files, through
// the library's factory with an empty (local) target, exactly as the export of the same name
// would: the same file, the same creation flag, the same argument checks and the same
// translation of a missing file.
#pragma once

#include <cstdint>
#include <vector>

#include "diagnosis/failure_reason.h"
#include "request.h"
#include "turns.h"

namespace qlx::service {

class CRequestDispatcher {
 public:
  // The reply frame for the request. Never throws: a failure inside becomes the result code of
  // the reply (0x80000001 for memory exhaustion). Safe to call from many threads at once: the
  // operations on the files run one at a time, in the order they come.
  std::vector<uint8_t> Answer(const ServiceRequest& request);
  // Why `command` failed with `result`, found in the service's files now, in its turn among the
  // operations (so that no save is half-way while the files are read). Never throws.
  FailureReason Diagnose(uint32_t command, uint32_t result);

 private:
  CTurns turns_;
};

}  // namespace qlx::service
