/*
 * Supplies the plumbing of the service tests. RequestFrame builds the bytes a client sends, and
 * the Connect functions return a RawClient whose Send and Receive work on raw bytes over TCP or a
 * pipe. ReceiveFrame sits above both transports: it calls the virtual Receive for just the bytes
 * still lacking and cuts the stream into frames. Apart from that, FakeServiceManager installs a
 * table of plain functions that reach their script and counters through the static current
 * pointer, under its mutex. Time-outs are turned into one deadline at entry, so a peer that
 * trickles bytes cannot stretch a call.
 */
#include "service_test_util.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <atomic>
#include <chrono>

#include "core/text.h"
#include "platform/service.h"
#include "platform/sync.h"
#include "support/test_peer.h"

namespace qlx::test {

namespace {

// Milliseconds left, rounded down, so 0.9 ms gives 0. A passed deadline also gives 0; casting the
// negative count straight to unsigned would give a huge wait instead.
uint32_t Remaining(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
}

class TcpClient : public RawClient {
 public:
  explicit TcpClient(platform::Socket s) : owner_(std::move(s)), socket_(owner_.Get()) {}

  bool Send(const std::string& bytes) override {
    platform::Error error;
    return platform::SendAll(socket_, bytes.data(), bytes.size(), &error);
  }

  bool Receive(size_t size, std::string& bytes, uint32_t timeoutMs) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bytes.clear();
    // Large pieces: a client that takes a state of megabytes a few kilobytes a call is slow to
    // drain it under Wine, and a service may take it for one that does not read.
    std::vector<char> buffer(65536);
    while (bytes.size() < size) {
      platform::Error error;
      if (platform::WaitReadable(socket_, Remaining(deadline), &error) != 1) return false;
      // Never asks for more than the missing bytes: anything read past `size` would be lost to the
      // next call.
      const int64_t n = platform::ReceiveSome(socket_, buffer.data(), std::min(buffer.size(), size - bytes.size()), &error);
      // Zero is the peer's orderly end, negative an error. What arrived earlier stays in `bytes`,
      // and ReceiveFrame relies on that to keep a partial frame.
      if (n <= 0) return false;
      bytes.append(buffer.data(), static_cast<size_t>(n));
    }
    return true;
  }

  bool WaitClosed(uint32_t timeoutMs) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    for (;;) {
      platform::Error error;
      if (platform::WaitReadable(socket_, Remaining(deadline), &error) != 1) return false;
      // Data still queued has to be read off before the end of the stream shows. A failed read,
      // such as a reset, counts as closed too.
      if (platform::ReceiveSome(socket_, buffer, sizeof(buffer), &error) <= 0) return true;
    }
  }

 private:
  // Declared before socket_ because members are initialised in this order and socket_ is taken
  // from owner_.
  platform::Socket owner_;
  platform::SocketHandle socket_;
};

class PipeRawClient : public RawClient {
 public:
  platform::Error Open(const std::u16string& name) { return pipe_.Open(name); }

  bool Send(const std::string& bytes) override { return pipe_.Write(bytes.data(), bytes.size()).ok(); }

  bool Receive(size_t size, std::string& bytes, uint32_t timeoutMs) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bytes.clear();
    while (bytes.size() < size) {
      uint32_t got = 0;
      if (Read(static_cast<uint32_t>(size - bytes.size()), got, deadline)) return false;
      bytes.append(reinterpret_cast<const char*>(buffer_), got);
    }
    return true;
  }

  bool WaitClosed(uint32_t timeoutMs) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      uint32_t got = 0;
      const platform::Error rc = Read(sizeof(buffer_), got, deadline);
      // Tested before the general error check, since a time-out is also an error but means the
      // pipe is still open.
      if (rc == platform::ErrorKind::kTimedOut) return false;
      if (rc) return true;
    }
  }

 private:
  // One read of at most `size` bytes into buffer_: no error, kTimedOut, or the pipe's error.
  platform::Error Read(uint32_t size, uint32_t& got, std::chrono::steady_clock::time_point deadline) {
    // Callers may ask for more than buffer_ holds; they loop, so a shorter read is enough.
    if (size > sizeof(buffer_)) size = sizeof(buffer_);
    platform::Error rc = pipe_.BeginRead(buffer_, size, &got);
    // The wait only paces the loop; FinishRead decides whether the read is done, so waking early
    // just leads to another round.
    while (rc == platform::ErrorKind::kPending || rc == platform::ErrorKind::kIncomplete) {
      const uint32_t left = Remaining(deadline);
      if (left == 0) {
        // The unfinished read targets buffer_, which the next Read uses again, so it is cancelled
        // before returning.
        pipe_.CancelIo();
        return platform::Error(platform::ErrorKind::kTimedOut, 0);
      }
      pipe_.WaitRead(left);
      rc = pipe_.FinishRead(&got);
    }
    return rc;
  }

  platform::PipeClient pipe_;
  uint8_t buffer_[65536];
};

