// POSIX form of the synchronisation primitives: events with a list of registered waiters, so that
// one thread can wait for any of several events with Win32 semantics. An event may also carry
// descriptors whose readability ends a wait; such waits sleep in poll(2) on those descriptors and
// on an eventfd of the waiting thread, which a release writes to.
#include "platform/sync.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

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
//
// As with Win32 events, a Set releases the threads that wait at that moment even if the event is
// reset right after (a manual-reset event releases all of them, an auto-reset one exactly one and
// stays unset), and a Pulse releases the present waiters without leaving the event set. To that end
// each waiting thread registers a Waiter with every event it waits for; Set and Pulse "fire" the
// registered waiters under the event's lock, handing them the index of the event that released
// them, instead of letting them look at the flag later.

namespace {

struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  int fired = -1;        // index (in the waiter's own list) of the event that released it
  bool rescan = false;   // a descriptor was attached to one of its events: gather them again
  int wakeFd = -1;       // the thread's eventfd while it sleeps in poll(2)

  void Notify() {
    cv.notify_all();
    if (wakeFd >= 0) {
      const uint64_t one = 1;
      // A full counter still wakes the poll; nothing to do on failure.
      (void)!write(wakeFd, &one, sizeof one);
    }
  }
  // Under the event's lock: true when this call released the waiter.
  bool Fire(int index) {
    std::lock_guard<std::mutex> guard(mutex);
    if (fired >= 0) return false;
    fired = index;
    Notify();
    return true;
  }
  int Fired() {
    std::lock_guard<std::mutex> guard(mutex);
    return fired;
  }
};

struct Registration {
  Waiter* waiter;
  int index;
};

// One eventfd per thread that ever waited on a descriptor, closed when the thread ends.
class ThreadWakeFd {
 public:
  ThreadWakeFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ThreadWakeFd() {
    if (fd_ >= 0) close(fd_);
  }
  ThreadWakeFd(const ThreadWakeFd&) = delete;
  ThreadWakeFd& operator=(const ThreadWakeFd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

int CurrentThreadWakeFd() {
  thread_local ThreadWakeFd wake;
  return wake.Get();
}

void DrainWakeFd(int fd) {
  uint64_t value;
  while (read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
  }
}

}  // namespace

struct Event::Impl {
  std::mutex mutex;
  bool manualReset = false;
  bool set = false;
  std::vector<Registration> waiters;
  std::vector<int> readable;

  // Under `mutex`: releases the present waiters (all, or the first one not yet released by
  // another event for an auto-reset event). true when some waiter took the signal.
  bool FireLocked() {
    bool any = false;
    for (const Registration& r : waiters) {
      if (r.waiter->Fire(r.index)) {
        any = true;
        if (!manualReset) return true;
      }
    }
    return any;
  }
};

Event::Event(bool manualReset, bool initiallySet) : impl_(std::make_shared<Impl>()) {
  impl_->manualReset = manualReset;
  impl_->set = initiallySet;
}

Event::~Event() = default;

bool Event::Valid() const { return impl_ != nullptr; }

void Event::Set() {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  const bool taken = impl_->FireLocked();
  // An auto-reset event whose signal went to a waiter stays unset.
  if (impl_->manualReset || !taken) impl_->set = true;
}

void Event::Reset() {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->set = false;
}

void Event::Pulse() {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->FireLocked();
  impl_->set = false;
}

bool Event::Wait(uint32_t timeoutMs) {
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    if (impl_->set) {
      if (!impl_->manualReset) impl_->set = false;
      return true;
    }
    // A look without waiting needs no sleep (and no system call).
    if (timeoutMs == 0 && impl_->readable.empty()) return false;
  }
  Event* self = this;
  return WaitForAny(&self, 1, timeoutMs) == 0;
}

void* Event::NativeHandle() const { return impl_.get(); }

bool Event::AttachReadableDescriptor(intptr_t descriptor) {
  if (descriptor < 0) return false;
  std::lock_guard<std::mutex> guard(impl_->mutex);
  if (std::find(impl_->readable.begin(), impl_->readable.end(), static_cast<int>(descriptor)) ==
      impl_->readable.end()) {
    impl_->readable.push_back(static_cast<int>(descriptor));
  }
  // Threads already asleep do not watch the new descriptor yet.
  for (const Registration& r : impl_->waiters) {
    std::lock_guard<std::mutex> w(r.waiter->mutex);
    r.waiter->rescan = true;
    r.waiter->Notify();
  }
  return true;
}

void Event::DetachReadableDescriptor(intptr_t descriptor) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  auto& r = impl_->readable;
  r.erase(std::remove(r.begin(), r.end(), static_cast<int>(descriptor)), r.end());
}

namespace {

// Remaining milliseconds before the deadline for poll(2): -1 without limit, at least 0.
int PollTimeout(uint32_t timeoutMs, std::chrono::steady_clock::time_point deadline) {
  if (timeoutMs == kInfinite) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // Round up so that the poll does not end a fraction of a millisecond early and spin.
  return static_cast<int>(std::min<int64_t>((left.count() + 999) / 1000, 0x7FFFFFFF));
}

}  // namespace

