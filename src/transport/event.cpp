/*
 * Wraps the platform layer's events and threads. An event that could not be created ignores being
 * set, reset or pulsed, and a wait on it succeeds at once. A thread object is itself an event that
 * carries the stop request, while its Wait and GetHandle refer to the running thread instead.
 */
#include "transport/event.h"

namespace qlx {

CEvent::CEvent(bool manualReset, bool initiallySet) : event_(manualReset, initiallySet) {}

CEvent::~CEvent() {
  if (event_.Valid()) event_.Set();
}

void CEvent::Set(bool on) {
  if (!event_.Valid()) return;
  if (on) {
    event_.Set();
  } else {
    event_.Reset();
  }
}

void CEvent::Reset() {
  if (event_.Valid()) event_.Reset();
}

void CEvent::Pulse() {
  if (event_.Valid()) event_.Pulse();
}

bool CEvent::Wait(uint32_t timeoutMs) {
  // Only a time-out is reported as false; an event that could not be created waits for nothing.
  if (!event_.Valid()) return true;
  return event_.Wait(timeoutMs);
}

bool CEvent::IsSet(uint32_t timeoutMs) { return Wait(timeoutMs); }

void* CEvent::GetHandle() { return event_.NativeHandle(); }

int WaitForAnyEvent(CEvent* const* events, int count, uint32_t timeoutMs) {
  // The limit is the size of natives: 64 events still fit, 65 are refused before the array is
  // touched.
  if (events == nullptr || count <= 0 || count > 64) return platform::kWaitFailed;
  platform::Event* natives[64];
  for (int i = 0; i < count; ++i) {
    if (events[i] == nullptr) return platform::kWaitFailed;
    natives[i] = events[i]->Native();
  }
  return platform::WaitForAny(natives, count, timeoutMs);
}

CThread::CThread() : CEvent(true, false) {}

CThread::~CThread() {
  // The stop request must come before the unlimited wait, or a routine that waits for it would
  // never end.
  CEvent::Set(true);
  thread_.WaitEnded(kWaitInfinite);
  // platform::Thread's destructor joins and releases the thread.
}

void CThread::Set(bool on) {
  if (on) CEvent::Set(true);
}

bool CThread::Wait(uint32_t timeoutMs) { return thread_.WaitEnded(timeoutMs); }

void* CThread::GetHandle() { return thread_.NativeHandle(); }

bool CThread::Start(Routine routine, void* argument, int* lastError) {
  // The stop event is not cleared here, so a restarted routine finds an earlier stop request still
  // set unless Reset was called.
  if (thread_.Running()) return false;
  return thread_.Start(routine, argument, lastError);
}

}  // namespace qlx
