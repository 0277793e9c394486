// errno onto the portable kinds: the one place where POSIX codes are told apart by value.
#include "platform/error.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>

#include "platform/text.h"
#include "platform/error_table.h"

namespace qlx::platform {

namespace detail {

namespace {

// The first entry of a kind gives its code for Error::Of. No errno stands for the sharing of
// files (POSIX has no sharing modes) nor for the service kinds (no service manager reports them).
constexpr SystemCodeKind kErrnoKinds[] = {
    {ENOENT, ErrorKind::kFileNotFound},
    // A socket path that nobody listens on is a pipe that is not there.
    {ECONNREFUSED, ErrorKind::kFileNotFound},
    {ENOTDIR, ErrorKind::kPathNotFound},
    {EACCES, ErrorKind::kAccessDenied},
    {EPERM, ErrorKind::kAccessDenied},
    {ENOSPC, ErrorKind::kNoSpace},
    {EDQUOT, ErrorKind::kNoSpace},
    {EROFS, ErrorKind::kReadOnly},
    // Files are opened with O_NOFOLLOW: ELOOP is the link at the name itself.
    {ELOOP, ErrorKind::kStoppedOnLink},
    {EEXIST, ErrorKind::kAlreadyExists},
    {EBADF, ErrorKind::kInvalidHandle},
    {EPIPE, ErrorKind::kBrokenPipe},
    {ECONNRESET, ErrorKind::kBrokenPipe},
    // Only a connect to a listener whose queue is full reports it unhandled.
    {EAGAIN, ErrorKind::kPipeBusy},
#if EWOULDBLOCK != EAGAIN
    {EWOULDBLOCK, ErrorKind::kPipeBusy},
#endif
    {EMSGSIZE, ErrorKind::kMoreData},
    {EINPROGRESS, ErrorKind::kPending},
    {EALREADY, ErrorKind::kIncomplete},
    {ETIMEDOUT, ErrorKind::kTimedOut},
    {ECANCELED, ErrorKind::kAborted},
    {ENOTSUP, ErrorKind::kNotSupported},
#if EOPNOTSUPP != ENOTSUP
    {EOPNOTSUPP, ErrorKind::kNotSupported},
#endif
    {ENOSYS, ErrorKind::kNotSupported},
    {ENOMEM, ErrorKind::kOutOfMemory},
};

}  // namespace

const char16_t* SystemCodeLabel() { return u"errno"; }
const SystemCodeKind* SystemCodeKinds(size_t* count) {
  *count = sizeof(kErrnoKinds) / sizeof(kErrnoKinds[0]);
  return kErrnoKinds;
}

}  // namespace detail

Error Error::Last() { return FromSystem(static_cast<uint32_t>(errno)); }

std::u16string SystemErrorText(uint32_t systemCode) {
  if (systemCode == 0 || systemCode > 0x7FFFFFFFu) return std::u16string();
  char buffer[256] = {};
  // The GNU form returns its text (maybe a static one); the XSI form fills the buffer.
  const auto text = [&](auto result) -> const char* {
    if constexpr (std::is_same_v<decltype(result), char*>) {
      return result;
    } else {
      return result == 0 ? buffer : nullptr;
    }
  }(strerror_r(static_cast<int>(systemCode), buffer, sizeof(buffer)));
  if (text == nullptr || text[0] == '\0') return std::u16string();
  std::u16string out = Utf8ToUtf16(text);
  while (!out.empty() && (out.back() == u'.' || out.back() == u' ' || out.back() == u'\n')) out.pop_back();
  return out;
}

}  // namespace qlx::platform
