// Windows form of the local pipe: overlapped named pipes in byte mode.
//
// The server keeps a pool of instances waiting for clients (ConnectNamedPipe, overlapped), so
// that clients arriving together find a free instance instead of ERROR_PIPE_BUSY; each instance
// taken by a client is replaced at once.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/pipe.h"
#include "platform/win32/watchable.h"
#include "platform/win32/handle.h"
#include "platform/win32/wide.h"

namespace qlx::platform {

namespace {

constexpr char16_t kPipePrefix[] = u"\\\\.\\pipe\\";
constexpr DWORD kBufferSize = 65536;
// A client that does not take a reply within this time is given up: an honest one reads its
// replies at once, and a worker of the service must not be kept by one that reads none.
constexpr DWORD kWriteTimeoutMs = 1000;
// Waiting instances; WaitForMultipleObjects takes at most 64 handles, one is the interrupt.
constexpr size_t kListeningInstances = 48;

#ifndef PIPE_REJECT_REMOTE_CLIENTS
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008
#endif

// Writes all bytes through overlapped writes, each with an event of its own. `stop` (optional)
// ends a wait early; `timeoutMs` bounds each wait.
DWORD WriteAllOverlapped(HANDLE pipe, const void* data, size_t size, HANDLE stop, DWORD timeoutMs) {
  const win32::UniqueHandle ownEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ownEvent.Valid()) return GetLastError();
  HANDLE event = ownEvent.Get();
  const auto* p = static_cast<const uint8_t*>(data);
  DWORD error = ERROR_SUCCESS;
  while (size > 0) {
    OVERLAPPED ov = {};
    ov.hEvent = event;
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(size, 0xFFFFFFFFu));
    DWORD written = 0;
    if (!WriteFile(pipe, p, piece, nullptr, &ov)) {
      error = GetLastError();
      if (error != ERROR_IO_PENDING) break;
      error = ERROR_SUCCESS;
      if (stop != nullptr || timeoutMs != INFINITE) {
        HANDLE handles[2] = {event, stop};
        const DWORD rc = WaitForMultipleObjects(stop != nullptr ? 2 : 1, handles, FALSE, timeoutMs);
        if (rc != WAIT_OBJECT_0) {
          // This write only: a read of the connection may be pending on this thread as well.
          CancelIoEx(pipe, &ov);
          GetOverlappedResult(pipe, &ov, &written, TRUE);
          error = rc == WAIT_TIMEOUT ? ERROR_TIMEOUT : ERROR_OPERATION_ABORTED;
          break;
        }
      }
    }
    if (!GetOverlappedResult(pipe, &ov, &written, TRUE)) {
      error = GetLastError();
      break;
    }
    p += written;
    size -= written;
    ResetEvent(event);
  }
  return error;
}

// The access list of the pipe: the system, administrators and the account that runs the server
// have every right; other local accounts may read and write but not create instances (no
// FILE_CREATE_PIPE_INSTANCE), so nobody else can pose as the server.
std::wstring PipeSecurity() {
  std::wstring sddl = L"D:(A;;GA;;;SY)(A;;GA;;;BA)";
  HANDLE opened = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) {
    const win32::UniqueHandle token(opened);
    BYTE buffer[256];
    DWORD length = 0;
    if (GetTokenInformation(token.Get(), TokenUser, buffer, sizeof(buffer), &length)) {
      LPWSTR sid = nullptr;
      if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
        const win32::UniqueLocalMemory owner(sid);
        sddl += L"(A;;GA;;;";
        sddl += sid;
        sddl += L")";
      }
    }
  }
  static_assert((FILE_GENERIC_READ | FILE_GENERIC_WRITE) == 0x12019F, "read and write rights of a pipe");
  sddl += L"(A;;0x12019b;;;AU)";  // FILE_GENERIC_READ | FILE_GENERIC_WRITE without FILE_APPEND_DATA
  return sddl;
}

}  // namespace

std::u16string PipeNameFor(const std::u16string& baseName) { return kPipePrefix + baseName; }

