// UniqueHandle: owns one Win32 kernel handle (an event, a pipe instance, a file) and closes it
// when it goes. Internal to src/platform/win32. INVALID_HANDLE_VALUE counts as no handle.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/unique_resource.h"

namespace qlx::platform::win32 {

struct HandleTraits {
  using Handle = HANDLE;
  static HANDLE None() { return nullptr; }
  static void Release(HANDLE handle) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

// Takes a handle as Win32 calls hand it out: INVALID_HANDLE_VALUE becomes no handle.
class UniqueHandle : public UniqueResource<HandleTraits> {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : UniqueResource(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
};

}  // namespace qlx::platform::win32
