// The commands of the qlx tool, their help texts and what each one does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"

namespace qlx::tool {

// What a command hands back: data for standard output and remarks for standard error. Both are
// written only after the command has finished, so a failure leaves no half-printed table.
struct Output {
  std::string out;
  std::string notes;
  int status = 0;  // the exit status of a command that finished (kExitChanged, or a failure it reported itself)
};

struct CommandSpec {
  const char* name;      // "get", "custom set"
  const char* operands;  // "PORT SETTING"
  const char* summary;   // one line for the overview
  const char* details;   // what `qlx help NAME` adds below the usage line
  size_t minOperands;
  size_t maxOperands;
  bool takesKind;  // accepts --string, --number or --binary
  const char* options;  // the other options it accepts, of "--dry-run --prune --force"
  // Runs the command; the operand count and the target have been checked. Throws UsageError for
  // an operand that is wrong, OperationError for a result other than QLX_OK.
  void (*run)(const Invocation& invocation, Output& output);
};

const std::vector<CommandSpec>& Commands();
// The command of a name or of one of its aliases ("rm" for "del"); nullptr when there is none.
// Custom-value commands are named "custom get" and so on.
const CommandSpec* FindCommand(std::string_view name);

// `qlx help`, and `qlx help COMMAND`.
std::string OverviewHelp();
std::string CommandHelp(const CommandSpec& command);
// "usage: qlx get PORT SETTING"
std::string UsageLine(const CommandSpec& command);

}  // namespace qlx::tool
