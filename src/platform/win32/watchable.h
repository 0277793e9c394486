// The Windows connections that the readiness watcher can wait for. Internal to src/platform/win32.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/listener.h"

namespace qlx::platform::win32 {

class WatchableConnection : public ServerConnection {
 public:
  // Readies a wait for something to read: nullptr when there is something already (bytes, the
  // peer's end, an error or an interrupt), otherwise a manual-reset event that becomes signalled
  // once there is. Called by the thread that serves the connection, between its reads.
  virtual HANDLE PrepareWatch() = 0;
};

}  // namespace qlx::platform::win32
