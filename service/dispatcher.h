// Answers one split request by running its operation on this machine's property files, through
// the library's factory with an empty (local) target, exactly as the export of the same name
// would: the same file, the same creation flag, the same argument checks and the same
// translation of a missing file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "diagnosis/failure_reason.h"
#include "request.h"

namespace qlx::service {

// Serialises the local operations of the service's connections in the order they arrive, as the
// library-wide lock serialises the local calls of one process. First come, first served, so that
// no connection waits behind a stream of others beyond the property file's lock time-out.
class CFifoLock {
 public:
  void Enter();
  void Leave();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t nextTicket_ = 0;
  uint64_t serving_ = 0;
};

class CRequestDispatcher {
 public:
  // The reply frame for the request. Never throws: a failure inside becomes the result code of
  // the reply (0x80000001 for memory exhaustion). Safe to call from many threads at once.
  std::vector<uint8_t> Answer(const ServiceRequest& request);
  // Why `command` failed with `result`, found in the service's files now, in its turn among the
  // operations (so that no save is half-way while the files are read). Never throws.
  FailureReason Diagnose(uint32_t command, uint32_t result);

 private:
  CFifoLock lock_;
};

}  // namespace qlx::service
