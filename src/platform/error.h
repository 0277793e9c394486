// The error that crosses the platform line: what went wrong as a portable kind, which the code
// above branches on, and the system's own code (errno on POSIX; GetLastError or WSAGetLastError
// on Windows), which only messages and logs show. Each system maps its codes onto the kinds in
// one place (posix/error.cpp, win32/error.cpp); nothing else compares system numbers.
//
// A value is cheap to copy. As with std::error_code, it converts to true when it holds a
// failure, so that `if (const Error e = Call()) return e;` passes a failure on.
#pragma once

#include <cstdint>
#include <string>

namespace qlx::platform {

enum class ErrorKind : uint8_t {
  kNone,
  kFileNotFound,    // nothing at the name
  kPathNotFound,    // a folder of the path is missing
  kAccessDenied,
  kSharingViolation,  // the file is in use by another process
  kNoSpace,           // the disk (or the account's quota) is full
  kReadOnly,          // the medium or file system takes no writes
  kStoppedOnLink,     // a link, or anything but a plain file, stands at the name and was left alone
  kAlreadyExists,
  kInvalidHandle,
  kBrokenPipe,  // the peer closed its end
  kPipeBusy,    // every instance of the pipe is taken, or the listener's queue is full
  kMoreData,    // a message goes on beyond the buffer that was read into
  kPending,     // an operation goes on in the background
  kIncomplete,  // a background operation has not finished yet
  kTimedOut,
  kAborted,  // ended early on request
  kNotSupported,
  kOutOfMemory,
  kServiceExists,
  kServiceDoesNotExist,
  kServiceNotActive,
  kServiceAlreadyRunning,
  kServiceNeverStarted,  // a stopped service's exit code: not started since the system started
  kNoServiceManager,  // the process was not started by a service manager
  kOther,             // only the system code tells
};

class Error {
 public:
  constexpr Error() noexcept = default;
  constexpr Error(ErrorKind kind, uint32_t systemCode) noexcept : kind_(kind), code_(systemCode) {}

  // The kind with this system's own code for it (0 where the system has none), for a failure
  // that the code detects itself rather than receives from a call.
  static Error Of(ErrorKind kind);
  // A code of this system, classified.
  static Error FromSystem(uint32_t systemCode);
  // The last error of the calling thread: errno, or GetLastError on Windows.
  static Error Last();

  constexpr ErrorKind kind() const noexcept { return kind_; }
  constexpr uint32_t code() const noexcept { return code_; }
  constexpr bool ok() const noexcept { return kind_ == ErrorKind::kNone; }
  constexpr explicit operator bool() const noexcept { return !ok(); }
  constexpr bool Is(ErrorKind kind) const noexcept { return kind_ == kind; }

  friend constexpr bool operator==(const Error& e, ErrorKind kind) noexcept { return e.kind_ == kind; }
  friend constexpr bool operator!=(const Error& e, ErrorKind kind) noexcept { return e.kind_ != kind; }

 private:
  ErrorKind kind_ = ErrorKind::kNone;
  uint32_t code_ = 0;
};

// The words for a kind, lower case, as they fit into a sentence: "file not found", "no space
// left on the device"; for kOther "unexpected failure".
const char16_t* ErrorWords(ErrorKind kind);
// The system's own sentence for one of its codes (strerror, FormatMessage), without a final
// full stop; empty when it has none.
std::u16string SystemErrorText(uint32_t systemCode);
// The error for people: the words, then the system's code in brackets ("file not found (errno
// 2)", "pipe busy (system error 231)"); for kOther the system's own sentence in place of the
// words ("address already in use (errno 98)"). "no error" for none.
std::u16string DescribeError(const Error& error);

}  // namespace qlx::platform
