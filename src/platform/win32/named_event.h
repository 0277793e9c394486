// Named events that every account shares (the file lock, the service marker). Internal to
// src/platform/win32.
#pragma once

#include <string>

#include "platform/win32/handle.h"

namespace qlx::platform::win32 {

// The namespace of names seen from every session.
constexpr char16_t kGlobalPrefix[] = u"Global\\";

// Creates the event `name` (`flags` as CreateEventExW takes them), or opens it when it exists:
// GetLastError() then says ERROR_ALREADY_EXISTS. Every account may wait on it and signal it, and
// nothing more; only those rights are asked for, so that an event another account created opens.
// nullptr when it fails, with GetLastError().
HANDLE CreateSharedEvent(const std::u16string& name, DWORD flags);

}  // namespace qlx::platform::win32
