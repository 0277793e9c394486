// Kernel synchronisation for the portable code: a re-entrant critical section, events with
// timed waits (one or any of several), threads, the tick count and sleeping.
#pragma once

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

// An unnamed event. Manual-reset events stay set until reset; auto-reset events release one
// waiter and reset themselves. Safe to use from any thread. Destroying an event while another
// thread waits on it is allowed when the destroyer sets it first: the waiter returns normally.
class Event {
 public:
  Event(bool manualReset, bool initiallySet);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  bool Valid() const;
  void Set();
  void Reset();
  // Releases the waiters present now (all of them for a manual-reset event, one for an
  // auto-reset one) and leaves the event reset.
  void Pulse();
  // true when the event was set within the time-out; an auto-reset event is consumed.
  bool Wait(uint32_t timeoutMs);
  // The Win32 HANDLE on Windows; a pointer to the implementation elsewhere.
  void* NativeHandle() const;

  // POSIX: while a descriptor is attached, its readiness to be read (data, end of stream or an
  // error) also ends waits on this event, as if the event were set, without consuming it. The
  // socket layer uses this to wake a waiting thread when a connection has bytes
  // (WakeOnReadable in net.h). A descriptor must be detached before it is closed.
  // Windows ties sockets to the event handle itself (WSAEventSelect): Attach returns false.
  bool AttachReadableDescriptor(intptr_t descriptor);
  void DetachReadableDescriptor(intptr_t descriptor);

 private:
  friend int WaitForAny(Event* const* events, int count, uint32_t timeoutMs);
  struct Impl;
  // Shared with the threads that wait on it, so that a waiter woken by the destroyer's Set
  // never touches freed state.
  std::shared_ptr<Impl> impl_;
};

constexpr int kWaitTimeout = -1;
constexpr int kWaitFailed = -2;
// Index of the first set event among `events` (consuming it when auto-reset), kWaitTimeout,
// or kWaitFailed (bad arguments). At most 64 events.
int WaitForAny(Event* const* events, int count, uint32_t timeoutMs);

using ThreadRoutine = uint32_t (*)(void* argument);

// One running thread. Join or detach it before destroying the object.
class Thread {
 public:
  Thread();
  ~Thread();  // joins when still joinable
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // false (with the system's error number in lastError) when the thread could not be started.
  bool Start(ThreadRoutine routine, void* argument, int* lastError = nullptr);
  bool Started() const;
  // true when the thread has ended within the time-out (also when none was started: false).
  bool Join(uint32_t timeoutMs);
  // true while a started thread has not yet ended.
  bool Running() const;
  // true when a started thread has ended within the time-out; unlike Join the thread stays
  // known (Started remains true, Start may start the next one). false when none was started.
  bool WaitEnded(uint32_t timeoutMs);
  // The Win32 thread HANDLE on Windows, an opaque non-null value elsewhere; nullptr when no
  // thread was started.
  void* NativeHandle() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Test seam: while a filter is installed, Thread::Start asks it first and fails (as if the system
// had refused, with EAGAIN) when it answers false. Not exported.
using ThreadStartFilter = bool (*)(ThreadRoutine routine, void* argument);
void SetThreadStartFilterForTesting(ThreadStartFilter filter);

// Milliseconds since an arbitrary start, wrapping at 2^32. Tests may replace the source.
uint32_t TickCount();
void SleepMs(uint32_t ms);

// Test seam: while a source is installed, TickCount returns its value. Not exported.
using TickSource = uint32_t (*)();
void SetTickSourceForTesting(TickSource source);

// Identifier of the calling thread, for diagnostics.
uint64_t CurrentThreadId();

}  // namespace qlx::platform
