// CTurns: the order in which the service runs the operations of its connections on this
// machine's property files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace qlx::service {

// Runs the workers' operations one at a time, in the order they are asked for, as the
// library-wide lock serialises the local calls of one process; first come, first served, so that
// no connection waits behind a stream of others beyond the property file's lock time-out.
//
// A worker that finds no operation running runs its own and then, while others are waiting,
// theirs too, so that an operation starts as soon as the one before it ends instead of after the
// wake-up of a sleeping thread (that wake-up costs more than a read of the property file). A
// waiting worker only wakes to take its result, which it then writes while the next operations
// run. The running worker does not pay for those wake-ups either: each worker that takes its
// result first rouses the one next in line, which stands by (yielding, for a short while) and
// sees its result without being woken; only a worker that has gone back to sleep is woken by the
// running one. After `othersPerLead` operations for others the running passes to the worker of
// the next waiting one, so that no result waits for more than that many operations beyond its
// own.
class CTurns {
 public:
  static constexpr int kOthersPerLead = 32;

  explicit CTurns(int othersPerLead = kOthersPerLead) : othersPerLead_(othersPerLead) {}

  // Runs `operation` in its turn, on whichever worker runs then, and returns once it has run. The
  // operation hands its result back through what it captures; an exception it throws is dropped.
  void Run(const std::function<void()>& operation);

 private:
  enum Outcome { kPending, kDone, kLead };
  struct Job {
    explicit Job(const std::function<void()>& o) : operation(o) {}
    const std::function<void()>& operation;
    std::atomic<int> outcome{kPending};  // kDone: the operation has run; kLead: runs now
    bool sleeping = false;               // waits on `wake` (under the mutex)
    bool roused = false;                 // asked to stand by (under the mutex)
    std::condition_variable wake;
  };

  static void Perform(const Job& job) noexcept;
  // Waits, under `lock`, until the job is done or handed the running.
  void Await(Job& job, std::unique_lock<std::mutex>& lock);
  // Sets the outcome of a waiting job, under the mutex; wakes its worker only when it sleeps.
  static void Settle(Job& job, int outcome);

  const int othersPerLead_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Job>> waiting_;
  bool running_ = false;
};

}  // namespace qlx::service
