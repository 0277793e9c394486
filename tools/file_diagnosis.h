// What the tool finds out for itself when the library's result code alone would not tell a
// person what is wrong: where the data folder and its files are, whether a file is damaged (and
// at which line), why a file could not be written (access denied, read-only file system, no
// space), and whether the peer of a network target is the service at all.
//
// The library returns result codes only; these checks run in the tool, before a command (a
// damaged file is refused before anything is asked) or after a failure, and never change a file
// of the data folder. The checks themselves are diagnosis/failure_reason.h, which qlxd runs too.
#pragma once

#include <string>

#include "cli.h"
#include "diagnosis/failure_reason.h"

namespace qlx::tool {

struct DataFiles {
  bool found = false;  // false: the machine-wide data folder could not be determined
  std::string folder;  // UTF-8 paths
  std::string properties;
  std::string capabilities;
};
DataFiles LocateDataFiles();

struct FileCheck {
  enum State { kMissing, kIntact, kEmpty, kDamaged, kUnreadable };
  State state = kMissing;
  std::string detail;  // kDamaged: the fault ("at line 3: ..."); kUnreadable: the system's reason
};
// Reads and parses the file as the property store would, without the store's recovery or lock.
FileCheck CheckDataFile(const std::string& path);

// Commands that read the property file (everything but help, version, settings, where and
// check), and those that read the capability file too (its values decide what they print or
// store: show, get, set, caps, capvalue, export, apply, diff).
bool NeedsIntactFiles(const std::string& command);
bool NeedsIntactCapabilities(const std::string& command);
// Throws OperationError (QLX_ERR_FAILED, the library's answer for such a file, with exit status
// 6) naming the damaged file: the property file, and with `capabilities` the capability file too.
void RequireIntactFiles(bool capabilities);

// The sentence and exit status of a failure with `reason`: the same words for a local call and,
// with `where` " on TARGET" after the file, for one through the service.
void ApplyReason(const FailureReason& reason, const std::string& where, OperationError& error);

// Adds what the tool can find out to the failure of the call just made: for a local target the
// reason found in the files (DiagnoseFailure); for a network target the reason the service gives
// (a FailureReason request on a connection of its own, the export's being closed), or, when that
// connection fails too, why: refused, no such host, permission denied, no pipe, not installed,
// cannot start, timed out, closed in the middle of a reply, not the service. A service that does
// not know the request leaves the result code's words.
void Explain(const Invocation& invocation, OperationError& error);

}  // namespace qlx::tool
