// The Windows connections that the readiness watcher can wait for. Internal to src/platform/win32.
#pragma once

#include "platform/listener.h"
#include "platform/win32/handle.h"  // <windows.h>

namespace qlx::platform::win32 {

class WatchableConnection : public ServerConnection {
 public:
  // Readies a wait for something to read: nullptr when there is something already (bytes, the
  // peer's end, an error or an interrupt), otherwise a manual-reset event that becomes signalled
  // once there is. Called by the thread that serves the connection, between its reads.
  virtual HANDLE PrepareWatch() = 0;
};

}  // namespace qlx::platform::win32
