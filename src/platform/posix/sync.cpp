// POSIX form of the synchronisation primitives: mutex and condition-variable events with a
// waiter list so that one thread can wait for any of several events.
#include "platform/sync.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace qlx::platform {

// ---- critical section ---------------------------------------------------------------------

struct CriticalSection::Impl {
  std::recursive_mutex mutex;
};

CriticalSection::CriticalSection() : impl_(new Impl) {}
CriticalSection::~CriticalSection() = default;
void CriticalSection::Enter() { impl_->mutex.lock(); }
void CriticalSection::Leave() { impl_->mutex.unlock(); }

// ---- events -------------------------------------------------------------------------------

namespace {

struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool signalled = false;
};

}  // namespace

struct Event::Impl {
  std::mutex mutex;
  std::condition_variable cv;
  bool manualReset;
  bool set;
  std::vector<Waiter*> waiters;

  void NotifyLocked() {
    cv.notify_all();
    for (Waiter* w : waiters) {
      std::lock_guard<std::mutex> guard(w->mutex);
      w->signalled = true;
      w->cv.notify_all();
    }
  }
};

Event::Event(bool manualReset, bool initiallySet) : impl_(new Impl) {
  impl_->manualReset = manualReset;
  impl_->set = initiallySet;
}

Event::~Event() = default;

bool Event::Valid() const { return impl_ != nullptr; }

void Event::Set() {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->set = true;
  impl_->NotifyLocked();
}

void Event::Reset() {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->set = false;
}

void Event::Pulse() {
  // Waiters that are blocked now see the event set for an instant; nobody later does.
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->set = true;
  impl_->NotifyLocked();
  impl_->set = false;
}

bool Event::Wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  auto ready = [this] { return impl_->set; };
  if (timeoutMs == kInfinite) {
    impl_->cv.wait(lock, ready);
  } else if (!impl_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    return false;
  }
  if (!impl_->manualReset) impl_->set = false;
  return true;
}

void* Event::NativeHandle() const { return impl_.get(); }

int WaitForAny(Event* const* events, int count, uint32_t timeoutMs) {
  if (events == nullptr || count <= 0 || count > 64) return kWaitFailed;
  for (int i = 0; i < count; ++i) {
    if (events[i] == nullptr || !events[i]->Valid()) return kWaitFailed;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  Waiter waiter;
  for (;;) {
    // Check each event and register with it under its own lock, so that a Set after the
    // check always reaches this waiter.
    int found = -1;
    int registered = 0;
    for (int i = 0; i < count && found < 0; ++i) {
      Event::Impl* e = events[i]->impl_.get();
      std::lock_guard<std::mutex> guard(e->mutex);
      if (e->set) {
        if (!e->manualReset) e->set = false;
        found = i;
      } else {
        e->waiters.push_back(&waiter);
        ++registered;
      }
    }
    if (found < 0) {
      std::unique_lock<std::mutex> lock(waiter.mutex);
      auto signalled = [&waiter] { return waiter.signalled; };
      if (timeoutMs == kInfinite) {
        waiter.cv.wait(lock, signalled);
      } else {
        waiter.cv.wait_until(lock, deadline, signalled);
      }
      waiter.signalled = false;
    }
    for (int i = 0; i < registered; ++i) {
      Event::Impl* e = events[i]->impl_.get();
      std::lock_guard<std::mutex> guard(e->mutex);
      e->waiters.erase(std::remove(e->waiters.begin(), e->waiters.end(), &waiter), e->waiters.end());
    }
    if (found >= 0) return found;
    if (timeoutMs != kInfinite && std::chrono::steady_clock::now() >= deadline) {
      // One last look, so that an event set right at the deadline is not missed.
      for (int i = 0; i < count; ++i) {
        Event::Impl* e = events[i]->impl_.get();
        std::lock_guard<std::mutex> guard(e->mutex);
        if (e->set) {
          if (!e->manualReset) e->set = false;
          return i;
        }
      }
      return kWaitTimeout;
    }
  }
}

// ---- threads ------------------------------------------------------------------------------

namespace {

struct ThreadStart {
  ThreadRoutine routine;
  void* argument;
  std::atomic<bool>* finished;
};

void* ThreadEntry(void* raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  start.routine(start.argument);
  start.finished->store(true);
  return nullptr;
}

}  // namespace

struct Thread::Impl {
  pthread_t thread{};
  bool started = false;
  std::atomic<bool> finished{false};
};

Thread::Thread() : impl_(new Impl) {}

Thread::~Thread() {
  if (impl_->started) pthread_join(impl_->thread, nullptr);
}

bool Thread::Start(ThreadRoutine routine, void* argument, int* lastError) {
  if (impl_->started) {
    if (!impl_->finished.load()) return false;
    pthread_join(impl_->thread, nullptr);
    impl_->started = false;
  }
  impl_->finished.store(false);
  auto* start = new ThreadStart{routine, argument, &impl_->finished};
  const int rc = pthread_create(&impl_->thread, nullptr, ThreadEntry, start);
  if (rc != 0) {
    delete start;
    if (lastError != nullptr) *lastError = rc;
    return false;
  }
  impl_->started = true;
  return true;
}

bool Thread::Started() const { return impl_->started; }

bool Thread::Join(uint32_t timeoutMs) {
  if (!impl_->started) return false;
  if (timeoutMs != kInfinite) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!impl_->finished.load()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      SleepMs(1);
    }
  }
  pthread_join(impl_->thread, nullptr);
  impl_->started = false;
  return true;
}

bool Thread::Running() const { return impl_->started && !impl_->finished.load(); }

// ---- time ---------------------------------------------------------------------------------

namespace {
std::atomic<TickSource> g_tickSource{nullptr};
}

uint32_t TickCount() {
  if (TickSource source = g_tickSource.load()) return source();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

void SleepMs(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void SetTickSourceForTesting(TickSource source) { g_tickSource.store(source); }

uint64_t CurrentThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

}  // namespace qlx::platform
