#include "platform/system_handle.h"

#include "platform/win32/handle.h"

namespace qlx::platform {

void KernelHandleTraits::Release(void* handle) {
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

}  // namespace qlx::platform
