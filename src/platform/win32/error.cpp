// Win32 and Winsock codes onto the portable kinds: the one place where Windows codes are told
// apart by value.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <windows.h>

#include <string>

#include "platform/error.h"
#include "platform/error_table.h"
#include "platform/win32/handle.h"

#ifndef ERROR_STOPPED_ON_SYMLINK
#define ERROR_STOPPED_ON_SYMLINK 681L
#endif

namespace qlx::platform {

namespace detail {

namespace {

// The first entry of a kind gives its code for Error::Of.
// ERROR_WRITE_PROTECT stays of no kind: a read that meets it fails as any other failure does,
// and its message is the system's own sentence.
constexpr SystemCodeKind kWin32Kinds[] = {
    {ERROR_FILE_NOT_FOUND, ErrorKind::kFileNotFound},
    {ERROR_PATH_NOT_FOUND, ErrorKind::kPathNotFound},
    {ERROR_ACCESS_DENIED, ErrorKind::kAccessDenied},
    {WSAEACCES, ErrorKind::kAccessDenied},
    {ERROR_SHARING_VIOLATION, ErrorKind::kSharingViolation},
    {ERROR_DISK_FULL, ErrorKind::kNoSpace},
    {ERROR_HANDLE_DISK_FULL, ErrorKind::kNoSpace},
    {ERROR_STOPPED_ON_SYMLINK, ErrorKind::kStoppedOnLink},
    {ERROR_ALREADY_EXISTS, ErrorKind::kAlreadyExists},
    {ERROR_FILE_EXISTS, ErrorKind::kAlreadyExists},
    {ERROR_INVALID_HANDLE, ErrorKind::kInvalidHandle},
    {WSAENOTSOCK, ErrorKind::kInvalidHandle},
    {ERROR_BROKEN_PIPE, ErrorKind::kBrokenPipe},
    {ERROR_NO_DATA, ErrorKind::kBrokenPipe},
    {ERROR_PIPE_NOT_CONNECTED, ErrorKind::kBrokenPipe},
    {WSAECONNRESET, ErrorKind::kBrokenPipe},
    {ERROR_PIPE_BUSY, ErrorKind::kPipeBusy},
    {ERROR_MORE_DATA, ErrorKind::kMoreData},
    {ERROR_IO_PENDING, ErrorKind::kPending},
    {ERROR_IO_INCOMPLETE, ErrorKind::kIncomplete},
    {ERROR_TIMEOUT, ErrorKind::kTimedOut},
    {WAIT_TIMEOUT, ErrorKind::kTimedOut},
    {WSAETIMEDOUT, ErrorKind::kTimedOut},
    {ERROR_OPERATION_ABORTED, ErrorKind::kAborted},
    {ERROR_NOT_SUPPORTED, ErrorKind::kNotSupported},
    {ERROR_CALL_NOT_IMPLEMENTED, ErrorKind::kNotSupported},
    {ERROR_NOT_ENOUGH_MEMORY, ErrorKind::kOutOfMemory},
    {ERROR_OUTOFMEMORY, ErrorKind::kOutOfMemory},
    {ERROR_SERVICE_EXISTS, ErrorKind::kServiceExists},
    {ERROR_SERVICE_DOES_NOT_EXIST, ErrorKind::kServiceDoesNotExist},
    {ERROR_SERVICE_NOT_ACTIVE, ErrorKind::kServiceNotActive},
    {ERROR_SERVICE_ALREADY_RUNNING, ErrorKind::kServiceAlreadyRunning},
    {ERROR_SERVICE_NEVER_STARTED, ErrorKind::kServiceNeverStarted},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, ErrorKind::kNoServiceManager},
};

}  // namespace

const char16_t* SystemCodeLabel() { return u"system error"; }
const SystemCodeKind* SystemCodeKinds(size_t* count) {
  *count = sizeof(kWin32Kinds) / sizeof(kWin32Kinds[0]);
  return kWin32Kinds;
}

}  // namespace detail

Error Error::Last() { return FromSystem(GetLastError()); }

std::u16string SystemErrorText(uint32_t systemCode) {
  if (systemCode == 0) return std::u16string();
  // English where the system has it, so that messages and logs read alike on every machine.
  std::u16string text;
  wchar_t* buffer = nullptr;
  DWORD length = 0;
  for (const DWORD language : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                            nullptr, systemCode, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    const win32::UniqueLocalMemory owner(buffer);
    if (length > 0 && buffer != nullptr) {
      text.assign(reinterpret_cast<const char16_t*>(buffer), length);
      break;
    }
    buffer = nullptr;
  }
  while (!text.empty() && (text.back() == u'.' || text.back() == u' ' || text.back() == u'\r' || text.back() == u'\n')) {
    text.pop_back();
  }
  return text;
}

}  // namespace qlx::platform
