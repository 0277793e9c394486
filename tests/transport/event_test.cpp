// CEvent, CThread and CLockEnter, and the platform wait that they stand on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "transport/event.h"
#include "transport/lock_enter.h"

namespace qlx {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(CEvent, ZeroWaitReportsTheStateAndAutoResetIsConsumed) {
  CEvent manual(true, false);
  EXPECT_FALSE(manual.Wait(0));
  manual.Set(true);
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.IsSet(0));  // a manual event stays set
  manual.Set(false);
  EXPECT_FALSE(manual.Wait(0));

  CEvent automatic(false, true);
  EXPECT_TRUE(automatic.Wait(0));
  EXPECT_FALSE(automatic.Wait(0));
  EXPECT_NE(automatic.GetHandle(), nullptr);
}

TEST(CEvent, WaitForAnyGivesTheLowestSignalledIndexOrTimesOut) {
  CEvent a(true, false), b(true, true), c(false, true);
  CEvent* events[3] = {&a, &b, &c};
  EXPECT_EQ(WaitForAnyEvent(events, 3, 0), 1);
  b.Reset();
  EXPECT_EQ(WaitForAnyEvent(events, 3, 0), 2);  // consumes c
  EXPECT_EQ(WaitForAnyEvent(events, 3, 20), platform::kWaitTimeout);
  CEvent* missing[2] = {&a, nullptr};
  EXPECT_EQ(WaitForAnyEvent(missing, 2, 0), platform::kWaitFailed);
}

TEST(CEvent, DestroyingAnEventWakesItsWaiter) {
  auto event = std::make_unique<CEvent>(true, false);
  std::atomic<bool> woke{false};
  std::atomic<bool> waiting{false};
  CEvent* raw = event.get();
  std::thread waiter([&] {
    waiting = true;
    woke = raw->Wait(kWaitInfinite);
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  event.reset();
  waiter.join();
  EXPECT_TRUE(woke);
}

// Regression: a Set followed at once by a Reset (the workers' idle events) and a Pulse must release
// the threads that wait at that moment, as Win32 events do.
TEST(CEvent, ASignalReleasesPresentWaitersEvenIfTheEventIsResetAtOnce) {
  for (bool manual : {true, false}) {
    for (bool pulse : {true, false}) {
      SCOPED_TRACE(std::string(manual ? "manual" : "auto") + (pulse ? " pulse" : " set and reset"));
      CEvent event(manual, false);
      std::atomic<int> result{-1};
      std::thread waiter([&] { result = event.Wait(5000) ? 1 : 0; });
      // Signal until the waiter has gone (it registers at some moment after its start).
      const auto start = Clock::now();
      while (result.load() < 0 && MsSince(start) < 3000) {
        if (pulse) {
          event.Pulse();
        } else {
          event.Set(true);
          event.Reset();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      waiter.join();
      EXPECT_EQ(result.load(), 1);
      EXPECT_LT(MsSince(start), 2500);
      EXPECT_FALSE(event.Wait(0));  // nothing is left set behind
    }
  }
}

TEST(CEvent, AnAutoResetSignalReleasesOneWaiterOnly) {
  CEvent event(false, false);
  std::atomic<int> released{0};
  std::thread a([&] { released += event.Wait(300) ? 1 : 0; });
  std::thread b([&] { released += event.Wait(300) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  event.Set(true);
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 1);
}

uint32_t WaitForStop(void* arg) {
  static_cast<CEvent*>(arg)->Wait(kWaitInfinite);
  return 0;
}

uint32_t ReturnAtOnce(void* arg) {
  static_cast<std::atomic<int>*>(arg)->fetch_add(1);
  return 0;
}

TEST(CThread, WaitWithoutAThreadIsFalseAtOnce) {
  CThread thread;
  const auto start = Clock::now();
  EXPECT_FALSE(thread.Wait(1000));
  EXPECT_LT(MsSince(start), 500);
  EXPECT_EQ(thread.GetHandle(), nullptr);
}

TEST(CThread, StartRefusesWhileRunningAndRestartsAfterTheEnd) {
  CEvent release(true, false);
  CThread thread;
  ASSERT_TRUE(thread.Start(WaitForStop, &release));
  EXPECT_FALSE(thread.Wait(0));
  std::atomic<int> runs{0};
  EXPECT_FALSE(thread.Start(ReturnAtOnce, &runs));  // still running
  EXPECT_TRUE(thread.IsRunning());
  release.Set(true);
  EXPECT_TRUE(thread.Wait(kWaitInfinite));
  EXPECT_TRUE(thread.Wait(0));  // the ended thread stays known

  ASSERT_TRUE(thread.Start(ReturnAtOnce, &runs));
  EXPECT_TRUE(thread.Wait(kWaitInfinite));
  EXPECT_EQ(runs.load(), 1);
}

uint32_t WaitForOwnStop(void* arg) {
  // The routine is handed its own CThread: its stop event is the inherited CEvent.
  static_cast<CThread*>(arg)->CEvent::Wait(kWaitInfinite);
  return 0;
}

TEST(CThread, DestructorSetsTheStopEventAndJoins) {
  auto thread = std::make_unique<CThread>();
  ASSERT_TRUE(thread->Start(WaitForOwnStop, thread.get()));
  thread->Set(false);  // off does nothing
  EXPECT_FALSE(thread->Wait(20));
  thread.reset();  // would hang if the stop event were not set
}

TEST(CLockEnter, IsReentrantAndNullIsHarmless) {
  platform::CriticalSection section;
  std::atomic<bool> entered{false};
  std::thread other;
  {
    CLockEnter outer(&section);
    CLockEnter inner(&section);
    CLockEnter none(nullptr);
    other = std::thread([&] {
      CLockEnter lock(&section);
      entered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered);  // held twice by this thread
  }
  other.join();  // leaving both guards released it
  EXPECT_TRUE(entered);
}

}  // namespace
}  // namespace qlx
