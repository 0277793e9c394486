// Why an operation on this machine's property files failed, in more words than its result code:
// which file, what kind of fault (damaged at a line, read-only, no space, busy, access denied, no
// capability file) and the system's words. The tool finds it for a local call, and qlxd for a
// call of its clients, which then learn it through the FailureReason request (network/protocol.h)
// in the text form below.
//
// The checks only read: they parse the file as the property store would, without the store's
// recovery or lock, and for a change that failed they open the file for appending (which changes
// nothing) and create and remove a probe file of their own beside it. They never change a file of
// the data folder. Any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qlx {

struct FailureReason {
  enum Kind : uint8_t {
    kNone,              // nothing to add to the result code
    kDamaged,           // `file` fails the document check; `line` (0: unknown) and `words` tell where and what
    kReadOnly,          // the file system takes no writes
    kNoSpace,           // no room for a new copy of the file
    kBusy,              // another process held the file's lock for the whole wait
    kDenied,            // access denied
    kNoCapabilityFile,  // the capability file is missing
    kNoFolder,          // the data folder is missing
  };
  Kind kind = kNone;
  std::string file;     // UTF-8 full path of the file (or folder) concerned
  bool folder = false;  // `file` is the folder in which a new file could not be created
  uint32_t line = 0;    // kDamaged: the line of the first fault
  std::string words;    // the fault, or the system's words ("read-only file system")
};

// The reason of a failure of `command` (a command code of the protocol table) with `result`, found
// in this process's data folder now. kNone for results that say everything themselves (a port
// that does not exist, an unknown setting) and when no reason is found. For QLX_ERR_TIMEOUT (what
// a client gets from a service that waits for a held lock past the client's wait for the reply)
// kBusy when another holder has the file's lock now; the probe does not wait.
FailureReason DiagnoseFailure(uint32_t command, uint32_t result);

// The state of one property file, as the store would find it.
struct FileCheck {
  enum State { kMissing, kIntact, kEmpty, kDamaged, kUnreadable };
  State state = kMissing;
  uint32_t line = 0;   // kDamaged: the line of the first fault, 0 when none is known
  std::string detail;  // kDamaged: the fault; kUnreadable: the system's reason
};
FileCheck CheckDataFile(const std::string& path);

// The paths of the data folder and its two files (UTF-8); empty when the data folder cannot be
// determined. Nothing is created.
struct DataFilePaths {
  std::string folder;
  std::string properties;
  std::string capabilities;
};
DataFilePaths DataFilePathsNow();

// The name of a kind in the text form: "damaged", "read-only", "no-space", "busy", "denied",
// "no-capability-file", "no-folder", "none".
const char* FailureKindName(FailureReason::Kind kind);

// The text form: kind, line, folder flag, file and words separated by tabs ("damaged\t3\t0\t
// /var/lib/...\tend tag </type> closes no element"). Tabs and line ends inside a field become
// spaces. Decode gives false for a text that is not of this form.
std::u16string EncodeFailureReason(const FailureReason& reason);
bool DecodeFailureReason(std::u16string_view text, FailureReason* reason);

}  // namespace qlx
