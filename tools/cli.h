// The command line of the qlx tool: options, commands, operands and exit statuses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/configuration.h"

namespace qlx::tool {

// Exit statuses. Each failure has its own, so that scripts can tell them apart; README and
// qlx.1 list them.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;       // any other failure
constexpr int kExitUsage = 2;         // the command line (or a document to apply) is wrong; nothing was touched
constexpr int kExitNotFound = 3;      // no such port, setting value, custom value or file
constexpr int kExitUnreachable = 4;   // the service could not be reached (refused, no such host, no pipe, not installed)
constexpr int kExitDenied = 5;        // access denied (a file or the local pipe), a read-only file system, or the file is busy
constexpr int kExitDamaged = 6;       // a property file is damaged (it is left untouched)
constexpr int kExitNotAllowed = 7;    // the capability file does not allow the value (--force stores it anyway)
constexpr int kExitChanged = 8;       // diff and apply --dry-run found a difference; apply --detailed-exitcode changed something
constexpr int kExitTimedOut = 9;      // the service did not answer in time
constexpr int kExitBrokenReply = 10;  // the service closed the connection before its reply was whole
constexpr int kExitNotTheService = 11;  // the peer answered, but not as the service does

// The exit status for a result code of the library.
int ExitStatusFor(uint32_t code);

using ValueKind = config::ValueKind;  // kString, kNumber, kBinary

// One command line after parsing. Operand texts are UTF-8 as typed.
struct Invocation {
  std::string command;  // the command's own name ("get", "custom set"), aliases resolved
  std::vector<std::string> operands;
  std::string target;  // empty: the property files of this machine
  bool json = false;
  bool help = false;
  bool kindGiven = false;
  ValueKind kind = ValueKind::kString;
  bool dryRun = false;  // --dry-run (apply)
  bool detailedExitCode = false;  // --detailed-exitcode (apply): 8 when something changed
  bool prune = false;   // --prune (apply, diff)
  bool force = false;   // --force (set, apply, diff)
  std::string port;         // --port N (ui): empty lets the system choose
  bool noBrowser = false;   // --no-browser (ui)
  std::string targetsFile;  // --targets FILE (ui)
  std::vector<std::string> moreTargets;  // a second and further --target (ui only)
};

// A mistake in the command line, found before anything was asked of the library. `command` names
// the command whose usage is shown with it (empty: the general usage); `hint` replaces that usage
// line when set.
struct UsageError {
  std::string message;
  std::string command;
  std::string hint;
};

// An operation that the library answered with a result code other than QLX_OK; `sentence` says
// what went wrong in the words of the command.
struct OperationError {
  uint32_t code;
  std::string sentence;
  int status = -1;     // the exit status; -1: ExitStatusFor(code)
  bool write = false;  // the operation was meant to change a file
};

// Parses the arguments (without the program name). Without --target, the environment variable
// QLX_TARGET (when set and not empty) gives the target. Throws UsageError.
Invocation Parse(const std::vector<std::string>& args);

// Runs the tool: parses, runs the command, writes its output and any message, and returns the
// exit status. Never throws.
int Main(const std::vector<std::string>& args);

// "qlx: <sentence> (QLX_ERR_..., 0x2000000B)": the line printed for an OperationError.
std::string FailureLine(const OperationError& error);

}  // namespace qlx::tool