std::u16string PipeGroupName(const std::u16string& /*name*/) { return std::u16string(); }

bool WaitForPipe(const std::u16string& name, uint32_t timeoutMs) {
  return WaitNamedPipeW(W(name), timeoutMs) != FALSE;
}

// ---- client -------------------------------------------------------------------------------

struct PipeClient::Impl {
  win32::UniqueHandle pipe;
  OVERLAPPED overlapped = {};
  win32::UniqueHandle ownEvent;  // the overlapped read's event
  bool pending = false;
};

PipeClient::PipeClient() : impl_(new Impl) {
  impl_->ownEvent.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  impl_->overlapped.hEvent = impl_->ownEvent.Get();
}

PipeClient::~PipeClient() { Close(); }

Error PipeClient::Open(const std::u16string& name) {
  Close();
  win32::UniqueHandle pipe(CreateFileW(W(name), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OVERLAPPED, nullptr));
  if (!pipe.Valid()) return Error::Last();
  impl_->pipe = std::move(pipe);
  impl_->pending = false;
  return Error();
}

void PipeClient::Adopt(uintptr_t handle) {
  Close();
  impl_->pipe = win32::UniqueHandle(reinterpret_cast<HANDLE>(handle));
  impl_->pending = false;
}

bool PipeClient::IsOpen() const { return impl_->pipe.Valid(); }

uint64_t PipeClient::HandleValue() const {
  return !impl_->pipe.Valid() ? ~static_cast<uint64_t>(0)
                              : static_cast<uint64_t>(reinterpret_cast<uintptr_t>(impl_->pipe.Get()));
}

Error PipeClient::BeginRead(void* buffer, uint32_t size, uint32_t* received) {
  *received = 0;
  if (!impl_->pipe.Valid()) return Error::Of(ErrorKind::kInvalidHandle);
  HANDLE event = impl_->overlapped.hEvent;
  impl_->overlapped = OVERLAPPED{};
  impl_->overlapped.hEvent = event;
  DWORD n = 0;
  if (ReadFile(impl_->pipe.Get(), buffer, size, nullptr, &impl_->overlapped)) {
    if (!GetOverlappedResult(impl_->pipe.Get(), &impl_->overlapped, &n, FALSE)) return Error::Last();
    *received = n;
    return Error();
  }
  const DWORD error = GetLastError();
  if (error == ERROR_IO_PENDING) impl_->pending = true;
  if (error == ERROR_MORE_DATA) *received = size;
  return Error::FromSystem(error);
}

Error PipeClient::FinishRead(uint32_t* received) {
  *received = 0;
  if (!impl_->pipe.Valid()) return Error::Of(ErrorKind::kInvalidHandle);
  DWORD n = 0;
  if (GetOverlappedResult(impl_->pipe.Get(), &impl_->overlapped, &n, FALSE)) {
    impl_->pending = false;
    *received = n;
    return Error();
  }
  const DWORD error = GetLastError();
  if (error != ERROR_IO_INCOMPLETE) impl_->pending = false;
  if (error == ERROR_MORE_DATA) *received = n;
  return Error::FromSystem(error);
}

bool PipeClient::WaitRead(uint32_t timeoutMs) {
  if (!impl_->pipe.Valid() || !impl_->pending) return true;
  return WaitForSingleObject(impl_->overlapped.hEvent, timeoutMs) != WAIT_TIMEOUT;
}

Error PipeClient::Write(const void* data, size_t size) {
  if (!impl_->pipe.Valid()) return Error::Of(ErrorKind::kInvalidHandle);
  return Error::FromSystem(WriteAllOverlapped(impl_->pipe.Get(), data, size, nullptr, INFINITE));
}

void PipeClient::CancelIo() {
  if (!impl_->pipe.Valid() || !impl_->pending) return;
  // The cancelled read still completes, and its buffer is free only then: wait for it on the
  // read's own event.
  CancelIoEx(impl_->pipe.Get(), &impl_->overlapped);
  DWORD n = 0;
  GetOverlappedResult(impl_->pipe.Get(), &impl_->overlapped, &n, TRUE);
  impl_->pending = false;
}

