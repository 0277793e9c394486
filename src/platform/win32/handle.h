// Owners of the Win32 handles and allocations that src/platform/win32 holds, each released the
// one way its kind must be: a kernel handle (UniqueHandle, platform/system_handle.h), memory of
// LocalAlloc (what FormatMessage and the security-descriptor conversions hand out), memory of
// the process heap, a SID, a registered wait, a handle of the service manager, a registry key, an event source,
// and the two handles of a started process. Internal to src/platform/win32.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/system_handle.h"
#include "platform/unique_resource.h"

namespace qlx::platform::win32 {

using platform::UniqueHandle;

struct LocalMemoryTraits {
  using Handle = HLOCAL;
  static HLOCAL None() { return nullptr; }
  static void Release(HLOCAL memory) { LocalFree(memory); }
};
using UniqueLocalMemory = UniqueResource<LocalMemoryTraits>;

struct HeapMemoryTraits {
  using Handle = void*;
  static void* None() { return nullptr; }
  static void Release(void* memory) { HeapFree(GetProcessHeap(), 0, memory); }
};
using UniqueHeapMemory = UniqueResource<HeapMemoryTraits>;

// Unregistered with INVALID_HANDLE_VALUE: the release waits until a callback under way has
// returned, so that what the callback uses may go right after.
struct RegisteredWaitTraits {
  using Handle = HANDLE;
  static HANDLE None() { return nullptr; }
  static void Release(HANDLE wait) { UnregisterWaitEx(wait, INVALID_HANDLE_VALUE); }
};
using UniqueRegisteredWait = UniqueResource<RegisteredWaitTraits>;

struct ServiceHandleTraits {
  using Handle = SC_HANDLE;
  static SC_HANDLE None() { return nullptr; }
  static void Release(SC_HANDLE handle) { CloseServiceHandle(handle); }
};
using UniqueServiceHandle = UniqueResource<ServiceHandleTraits>;

struct RegistryKeyTraits {
  using Handle = HKEY;
  static HKEY None() { return nullptr; }
  static void Release(HKEY key) { RegCloseKey(key); }
};
using UniqueRegistryKey = UniqueResource<RegistryKeyTraits>;

// A SID of AllocateAndInitializeSid.
struct SidTraits {
  using Handle = PSID;
  static PSID None() { return nullptr; }
  static void Release(PSID sid) { FreeSid(sid); }
};
using UniqueSid = UniqueResource<SidTraits>;

// A handle of RegisterEventSourceW.
struct EventSourceTraits {
  using Handle = HANDLE;
  static HANDLE None() { return nullptr; }
  static void Release(HANDLE log) { DeregisterEventSource(log); }
};
using UniqueEventSource = UniqueResource<EventSourceTraits>;

// The process and thread handles of CreateProcessW's PROCESS_INFORMATION.
struct ProcessHandles {
  ProcessHandles() = default;
  explicit ProcessHandles(const PROCESS_INFORMATION& information)
      : process(information.hProcess), thread(information.hThread) {}
  UniqueHandle process;
  UniqueHandle thread;
};

}  // namespace qlx::platform::win32
