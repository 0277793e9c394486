// The local pipe between the library and the service on the same machine.
//
// Windows: the named pipe "\\.\pipe\QLXVC30PIPEConnectPoint", a byte stream, opened by the
// client with overlapped I/O. POSIX: a Unix-domain stream socket whose path is the pipe's base
// name in the folder $QLX_PIPE_DIR, or /run/qlx when that is not set.
//
// Errors are Win32 codes on every system (POSIX maps errno onto them, see the constants), so
// that the transport above classifies them once: a missing pipe is 2, a pipe whose server is
// busy 231, a peer that went away 109, a read still under way 996/997.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/listener.h"
#include "platform/sync.h"

namespace qlx::platform {

constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorBrokenPipe = 109;
constexpr uint32_t kErrorPipeBusy = 231;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorIoIncomplete = 996;
constexpr uint32_t kErrorIoPending = 997;

// The base name of the service's pipe.
constexpr const char16_t* kPipeBaseName = u"QLXVC30PIPEConnectPoint";

// The full name of the service's pipe: "\\.\pipe\" + base name on Windows; on POSIX the socket
// path (see above). A name installed by SetLocalPipeNameForTesting takes precedence.
std::u16string LocalPipeName();
// The pipe name for a base name of the caller's choice (Windows "\\.\pipe\<base>"; POSIX the
// base name in the folder that LocalPipeName uses).
std::u16string PipeNameFor(const std::u16string& baseName);
// Test seam: a full pipe name that LocalPipeName returns instead (empty restores). Not exported.
void SetLocalPipeNameForTesting(const std::u16string& name);

// Waits at most `timeoutMs` until an instance of the pipe can be opened. Returns at once with
// false when no pipe of that name exists (the behaviour of WaitNamedPipeW).
bool WaitForPipe(const std::u16string& name, uint32_t timeoutMs);

// The client end of the pipe. One thread reads (BeginRead, WaitRead, FinishRead); writes are
// serialised by the caller. Not copyable.
class PipeClient {
 public:
  PipeClient();
  ~PipeClient();  // cancels a pending read and closes
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;

  // Opens the pipe for reading and writing, without sharing, for overlapped I/O (Windows:
  // CreateFileW with GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_OVERLAPPED; POSIX:
  // a non-blocking connect, so that a listener whose queue is full answers at once).
  // 0 or the system error (2 when no such pipe exists, 231 when every instance is busy).
  uint32_t Open(const std::u16string& name);
  // Takes an already open pipe (a Win32 HANDLE opened for overlapped I/O; a connected socket
  // descriptor on POSIX), closing the one held.
  void Adopt(uintptr_t handle);
  bool IsOpen() const;
  // The handle or descriptor, for diagnostics; all bits set when closed.
  uint64_t HandleValue() const;

  // Starts a read of at most `size` bytes into `buffer`: 0 with the count in *received when it
  // completed at once; kErrorIoPending when it goes on in the background (the buffer must stay
  // valid until FinishRead reports it complete or CancelIo); kErrorMoreData with *received =
  // size; kErrorBrokenPipe when the peer has closed; another system error.
  uint32_t BeginRead(void* buffer, uint32_t size, uint32_t* received);
  // The outcome of the pending read without waiting: 0 with the count, kErrorIoIncomplete while
  // it is still under way, or the codes of BeginRead.
  uint32_t FinishRead(uint32_t* received);

  // Waits at most `timeoutMs` for the pending read to be ready to finish (one wait on the
  // overlapped structure's event on Windows, poll(2) on POSIX): true when FinishRead may be
  // called now, false when the time passed first.
  bool WaitRead(uint32_t timeoutMs);

  // Writes all `size` bytes, waiting for each piece to complete (each write with an event of its
  // own). 0 or the system error of the first failing write.
  uint32_t Write(const void* data, size_t size);

  // Cancels a pending read; its buffer is free afterwards.
  void CancelIo();
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The server end: creates the pipe and hands out one connection per client. One thread calls
// Accept; any thread may Interrupt it.
class PipeServer {
 public:
  PipeServer();
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Creates the pipe. Windows: overlapped byte-mode instances that local accounts may read and
  // write, remote clients refused, the first one with FILE_FLAG_FIRST_PIPE_INSTANCE; a pipe of
  // that name that exists already is an error (231, or 5 from the flag). POSIX: binds and listens
  // on the socket path, creating its folder; a stale socket file that nobody answers is replaced,
  // a live one is an error (231). The socket file may be read and written by every account.
  // 0 or the system error.
  uint32_t Listen(const std::u16string& name);
  // POSIX: serves a listening Unix-domain socket handed over by the service manager (socket
  // activation); it is not removed at Close. Windows: refused (kErrorNotSupported).
  uint32_t Adopt(intptr_t listeningDescriptor);

  // Waits at most `timeoutMs` for the next client: 0 with the connection in `connection`,
  // kErrorTimeout, kErrorOperationAborted after Interrupt, or the system error.
  uint32_t Accept(std::unique_ptr<ServerConnection>& connection, uint32_t timeoutMs);
  // Wakes a waiting Accept; this and every later Accept return kErrorOperationAborted.
  // Thread-safe.
  void Interrupt();
  // Stops listening (POSIX: removes the socket file it created). Connections handed out stay
  // open. Not while another thread is in Accept.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qlx::platform