int WaitForAny(Event* const* events, int count, uint32_t timeoutMs) {
  if (events == nullptr || count <= 0 || count > 64) return kWaitFailed;
  std::shared_ptr<Event::Impl> impls[64];
  for (int i = 0; i < count; ++i) {
    if (events[i] == nullptr || !events[i]->Valid()) return kWaitFailed;
    impls[i] = events[i]->impl_;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  Waiter waiter;
  std::vector<pollfd> fds;
  std::vector<int> owners;
  for (;;) {
    // Look at the events in order and register with each one not set, under its lock, so that a
    // Set after the look always reaches this waiter. The first set event (or one that released
    // the waiter meanwhile) ends the wait; the descriptors are gathered on the way.
    int registered = 0;
    fds.clear();
    owners.clear();
    waiter.rescan = false;
    for (int i = 0; i < count; ++i) {
      Event::Impl* e = impls[i].get();
      std::lock_guard<std::mutex> guard(e->mutex);
      {
        std::lock_guard<std::mutex> w(waiter.mutex);
        if (waiter.fired >= 0) break;
        if (e->set) {
          if (!e->manualReset) e->set = false;
          waiter.fired = i;
          break;
        }
        if (!e->readable.empty() && waiter.wakeFd < 0) waiter.wakeFd = CurrentThreadWakeFd();
      }
      e->waiters.push_back(Registration{&waiter, i});
      ++registered;
      for (int fd : e->readable) {
        fds.push_back(pollfd{fd, POLLIN, 0});
        owners.push_back(i);
      }
    }

    int ready = -1;
    if (waiter.Fired() < 0) {
      if (fds.empty() || waiter.wakeFd < 0) {
        std::unique_lock<std::mutex> lock(waiter.mutex);
        auto woken = [&waiter] { return waiter.fired >= 0 || waiter.rescan; };
        if (timeoutMs == kInfinite) {
          waiter.cv.wait(lock, woken);
        } else {
          waiter.cv.wait_until(lock, deadline, woken);
        }
      } else {
        fds.push_back(pollfd{waiter.wakeFd, POLLIN, 0});
        const int rc = poll(fds.data(), static_cast<nfds_t>(fds.size()), PollTimeout(timeoutMs, deadline));
        if (rc > 0) {
          for (size_t k = 0; k + 1 < fds.size(); ++k) {
            if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
              ready = owners[k];
              break;
            }
          }
        }
        DrainWakeFd(waiter.wakeFd);
      }
    }

    // Until it is unregistered everywhere an event may still release the waiter; that release
    // (which an auto-reset event paid for) is then the outcome.
    for (int i = 0; i < registered; ++i) {
      Event::Impl* e = impls[i].get();
      std::lock_guard<std::mutex> guard(e->mutex);
      auto& list = e->waiters;
      list.erase(std::remove_if(list.begin(), list.end(), [&waiter](const Registration& r) { return r.waiter == &waiter; }),
                 list.end());
    }
    const int fired = waiter.Fired();
    if (fired >= 0) return fired;
    if (ready >= 0) return ready;
    if (timeoutMs != kInfinite && std::chrono::steady_clock::now() >= deadline) return kWaitTimeout;
  }
}

// ---- threads ------------------------------------------------------------------------------

namespace {

std::atomic<ThreadStartFilter> g_startFilter{nullptr};

struct ThreadState {
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
};

struct ThreadStart {
  ThreadRoutine routine;
  void* argument;
  ThreadState* state;
};

void* ThreadEntry(void* raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  start.routine(start.argument);
  std::lock_guard<std::mutex> guard(start.state->mutex);
  start.state->finished = true;
  start.state->cv.notify_all();
  return nullptr;
}

}  // namespace

struct Thread::Impl {
  pthread_t thread{};
  bool started = false;
  ThreadState state;

  bool Finished() {
    std::lock_guard<std::mutex> guard(state.mutex);
    return state.finished;
  }
  bool WaitFinished(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(state.mutex);
    auto done = [this] { return state.finished; };
    if (timeoutMs == kInfinite) {
      state.cv.wait(lock, done);
      return true;
    }
    return state.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
  }
};

Thread::Thread() : impl_(new Impl) {}

Thread::~Thread() {
  if (impl_->started) pthread_join(impl_->thread, nullptr);
}

bool Thread::Start(ThreadRoutine routine, void* argument, int* lastError) {
  if (impl_->started) {
    if (!impl_->Finished()) return false;
    pthread_join(impl_->thread, nullptr);
    impl_->started = false;
  }
  if (ThreadStartFilter filter = g_startFilter.load()) {
    if (!filter(routine, argument)) {
      if (lastError != nullptr) *lastError = EAGAIN;
      return false;
    }
  }
  {
    std::lock_guard<std::mutex> guard(impl_->state.mutex);
    impl_->state.finished = false;
  }
  auto* start = new ThreadStart{routine, argument, &impl_->state};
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
  if (!impl_->WaitFinished(timeoutMs)) return false;
  pthread_join(impl_->thread, nullptr);
  impl_->started = false;
  return true;
}

bool Thread::Running() const { return impl_->started && !impl_->Finished(); }

bool Thread::WaitEnded(uint32_t timeoutMs) {
  if (!impl_->started) return false;
  return impl_->WaitFinished(timeoutMs);
}

void* Thread::NativeHandle() const { return impl_->started ? impl_.get() : nullptr; }

void SetThreadStartFilterForTesting(ThreadStartFilter filter) { g_startFilter.store(filter); }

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
