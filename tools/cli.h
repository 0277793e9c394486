// The command line of the qlx tool: options, commands, operands and exit statuses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qlx::tool {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the library refused or failed the operation
constexpr int kExitUsage = 2;    // the command line is wrong; nothing was touched

enum class ValueKind { kString, kNumber, kBinary };

// One command line after parsing. Operand texts are UTF-8 as typed.
struct Invocation {
  std::string command;  // the command's own name ("get", "custom set"), aliases resolved
  std::vector<std::string> operands;
  std::string target;  // empty: the property files of this machine
  bool json = false;
  bool help = false;
  bool kindGiven = false;
  ValueKind kind = ValueKind::kString;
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
};

// Parses the arguments (without the program name). Throws UsageError.
Invocation Parse(const std::vector<std::string>& args);

// Runs the tool: parses, runs the command, writes its output and any message, and returns the
// exit status. Never throws.
int Main(const std::vector<std::string>& args);

// "qlx: <sentence> (QLX_ERR_..., 0x2000000B)": the line printed for an OperationError.
std::string FailureLine(const OperationError& error);

}  // namespace qlx::tool
