// The local pipe between the library and the service on the same machine.
//
// Windows: the named pipe "\\.\pipe\QLXVC30PIPEConnectPoint", a byte stream, opened by the
// client with overlapped I/O. POSIX: a Unix-domain stream socket whose path is the pipe's base
// name in the folder $QLX_PIPE_DIR, or /run/qlx when that is not set.
//
// Errors are platform::Error values (error.h), so that the transport above classifies them by
// kind: a missing pipe is kFileNotFound, a pipe whose server is busy kPipeBusy, a peer that went
// away kBrokenPipe, a read still under way kPending or kIncomplete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/listener.h"
#include "platform/sync.h"

namespace qlx::platform {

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
// The group whose members may open the pipe, for a message to a user who may not: POSIX the
// socket's group; empty where no single group says it (Windows) or the pipe is not there.
std::u16string PipeGroupName(const std::u16string& name);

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
  // No error, kFileNotFound when no such pipe exists, kPipeBusy when every instance is busy, or
  // the system's error.
  Error Open(const std::u16string& name);
  // Takes an already open pipe (a Win32 HANDLE opened for overlapped I/O; a connected socket
  // descriptor on POSIX), closing the one held.
  void Adopt(uintptr_t handle);
  bool IsOpen() const;
  // The handle or descriptor, for diagnostics; all bits set when closed.
  uint64_t HandleValue() const;

  // Starts a read of at most `size` bytes into `buffer`: no error with the count in *received
  // when it completed at once; kPending when it goes on in the background (the buffer must stay
  // valid until FinishRead reports it complete or CancelIo); kMoreData with *received = size;
  // kBrokenPipe when the peer has closed; kInvalidHandle when the pipe is not open; another
  // system error.
  Error BeginRead(void* buffer, uint32_t size, uint32_t* received);
  // The outcome of the pending read without waiting: no error with the count, kIncomplete while
  // it is still under way, or the errors of BeginRead.
  Error FinishRead(uint32_t* received);

  // Waits at most `timeoutMs` for the pending read to be ready to finish (one wait on the
  // overlapped structure's event on Windows, poll(2) on POSIX): true when FinishRead may be
  // called now, false when the time passed first.
  bool WaitRead(uint32_t timeoutMs);

  // Writes all `size` bytes, waiting for each piece to complete (each write with an event of its
  // own). No error, or the system error of the first failing write.
  Error Write(const void* data, size_t size);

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
  // that name that exists already is an error (kPipeBusy, or kAccessDenied from the flag). POSIX: binds and listens
  // on the socket path, creating its folder; a stale socket file that nobody answers is replaced,
  // a live one is an error (kPipeBusy), and so is anything else at the path (kAlreadyExists).
  // The socket file may be read and written by every account.
  Error Listen(const std::u16string& name);
  // POSIX: serves a listening Unix-domain socket handed over by the service manager (socket
  // activation); it is not removed at Close. Windows: refused (kNotSupported).
  Error Adopt(intptr_t listeningDescriptor);

  // Waits at most `timeoutMs` for the next client: no error with the connection in
  // `connection`, kTimedOut, kAborted after Interrupt, or the system error.
  Error Accept(std::unique_ptr<ServerConnection>& connection, uint32_t timeoutMs);
  // Wakes a waiting Accept; this and every later Accept return kAborted.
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
