/*
 * Puts critical sections, ticks, sleep and thread ids behind the platform's own names, with
 * CRITICAL_SECTION kept inside Impl.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <process.h>

#include <atomic>
#include <cerrno>

#include "platform/sync.h"
#include "platform/test_seams.h"

namespace qlx::platform {

struct CriticalSection::Impl {
  CRITICAL_SECTION section;
};

CriticalSection::CriticalSection() : impl_(new Impl) { InitializeCriticalSection(&impl_->section); }
CriticalSection::~CriticalSection() { DeleteCriticalSection(&impl_->section); }
void CriticalSection::Enter() { EnterCriticalSection(&impl_->section); }
void CriticalSection::Leave() { LeaveCriticalSection(&impl_->section); }

// Asks for the replaceable source on each call. The system count wraps after about 49.7 days, so
// compare times by unsigned difference.
uint32_t TickCount() {
  if (TickSource source = seams::Ticks()) return source();
  return GetTickCount();
}

void SleepMs(uint32_t ms) { Sleep(ms); }


uint64_t CurrentThreadId() { return GetCurrentThreadId(); }

}  // namespace qlx::platform
