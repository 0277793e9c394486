// The words of the portable error kinds, the same on every system.
#include "platform/error.h"

#include <cstddef>

#include "platform/text.h"
#include "platform/error_table.h"

namespace qlx::platform {

// Searches the table from the front, so where several system codes share a kind, the first row
// decides which code a self-detected failure shows.
Error Error::Of(ErrorKind kind) {
  if (kind == ErrorKind::kNone) return Error();
  size_t count = 0;
  const detail::SystemCodeKind* table = detail::SystemCodeKinds(&count);
  for (size_t i = 0; i < count; ++i) {
    if (table[i].kind == kind) return Error(kind, table[i].code);
  }
  // A kind this system never reports carries no code.
  return Error(kind, 0);
}

// 0 counts as success, and a code the table lacks keeps its number under kOther, so DescribeError
// can still show it. Passing the resulting kind to Of need not give the same code back, since Of
// picks the first one listed for the kind.
Error Error::FromSystem(uint32_t systemCode) {
  if (systemCode == 0) return Error();
  size_t count = 0;
  const detail::SystemCodeKind* table = detail::SystemCodeKinds(&count);
  for (size_t i = 0; i < count; ++i) {
    if (table[i].code == systemCode) return Error(table[i].kind, systemCode);
  }
  return Error(ErrorKind::kOther, systemCode);
}

// There is no default label, so a compiler that warns about unhandled enumerators points out a
// kind added without words. The strings are literals: callers never free them.
const char16_t* ErrorWords(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNone: return u"no error";
    case ErrorKind::kFileNotFound: return u"file not found";
    case ErrorKind::kPathNotFound: return u"path not found";
    case ErrorKind::kAccessDenied: return u"access denied";
    case ErrorKind::kSharingViolation: return u"in use by another process";
    case ErrorKind::kNoSpace: return u"no space left on the device";
    case ErrorKind::kReadOnly: return u"read-only file system";
    case ErrorKind::kStoppedOnLink: return u"a link or other special file stands at the name";
    case ErrorKind::kAlreadyExists: return u"already exists";
    case ErrorKind::kInvalidHandle: return u"not open";
    case ErrorKind::kBrokenPipe: return u"the peer closed the connection";
    case ErrorKind::kPipeBusy: return u"pipe busy";
    case ErrorKind::kMoreData: return u"more data than the buffer holds";
    case ErrorKind::kPending: return u"still under way";
    case ErrorKind::kIncomplete: return u"not finished yet";
    case ErrorKind::kTimedOut: return u"timed out";
    case ErrorKind::kAborted: return u"interrupted";
    case ErrorKind::kNotSupported: return u"not supported on this system";
    case ErrorKind::kOutOfMemory: return u"out of memory";
    case ErrorKind::kServiceExists: return u"the service is registered already";
    case ErrorKind::kServiceDoesNotExist: return u"the service is not registered";
    case ErrorKind::kServiceNotActive: return u"the service is not running";
    case ErrorKind::kServiceAlreadyRunning: return u"the service is running already";
    case ErrorKind::kServiceNeverStarted: return u"the service has not been started";
    case ErrorKind::kNoServiceManager: return u"not started by the service manager";
    case ErrorKind::kOther: break;
  }
  return u"unexpected failure";
}

std::u16string DescribeError(const Error& error) {
  if (error.ok()) return ErrorWords(ErrorKind::kNone);
  std::u16string text;
  // Only kOther asks the system for its sentence; the other kinds keep the same words everywhere.
  // The text is therefore still empty for those kinds, and for kOther when the system has no
  // sentence, and both cases fall back to ErrorWords.
  if (error.kind() == ErrorKind::kOther) text = SystemErrorText(error.code());
  if (text.empty()) {
    text = ErrorWords(error.kind());
  } else if (text.size() > 1 && text[0] >= u'A' && text[0] <= u'Z' && !(text[1] >= u'A' && text[1] <= u'Z')) {
    // A sentence of its own becomes part of ours; an abbreviation keeps its capitals.
    text[0] = static_cast<char16_t>(text[0] - u'A' + u'a');
  }
  // Code 0 means there is no system number to show: a kind that Of found in no table row, say
  // kPipeBusy, gives just "pipe busy" without brackets.
  if (error.code() == 0) return text;
  return text + u" (" + detail::SystemCodeLabel() + u" " + FormatUnsigned(error.code()) + u")";
}

}  // namespace qlx::platform