// ---- the fake service manager --------------------------------------------------------------

void* const kFakeHandle = reinterpret_cast<void*>(static_cast<uintptr_t>(0x51));

// Counts the call before looking at the scripted error, so failed attempts show in calls, while
// openHandles grows only on success. If the manager opens and the service does not, calls is 2 and
// openHandles 1 until the manager is closed.
platform::Error FakeOpenManager(void** manager) {
  auto* f = FakeServiceManager::current;
  std::lock_guard<std::mutex> guard(f->mutex);
  ++f->calls;
  if (f->openManagerError) return f->openManagerError;
  ++f->openHandles;
  *manager = kFakeHandle;
  return platform::Error();
}

platform::Error FakeOpenService(void* /*manager*/, const std::u16string& /*name*/, uint32_t /*access*/, void** service) {
  auto* f = FakeServiceManager::current;
  std::lock_guard<std::mutex> guard(f->mutex);
  ++f->calls;
  if (f->openServiceError) return f->openServiceError;
  ++f->openHandles;
  *service = kFakeHandle;
  return platform::Error();
}

platform::Error FakeQuery(void* /*service*/, platform::ServiceStatus* status) {
  auto* f = FakeServiceManager::current;
  std::lock_guard<std::mutex> guard(f->mutex);
  ++f->calls;
  if (f->queryError) return f->queryError;
  *status = f->status;
  return platform::Error();
}

platform::Error FakeStart(void* /*service*/) {
  auto* f = FakeServiceManager::current;
  std::function<void()> onStart;
  {
    std::lock_guard<std::mutex> guard(f->mutex);
    ++f->calls;
    if (f->startError) return f->startError;
    ++f->starts;
    // Copied under the lock and run after it is released: std::mutex is not recursive, so a
    // callback that locks it to change status would otherwise deadlock.
    onStart = f->onStart;
  }
  if (onStart) onStart();
  return platform::Error();
}

void FakeClose(void* /*handle*/) {
  auto* f = FakeServiceManager::current;
  std::lock_guard<std::mutex> guard(f->mutex);
  --f->openHandles;
}

// Does not pause, so a wait loop runs at full speed. onSleep lets a test change the reported
// status between two queries; like onStart, it runs outside the lock.
void FakeSleep(uint32_t /*ms*/) {
  auto* f = FakeServiceManager::current;
  std::function<void()> onSleep;
  {
    std::lock_guard<std::mutex> guard(f->mutex);
    ++f->sleeps;
    onSleep = f->onSleep;
  }
  if (onSleep) onSleep();
}

// Filled by position, so the order has to follow the members of ServiceManagerOps. FakeQuery takes
// two slots, and both queries therefore report the same status.
const platform::ServiceManagerOps kFakeOps = {FakeOpenManager, FakeOpenService, FakeQuery, FakeQuery,
                                              FakeStart,       FakeClose,       FakeSleep};

// Shared by pipe and marker names, so no two calls in a process get the same number until it
// wraps.
std::atomic<unsigned> g_nameCounter{0};

}  // namespace

FakeServiceManager* FakeServiceManager::current = nullptr;

FakeServiceManager::FakeServiceManager() {
  // Set before the table is installed, because the fakes use current without a null check; the
  // destructor undoes the two in reverse. There is one current, so instances must not overlap.
  current = this;
  platform::SetServiceManagerForTesting(&kFakeOps);
}

