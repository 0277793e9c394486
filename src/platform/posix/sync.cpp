// POSIX form of the synchronisation primitives.
#include "platform/sync.h"
#include "platform/test_seams.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace qlx::platform {

// ---- critical section ---------------------------------------------------------------------

struct CriticalSection::Impl {
  std::recursive_mutex mutex;
};

CriticalSection::CriticalSection() : impl_(new Impl) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
CriticalSection::~CriticalSection() = default;
void CriticalSection::Enter() { impl_->mutex.lock(); }
void CriticalSection::Leave() { impl_->mutex.unlock(); }

// ---- time ---------------------------------------------------------------------------------

uint32_t TickCount() {
  if (TickSource source = seams::Ticks()) return source();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The sum is made in 64 bits and then cut to 32: 4294968 s gives 4294968000 ms, returned as 704.
  // Elapsed time therefore needs an unsigned 32-bit subtraction.
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

void SleepMs(uint32_t ms) {
  // 1500 ms becomes 1 s and 500000000 ns; nanosleep rejects a nanosecond part of a full second or
  // more.
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted nanosleep writes the time left back into ts, so the next round sleeps only the
  // rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}


uint64_t CurrentThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

}  // namespace qlx::platform
