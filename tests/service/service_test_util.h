// Helpers of the service suites: request frames built byte by byte (independently of the code
// under test), a raw client of the TCP listener and of the pipe, and a service manager stand-in.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/pipe.h"
#include "platform/service.h"

namespace qlx::test {

// A request frame: the fixed part with the given counts, then the numbers, the strings (each
// with its NUL) and the bytes. `dataSize` overrides d and `length` the length field when not ~0.
std::string RequestFrame(uint32_t command, const std::vector<uint32_t>& numbers,
                         const std::vector<std::u16string>& strings, const std::string& bytes = std::string(),
                         uint32_t dataSize = ~0u, uint32_t length = ~0u);
std::vector<uint8_t> Bytes(const std::string& s);
std::string Str(const std::vector<uint8_t>& v);

// A blocking client of one connection to the service, over TCP or the pipe.
class RawClient {
 public:
  virtual ~RawClient() = default;
  virtual bool Send(const std::string& bytes) = 0;
  // Reads exactly `size` bytes within the time-out; false when the connection ended or the time
  // ran out first.
  virtual bool Receive(size_t size, std::string& bytes, uint32_t timeoutMs) = 0;
  // true when the service closes the connection within the time-out (bytes it sends first are
  // dropped).
  virtual bool WaitClosed(uint32_t timeoutMs) = 0;
  // The next frame, keep-alives skipped: false when none arrived in time. The bytes of a frame
  // cut off by the time-out are kept for the next call.
  bool ReceiveFrame(std::string& frame, uint32_t timeoutMs);

 private:
  std::string pending_;  // the start of the next frame
};

// `receiveBuffer` > 0: the socket's receive buffer in bytes, set before it connects.
std::unique_ptr<RawClient> ConnectTcp(uint16_t port, int receiveBuffer = 0);
// The same on ::1.
std::unique_ptr<RawClient> ConnectTcp6(uint16_t port);
std::unique_ptr<RawClient> ConnectPipe(const std::u16string& name);

// A pipe name private to this process and call ("\\.\pipe\qlx-test-..." on Windows, a socket in
// `folder` on POSIX).
std::u16string PrivatePipeName(const std::u16string& folder);
// A marker name private to this process and call.
std::u16string PrivateMarkerName();

// A scripted service manager for one service, installed for its lifetime. Every call is counted;
// `onStart` runs when the service is started.
class FakeServiceManager {
 public:
  FakeServiceManager();
  ~FakeServiceManager();

  std::mutex mutex;
  platform::Error openManagerError;
  platform::Error openServiceError;
  platform::Error queryError;
  platform::Error startError;
  platform::ServiceStatus status;  // what a query reports
  std::function<void()> onStart;   // called (outside the lock) by a successful start
  std::function<void()> onSleep;   // called for each pause of the wait loop
  // Counted under the mutex; atomic so that a test may read them while a call runs.
  std::atomic<int> calls{0};        // every call of any kind
  std::atomic<int> starts{0};
  std::atomic<int> sleeps{0};
  std::atomic<int> openHandles{0};  // opened and not yet closed

  static FakeServiceManager* current;
};

}  // namespace qlx::test