void PipeClient::Close() {
  if (!impl_->pipe.Valid()) return;
  CancelIo();
  impl_->pipe.Reset();
}

// ---- server -------------------------------------------------------------------------------

namespace {

class PipeServerConnection : public win32::WatchableConnection {
 public:
  explicit PipeServerConnection(win32::UniqueHandle pipe)
      : ownPipe_(std::move(pipe)),
        ownReadEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        ownInterrupt_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        pipe_(ownPipe_.Get()),
        readEvent_(ownReadEvent_.Get()),
        interrupt_(ownInterrupt_.Get()),
        buffer_(kBufferSize) {}

  ~PipeServerConnection() override {
    if (pending_) {
      // The read may have been started by another worker thread: CancelIo would not reach it.
      CancelIoEx(pipe_, &overlapped_);
      DWORD n = 0;
      GetOverlappedResult(pipe_, &overlapped_, &n, TRUE);
    }
    // The owners close the handles: closing without DisconnectNamedPipe leaves the client able
    // to read what is still buffered.
  }

  ReadOutcome Read(void* buffer, size_t size, uint32_t timeoutMs, size_t* received) override {
    *received = 0;
    if (readEvent_ == nullptr || interrupt_ == nullptr || size == 0) return ReadOutcome::kClosed;
    if (WaitForSingleObject(interrupt_, 0) == WAIT_OBJECT_0) return ReadOutcome::kClosed;
    if (available_ == 0) {
      if (!pending_ && !BeginRead()) return ReadOutcome::kClosed;
      HANDLE handles[2] = {readEvent_, interrupt_};
      const DWORD rc = WaitForMultipleObjects(2, handles, FALSE, timeoutMs);
      if (rc == WAIT_TIMEOUT) return ReadOutcome::kTimeout;
      if (rc != WAIT_OBJECT_0) return ReadOutcome::kClosed;
      DWORD n = 0;
      const BOOL ok = GetOverlappedResult(pipe_, &overlapped_, &n, FALSE);
      const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
      if (!ok && error == ERROR_IO_INCOMPLETE) return ReadOutcome::kTimeout;
      pending_ = false;
      if (!ok && error != ERROR_MORE_DATA) return ReadOutcome::kClosed;
      if (n == 0) return ReadOutcome::kTimeout;
      offset_ = 0;
      available_ = n;
    }
    const size_t take = std::min<size_t>(size, available_);
    std::copy(buffer_.data() + offset_, buffer_.data() + offset_ + take, static_cast<uint8_t*>(buffer));
    offset_ += take;
    available_ -= take;
    *received = take;
    return ReadOutcome::kData;
  }

  bool Write(const void* data, size_t size) override {
    if (interrupt_ == nullptr || WaitForSingleObject(interrupt_, 0) == WAIT_OBJECT_0) return false;
    return WriteAllOverlapped(pipe_, data, size, interrupt_, kWriteTimeoutMs) == ERROR_SUCCESS;
  }

  bool WriteWithin(const void* data, size_t size, uint32_t stallMs, uint32_t totalMs) override {
    // In pieces, each of which must go within the stall time: a write completes only once the
    // client has read what does not fit into the pipe's buffer.
    constexpr size_t kPiece = 64 * 1024;
    const auto* p = static_cast<const uint8_t*>(data);
    const DWORD start = GetTickCount();
    while (size > 0) {
      if (interrupt_ == nullptr || WaitForSingleObject(interrupt_, 0) == WAIT_OBJECT_0) return false;
      const DWORD spent = GetTickCount() - start;
      if (spent >= totalMs) return false;
      const size_t piece = std::min(size, kPiece);
      if (WriteAllOverlapped(pipe_, p, piece, interrupt_, std::min<DWORD>(stallMs, totalMs - spent)) != ERROR_SUCCESS) {
        return false;
      }
      p += piece;
      size -= piece;
    }
    return true;
  }

