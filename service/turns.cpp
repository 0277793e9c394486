#include "turns.h"

#include <chrono>
#include <thread>

namespace qlx::service {

namespace {

// How long a worker next in line for its result stands by before it sleeps: about one read of a
// property file; a change takes longer, and its result wakes the worker instead.
constexpr int64_t kStandByUs = 200;

}  // namespace

void CTurns::Perform(const Job& job) noexcept {
  try {
    job.operation();
  } catch (...) {
  }
}

void CTurns::Settle(Job& job, int outcome) {
  job.outcome.store(outcome, std::memory_order_release);
  // Under the mutex, so the job outlives the notice; a worker standing by sees the outcome itself.
  if (job.sleeping) job.wake.notify_one();
}

void CTurns::Await(Job& job, std::unique_lock<std::mutex>& lock) {
  const auto settled = [&] { return job.outcome.load(std::memory_order_acquire) != kPending; };
  job.sleeping = true;
  job.wake.wait(lock, [&] { return job.roused || settled(); });
  job.sleeping = false;
  if (!settled()) {
    // Next in line: stand by for as long as a read of the file takes, then sleep until settled.
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kStandByUs);
    while (!settled() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    lock.lock();
    job.sleeping = true;
    job.wake.wait(lock, settled);
    job.sleeping = false;
  }
  // Rouse the worker now next in line, so that it stands by when its result comes.
  if (!waiting_.empty()) {
    Job& next = *waiting_.front();
    if (!next.roused) {
      next.roused = true;
      if (next.sleeping) next.wake.notify_one();
    }
  }
}

void CTurns::Run(const std::function<void()>& operation) {
  const auto me = std::make_shared<Job>(operation);
  std::unique_lock<std::mutex> lock(mutex_);
  if (running_) {
    waiting_.push_back(me);
    Await(*me, lock);
    if (me->outcome.load(std::memory_order_acquire) == kDone) return;
    // Handed the running: still marked as running, and out of the queue.
  } else {
    running_ = true;
  }
  lock.unlock();
  Perform(*me);
  for (int others = 0; others < othersPerLead_; ++others) {
    lock.lock();
    if (waiting_.empty()) break;
    const std::shared_ptr<Job> next = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    Perform(*next);
    lock.lock();
    Settle(*next, kDone);
    lock.unlock();
  }
  if (!lock.owns_lock()) lock.lock();
  if (waiting_.empty()) {
    running_ = false;
  } else {
    const std::shared_ptr<Job> next = std::move(waiting_.front());
    waiting_.pop_front();
    Settle(*next, kLead);
  }
}

}  // namespace qlx::service
