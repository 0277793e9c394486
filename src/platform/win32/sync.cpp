#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <process.h>

#include <atomic>
#include <cerrno>

#include "platform/sync.h"

namespace qlx::platform {

struct CriticalSection::Impl {
  CRITICAL_SECTION section;
};

CriticalSection::CriticalSection() : impl_(new Impl) { InitializeCriticalSection(&impl_->section); }
CriticalSection::~CriticalSection() { DeleteCriticalSection(&impl_->section); }
void CriticalSection::Enter() { EnterCriticalSection(&impl_->section); }
void CriticalSection::Leave() { LeaveCriticalSection(&impl_->section); }

struct Event::Impl {
  HANDLE handle = nullptr;
};

Event::Event(bool manualReset, bool initiallySet) : impl_(std::make_shared<Impl>()) {
  impl_->handle = CreateEventW(nullptr, manualReset ? TRUE : FALSE, initiallySet ? TRUE : FALSE, nullptr);
}

Event::~Event() {
  if (impl_->handle != nullptr) CloseHandle(impl_->handle);
}

bool Event::Valid() const { return impl_->handle != nullptr; }
void Event::Set() { SetEvent(impl_->handle); }
void Event::Reset() { ResetEvent(impl_->handle); }
void Event::Pulse() { PulseEvent(impl_->handle); }

bool Event::Wait(uint32_t timeoutMs) {
  return WaitForSingleObject(impl_->handle, timeoutMs == kInfinite ? INFINITE : timeoutMs) == WAIT_OBJECT_0;
}

void* Event::NativeHandle() const { return impl_->handle; }

// Sockets signal the event handle directly (WSAEventSelect in net.cpp).
bool Event::AttachReadableDescriptor(intptr_t /*descriptor*/) { return false; }
void Event::DetachReadableDescriptor(intptr_t /*descriptor*/) {}

int WaitForAny(Event* const* events, int count, uint32_t timeoutMs) {
  if (events == nullptr || count <= 0 || count > MAXIMUM_WAIT_OBJECTS) return kWaitFailed;
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  for (int i = 0; i < count; ++i) {
    if (events[i] == nullptr || !events[i]->Valid()) return kWaitFailed;
    handles[i] = static_cast<HANDLE>(events[i]->NativeHandle());
  }
  const DWORD rc = WaitForMultipleObjects(static_cast<DWORD>(count), handles, FALSE,
                                          timeoutMs == kInfinite ? INFINITE : timeoutMs);
  if (rc < WAIT_OBJECT_0 + static_cast<DWORD>(count)) return static_cast<int>(rc - WAIT_OBJECT_0);
  if (rc == WAIT_TIMEOUT) return kWaitTimeout;
  return kWaitFailed;
}

namespace {

std::atomic<ThreadStartFilter> g_startFilter{nullptr};

struct ThreadStart {
  ThreadRoutine routine;
  void* argument;
};

unsigned __stdcall ThreadEntry(void* raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  return start.routine(start.argument);
}

}  // namespace

struct Thread::Impl {
  HANDLE handle = nullptr;
};

Thread::Thread() : impl_(new Impl) {}

Thread::~Thread() {
  if (impl_->handle != nullptr) {
    WaitForSingleObject(impl_->handle, INFINITE);
    CloseHandle(impl_->handle);
  }
}

bool Thread::Start(ThreadRoutine routine, void* argument, int* lastError) {
  if (impl_->handle != nullptr) {
    if (WaitForSingleObject(impl_->handle, 0) == WAIT_TIMEOUT) return false;
    CloseHandle(impl_->handle);
    impl_->handle = nullptr;
  }
  if (ThreadStartFilter filter = g_startFilter.load()) {
    if (!filter(routine, argument)) {
      if (lastError != nullptr) *lastError = EAGAIN;
      return false;
    }
  }
  auto* start = new ThreadStart{routine, argument};
  const uintptr_t handle = _beginthreadex(nullptr, 0, ThreadEntry, start, 0, nullptr);
  if (handle == 0) {
    if (lastError != nullptr) *lastError = errno;
    delete start;
    return false;
  }
  impl_->handle = reinterpret_cast<HANDLE>(handle);
  return true;
}

bool Thread::Started() const { return impl_->handle != nullptr; }

bool Thread::Join(uint32_t timeoutMs) {
  if (impl_->handle == nullptr) return false;
  if (WaitForSingleObject(impl_->handle, timeoutMs == kInfinite ? INFINITE : timeoutMs) != WAIT_OBJECT_0) {
    return false;
  }
  CloseHandle(impl_->handle);
  impl_->handle = nullptr;
  return true;
}

bool Thread::Running() const {
  return impl_->handle != nullptr && WaitForSingleObject(impl_->handle, 0) == WAIT_TIMEOUT;
}

bool Thread::WaitEnded(uint32_t timeoutMs) {
  if (impl_->handle == nullptr) return false;
  return WaitForSingleObject(impl_->handle, timeoutMs == kInfinite ? INFINITE : timeoutMs) == WAIT_OBJECT_0;
}

void* Thread::NativeHandle() const { return impl_->handle; }

void SetThreadStartFilterForTesting(ThreadStartFilter filter) { g_startFilter.store(filter); }

namespace {
std::atomic<TickSource> g_tickSource{nullptr};
}

uint32_t TickCount() {
  if (TickSource source = g_tickSource.load()) return source();
  return GetTickCount();
}

void SleepMs(uint32_t ms) { Sleep(ms); }

void SetTickSourceForTesting(TickSource source) { g_tickSource.store(source); }

uint64_t CurrentThreadId() { return GetCurrentThreadId(); }

}  // namespace qlx::platform