  void Finish(uint32_t /*timeoutMs*/) override {
    // Nothing to wait for: the client can still read what the pipe holds after the server's
    // handle is closed (without DisconnectNamedPipe, which would discard it).
  }

  void Interrupt() override {
    if (interrupt_ != nullptr) SetEvent(interrupt_);
  }

  std::u16string PeerName() const override { return u"pipe"; }
  bool PeerAddress(uint8_t* /*bytes*/) const override { return false; }

  HANDLE PrepareWatch() override {
    if (readEvent_ == nullptr || interrupt_ == nullptr || available_ > 0) return nullptr;
    if (WaitForSingleObject(interrupt_, 0) == WAIT_OBJECT_0) return nullptr;
    // The pending read's event signals its completion (also one that completed at once).
    if (!pending_ && !BeginRead()) return nullptr;
    return readEvent_;
  }

 private:
  // Starts the overlapped read into the connection's buffer; false when the pipe failed.
  bool BeginRead() {
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = readEvent_;
    ResetEvent(readEvent_);
    if (!ReadFile(pipe_, buffer_.data(), kBufferSize, nullptr, &overlapped_)) {
      const DWORD error = GetLastError();
      if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return false;
    }
    pending_ = true;
    return true;
  }

  win32::UniqueHandle ownPipe_;
  win32::UniqueHandle ownReadEvent_;
  win32::UniqueHandle ownInterrupt_;
  HANDLE pipe_;
  HANDLE readEvent_;
  HANDLE interrupt_;
  OVERLAPPED overlapped_ = {};
  bool pending_ = false;
  std::vector<uint8_t> buffer_;
  size_t offset_ = 0;
  size_t available_ = 0;
};

// An instance waiting for a client; its wait is cancelled, and run out, before its pipe closes.
struct Instance {
  Instance() = default;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance() {
    if (!pipe.Valid()) return;
    // Close may run on another thread than the Accept that started the wait.
    CancelIoEx(pipe.Get(), &overlapped);
    DWORD n = 0;
    if (!connected) GetOverlappedResult(pipe.Get(), &overlapped, &n, TRUE);
  }

  win32::UniqueHandle pipe;
  win32::UniqueHandle event;
  OVERLAPPED overlapped = {};
  bool connected = false;  // a client arrived before ConnectNamedPipe was called
};

}  // namespace

struct PipeServer::Impl {
  std::u16string name;
  win32::UniqueLocalMemory descriptor;
  win32::UniqueHandle interrupt;
  std::vector<std::unique_ptr<Instance>> instances;  // waiting for a client
  std::deque<win32::UniqueHandle> ready;             // taken by a client, not yet handed out

  ~Impl() { CloseAll(); }

  void CloseAll() {
    instances.clear();
    ready.clear();
    descriptor.Reset();
  }

  // A new instance waiting for a client. 0 or the error.
  DWORD AddInstance(bool first) {
    SECURITY_ATTRIBUTES attributes = {};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor.Get();
    DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    win32::UniqueHandle pipe(CreateNamedPipeW(
        W(name), openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, &attributes));
    if (!pipe.Valid()) return GetLastError();
    win32::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.Valid()) return GetLastError();
    auto instance = std::make_unique<Instance>();
    instance->event = std::move(event);
    instance->overlapped.hEvent = instance->event.Get();
    if (!ConnectNamedPipe(pipe.Get(), &instance->overlapped)) {
      const DWORD error = GetLastError();
      if (error == ERROR_PIPE_CONNECTED) {
        instance->connected = true;
        SetEvent(instance->event.Get());
      } else if (error != ERROR_IO_PENDING) {
        return error;
      }
    } else {
      instance->connected = true;
      SetEvent(instance->event.Get());
    }
    instance->pipe = std::move(pipe);
    instances.push_back(std::move(instance));
    return ERROR_SUCCESS;
  }
};

