// Kernel synchronisation for the portable code: a re-entrant critical section, the tick count and
// sleeping. (Waits for I/O belong to the objects that do the I/O: net.h, pipe.h, listener.h.)
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace qlx::platform {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Re-entrant: the owning thread may enter it again; it must leave as often as it entered.
class CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void Enter();
  void Leave();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Milliseconds since an arbitrary start, wrapping at 2^32. Tests may replace the source.
uint32_t TickCount();
void SleepMs(uint32_t ms);

// Milliseconds of std::chrono::steady_clock: one clock for the times that one part of a process
// stamps and another compares (a request's arrival, a thread's lock deadline). Not replaceable.
inline uint64_t SteadyMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Test seam: while a source is installed, TickCount returns its value. Not exported.
using TickSource = uint32_t (*)();
void SetTickSourceForTesting(TickSource source);

// Identifier of the calling thread, for diagnostics.
uint64_t CurrentThreadId();

}  // namespace qlx::platform
