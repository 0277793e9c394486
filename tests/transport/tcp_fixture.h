// Shared pieces of the TCP tests: a clock the test moves, and pumping a connection by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/sync.h"
#include "transport/connection.h"

namespace qlx::test {

// While alive, platform::TickCount returns what the test sets (or moves by `step` per call).
class FakeClock {
 public:
  explicit FakeClock(uint32_t step = 0) {
    Now().store(0x7FFFF000u);  // close to a wrap of the 32-bit counter on purpose
    Step().store(step);
    platform::SetTickSourceForTesting(Read);
  }
  ~FakeClock() { platform::SetTickSourceForTesting(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  void Advance(uint32_t ms) { Now().fetch_add(ms); }

 private:
  static std::atomic<uint32_t>& Now() {
    static std::atomic<uint32_t> now{0};
    return now;
  }
  static std::atomic<uint32_t>& Step() {
    static std::atomic<uint32_t> step{0};
    return step;
  }
  static uint32_t Read() { return Now().fetch_add(Step().load()); }
};

// Calls ReceiveAsync until it returns `wanted` or the time is up; the last result.
inline uint32_t PumpUntil(CConnection& connection, uint32_t wanted, uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  uint32_t r = connection.ReceiveAsync();
  while (r != wanted && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    r = connection.ReceiveAsync();
  }
  return r;
}

}  // namespace qlx::test
