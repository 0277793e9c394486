// CEvent and CThread: the event and thread objects of the transport, over the platform layer.
//
// Both are embedded by value in their owners (or live on the stack of the operation that uses
// them) and are never copied. Every operation may be called from any thread.
#pragma once

#include <cstdint>

#include "platform/sync.h"

namespace qlx {

constexpr uint32_t kWaitInfinite = platform::kInfinite;

// An unnamed event, manual- or auto-reset as its owner chooses.
class CEvent {
 public:
  CEvent(bool manualReset, bool initiallySet);
  // Sets the event before it goes, so that no thread stays blocked on it.
  virtual ~CEvent();
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  // on: set; off: reset.
  virtual void Set(bool on);
  virtual void Reset();
  virtual void Pulse();
  // false only when the time-out passed; a failed wait (an event that could not be created)
  // counts as a success.
  virtual bool Wait(uint32_t timeoutMs);
  // Wait as a plain test of the state.
  virtual bool IsSet(uint32_t timeoutMs);
  // The system handle of the event (Win32 HANDLE on Windows).
  virtual void* GetHandle();

  // The event for platform::WaitForAny and the socket layer's readiness wake.
  platform::Event* Native() { return &event_; }

 private:
  platform::Event event_;
};

// Index of the first signalled event among `events` (consuming an auto-reset one),
// platform::kWaitTimeout, or platform::kWaitFailed (missing or invalid events, more than 64).
int WaitForAnyEvent(CEvent* const* events, int count, uint32_t timeoutMs);

// A thread; the inherited event is its stop event (manual reset, not set at first).
class CThread : public CEvent {
 public:
  using Routine = uint32_t (*)(void* argument);

  CThread();
  // Sets the stop event and waits without limit for a started thread to end: the owner must
  // make the routine return when asked before the CThread is destroyed.
  ~CThread() override;

  // on: sets the stop event; off: nothing.
  void Set(bool on) override;
  // Waits for the end of the thread: false when none was started or the time-out passed.
  bool Wait(uint32_t timeoutMs) override;
  // The system handle of the thread (Win32 HANDLE on Windows), nullptr when none was started.
  void* GetHandle() override;

  // Starts the routine with the argument unless a thread of this object still runs (false).
  // false also when the system refused, with its error number (errno) in *lastError.
  bool Start(Routine routine, void* argument, int* lastError = nullptr);
  // true while a started thread has not ended.
  bool IsRunning() const { return thread_.Running(); }

 private:
  platform::Thread thread_;
};

}  // namespace qlx