FakeServiceManager::~FakeServiceManager() {
  platform::SetServiceManagerForTesting(nullptr);
  current = nullptr;
}

std::string RequestFrame(uint32_t command, const std::vector<uint32_t>& numbers,
                         const std::vector<std::u16string>& strings, const std::string& bytes, uint32_t dataSize,
                         uint32_t length) {
  std::string data;
  for (const std::u16string& s : strings) data += UnitBytes(s + u'\0');
  data += bytes;
  // With the length in front, the fixed part is eight 32-bit fields, 32 bytes. Two numbers and
  // three data bytes make a body of 28 + 8 + 3 = 39 and a length of 43, as the length counts its
  // own four bytes.
  std::string body = U32Bytes(20) + U32Bytes(0) + U32Bytes(0) + U32Bytes(command) + U32Bytes(12) +
                     U32Bytes(static_cast<uint32_t>(numbers.size())) +
                     U32Bytes(dataSize != ~0u ? dataSize : static_cast<uint32_t>(data.size()));
  for (uint32_t n : numbers) body += U32Bytes(n);
  body += data;
  return U32Bytes(length != ~0u ? length : static_cast<uint32_t>(body.size() + 4)) + body;
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string Str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

bool RawClient::ReceiveFrame(std::string& frame, uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (pending_.size() >= 4) {
      const uint32_t length = U32At(pending_, 0);
      // A length of 4 or less has no body and is a keep-alive: its four bytes go and the loop
      // starts on the next length.
      if (length <= 4) {
        pending_.erase(0, 4);
        continue;
      }
      if (pending_.size() == length) {
        frame = std::move(pending_);
        // A moved-from string has an unspecified value, so it is emptied explicitly for the next
        // frame.
        pending_.clear();
        return true;
      }
    }
    // First completes the length field, then the frame: for a length of 43 it asks for 4 bytes,
    // then 39. pending_ thus never runs past one frame, which the equality test above depends on.
    const size_t need = pending_.size() < 4 ? 4 - pending_.size() : U32At(pending_, 0) - pending_.size();
    std::string more;
    const bool complete = Receive(need, more, Remaining(deadline));
    // Appended even when Receive failed, so the next call resumes in the middle of the frame.
    pending_ += more;
    if (!complete) return false;
  }
}

std::unique_ptr<RawClient> ConnectTcp(uint16_t port, int receiveBuffer) {
  platform::Socket s;
  if (platform::OpenTcpSocket(&s)) return nullptr;
  if (receiveBuffer > 0) {
    // Before the connection, so that the window it offers stays this small.
    setsockopt(s.Get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer);
  }
  if (platform::ConnectIpv4(s.Get(), platform::kLoopback, port)) return nullptr;
  return std::make_unique<TcpClient>(std::move(s));
}

std::unique_ptr<RawClient> ConnectTcp6(uint16_t port) {
  platform::Socket s;
  // The connection is tried only if the socket opened; either error gives nullptr.
  if (platform::OpenTcp6Socket(&s) || platform::ConnectIpv6(s.Get(), platform::kLoopback6, port)) return nullptr;
  return std::make_unique<TcpClient>(std::move(s));
}

std::unique_ptr<RawClient> ConnectPipe(const std::u16string& name) {
  auto client = std::make_unique<PipeRawClient>();
  if (client->Open(name)) return nullptr;
  return client;
}

std::u16string PrivatePipeName(const std::u16string& folder) {
  // In process 1234 the first name made is qlx-test-1234-0, as fetch_add returns the value before
  // the increment.
  const std::u16string base = u"qlx-test-" + FormatUnsigned(platform::CurrentProcessId()) + u"-" +
                              FormatUnsigned(g_nameCounter.fetch_add(1));
#ifdef _WIN32
  (void)folder;
  return platform::PipeNameFor(base);
#else
  return folder + u"/" + base;
#endif
}

std::u16string PrivateMarkerName() {
  return u"Local\\qlx-test-marker-" + FormatUnsigned(platform::CurrentProcessId()) + u"-" +
         FormatUnsigned(g_nameCounter.fetch_add(1));
}

}  // namespace qlx::test