PipeServer::PipeServer() : impl_(new Impl) { impl_->interrupt.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

PipeServer::~PipeServer() { Close(); }

Error PipeServer::Listen(const std::u16string& name) {
  Close();
  impl_->name = name;
  // A pipe of that name that answers already belongs to a live server. FILE_FLAG_FIRST_PIPE_INSTANCE
  // below refuses it too, but not on every system that runs this code.
  if (WaitNamedPipeW(W(name), 1) || GetLastError() != ERROR_FILE_NOT_FOUND) return Error::Of(ErrorKind::kPipeBusy);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(PipeSecurity().c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return Error::Last();
  }
  impl_->descriptor.Reset(descriptor);
  if (const DWORD rc = impl_->AddInstance(true)) {
    impl_->CloseAll();
    return Error::FromSystem(rc);
  }
  while (impl_->instances.size() < kListeningInstances) {
    if (impl_->AddInstance(false) != ERROR_SUCCESS) break;
  }
  return Error();
}

Error PipeServer::Adopt(intptr_t /*listeningDescriptor*/) { return Error::Of(ErrorKind::kNotSupported); }

Error PipeServer::Accept(std::unique_ptr<ServerConnection>& connection, uint32_t timeoutMs) {
  connection.reset();
  const Error aborted = Error::Of(ErrorKind::kAborted);
  const Error timedOut = Error::Of(ErrorKind::kTimedOut);
  if (!impl_->interrupt.Valid() || !impl_->descriptor.Valid()) return aborted;
  const DWORD start = GetTickCount();
  for (;;) {
    if (WaitForSingleObject(impl_->interrupt.Get(), 0) == WAIT_OBJECT_0) return aborted;
    // Every instance a client has taken leaves the pool at once and is replaced, so that clients
    // arriving faster than they are handed out still find waiting instances.
    for (size_t i = 0; i < impl_->instances.size();) {
      std::unique_ptr<Instance> instance = std::move(impl_->instances[i]);
      if (!instance->connected && !HasOverlappedIoCompleted(&instance->overlapped)) {
        impl_->instances[i++] = std::move(instance);
        continue;
      }
      impl_->instances.erase(impl_->instances.begin() + static_cast<std::ptrdiff_t>(i));
      DWORD n = 0;
      if (instance->connected || GetOverlappedResult(instance->pipe.Get(), &instance->overlapped, &n, FALSE)) {
        impl_->ready.push_back(std::move(instance->pipe));
      }
      // (Otherwise the client went away before it was served; the instance closes here.)
    }
    while (impl_->instances.size() < kListeningInstances) {
      if (const DWORD rc = impl_->AddInstance(false)) {
        if (impl_->instances.empty() && impl_->ready.empty()) return Error::FromSystem(rc);
        break;
      }
    }
    if (!impl_->ready.empty()) {
      win32::UniqueHandle pipe = std::move(impl_->ready.front());
      impl_->ready.pop_front();
      connection.reset(new PipeServerConnection(std::move(pipe)));
      return Error();
    }
    HANDLE handles[kListeningInstances + 1];
    const DWORD count = static_cast<DWORD>(impl_->instances.size());
    for (DWORD i = 0; i < count; ++i) handles[i] = impl_->instances[i]->event.Get();
    handles[count] = impl_->interrupt.Get();
    const DWORD spent = GetTickCount() - start;
    if (spent >= timeoutMs) return timedOut;
    const DWORD rc = WaitForMultipleObjects(count + 1, handles, FALSE, timeoutMs - spent);
    if (rc == WAIT_TIMEOUT) return timedOut;
    if (rc == WAIT_OBJECT_0 + count) return aborted;
    if (rc >= WAIT_OBJECT_0 + count) return Error::Last();
  }
}

void PipeServer::Interrupt() {
  if (impl_->interrupt.Valid()) SetEvent(impl_->interrupt.Get());
}

void PipeServer::Close() { impl_->CloseAll(); }

}  // namespace qlx::platform
