#include "cli.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string_view>

#include "commands.h"
#include "config_data.h"
#include "console.h"
#include "file_diagnosis.h"
#include "core/result_codes.h"
#include "operands.h"

namespace qlx::tool {

namespace {

bool IsOption(const std::string& arg) {
  // "-5" is an operand (a number that the command will refuse), not an option.
  return arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

void SetKind(Invocation& invocation, ValueKind kind, const std::string& option) {
  if (invocation.kindGiven && invocation.kind != kind) {
    throw UsageError{"choose one of --string, --number and --binary (" + option + " came second)", "", ""};
  }
  invocation.kind = kind;
  invocation.kindGiven = true;
}

// Which commands an option applies to.
enum class Applies {
  kEvery,   // every command
  kListed,  // the commands whose CommandSpec::options name it
  kKinds,   // the commands that take a value kind (CommandSpec::takesKind)
};

// What the parser keeps besides the invocation.
struct ParseState {
  bool version = false;
};

// One option of the command line. `value` says in words what value it takes ("a number"), or is
// nullptr for a flag, which takes none; a value follows as the next argument or after '='.
struct OptionSpec {
  const char* name;
  const char* alias;  // a short form, or nullptr
  const char* value;
  Applies applies;
  void (*take)(Invocation& invocation, ParseState& state, const std::string& name, const std::string& value);
};

template <bool Invocation::*flag>
void TakeFlag(Invocation& invocation, ParseState&, const std::string&, const std::string&) {
  invocation.*flag = true;
}

template <std::string Invocation::*text>
void TakeText(Invocation& invocation, ParseState&, const std::string&, const std::string& value) {
  invocation.*text = value;
}

template <ValueKind kind>
void TakeKind(Invocation& invocation, ParseState&, const std::string& name, const std::string&) {
  SetKind(invocation, kind, name);
}

void TakeVersion(Invocation&, ParseState& state, const std::string&, const std::string&) { state.version = true; }

void TakeTarget(Invocation& invocation, ParseState&, const std::string&, const std::string& value) {
  // "local" names this machine's files, as in a targets file.
  invocation.target = value == "local" ? std::string() : value;
  std::string why;
  if (!invocation.target.empty() && !CheckTarget(invocation.target, why)) {
    throw UsageError{"bad target '" + invocation.target + "': " + why, "", ""};
  }
}

// The options, in the order in which the ones that do not apply to the command are named. A new
// option is a row here, a member of Invocation that its `take` sets, and, when it applies to some
// commands only, its name in their CommandSpec::options (commands.cpp).
const OptionSpec kOptions[] = {
    {"--target", "-t", "a value, HOST:PORT or ':'", Applies::kEvery, TakeTarget},
    {"--json", nullptr, nullptr, Applies::kEvery, TakeFlag<&Invocation::json>},
    {"--help", "-h", nullptr, Applies::kEvery, TakeFlag<&Invocation::help>},
    {"--version", nullptr, nullptr, Applies::kEvery, TakeVersion},
    {"--dry-run", nullptr, nullptr, Applies::kListed, TakeFlag<&Invocation::dryRun>},
    {"--detailed-exitcode", nullptr, nullptr, Applies::kListed, TakeFlag<&Invocation::detailedExitCode>},
    {"--prune", nullptr, nullptr, Applies::kListed, TakeFlag<&Invocation::prune>},
    {"--force", nullptr, nullptr, Applies::kListed, TakeFlag<&Invocation::force>},
    {"--port", nullptr, "a number", Applies::kListed, TakeText<&Invocation::port>},
    {"--no-browser", nullptr, nullptr, Applies::kListed, TakeFlag<&Invocation::noBrowser>},
    {"--targets", nullptr, "a file", Applies::kListed, TakeText<&Invocation::targetsFile>},
    {"--string", nullptr, nullptr, Applies::kKinds, TakeKind<ValueKind::kString>},
    {"--number", nullptr, nullptr, Applies::kKinds, TakeKind<ValueKind::kNumber>},
    {"--binary", nullptr, nullptr, Applies::kKinds, TakeKind<ValueKind::kBinary>},
};

// Whether the command names the option among its CommandSpec::options, word for word.
bool CommandTakes(const CommandSpec& command, std::string_view option) {
  std::string_view words = command.options;
  while (!words.empty()) {
    const size_t space = words.find(' ');
    if (words.substr(0, space) == option) return true;
    words = space == std::string_view::npos ? std::string_view() : words.substr(space + 1);
  }
  return false;
}

const OptionSpec* FindOption(std::string_view name) {
  for (const OptionSpec& option : kOptions) {
    if (name == option.name || (option.alias != nullptr && name == option.alias)) return &option;
  }
  return nullptr;
}

// Reads the option at args[i] into `invocation`; moves i past its value when it takes one.
// Returns its row.
const OptionSpec& ReadOption(const std::vector<std::string>& args, size_t& i, Invocation& invocation,
                             ParseState& state) {
  const std::string& arg = args[i];
  const size_t equals = arg.find('=');
  const std::string name = arg.substr(0, equals);
  const OptionSpec* option = FindOption(name);
  if (option == nullptr) {
    throw UsageError{"unknown option '" + arg + "' (put '--' before an operand that begins with '-')", "", ""};
  }
  std::string value;
  if (option->value == nullptr) {
    if (equals != std::string::npos) throw UsageError{"option " + name + " takes no value", "", ""};
  } else if (equals != std::string::npos) {
    value = arg.substr(equals + 1);
  } else if (i + 1 < args.size()) {
    value = args[++i];
  } else {
    throw UsageError{"option " + name + " needs " + option->value, "", ""};
  }
  option->take(invocation, state, name, value);
  return *option;
}

// The words that name a command ("custom" once for its subcommands), and the actions of custom.
std::vector<std::string> CommandNames() {
  std::vector<std::string> names;
  for (const auto& command : Commands()) {
    const std::string name = command.name;
    if (name.compare(0, 7, "custom ") == 0) {
      if (name == "custom list") names.push_back("custom");
    } else {
      names.push_back(name);
    }
  }
  return names;
}

std::vector<std::string> CustomActionNames() {
  std::vector<std::string> names;
  for (const auto& command : Commands()) {
    const std::string name = command.name;
    if (name.compare(0, 7, "custom ") == 0) names.push_back(name.substr(7));
  }
  return names;
}

void Print(Stream stream, const std::string& text) {
  if (!text.empty()) Write(stream, text);
}

std::string HintFor(const UsageError& error) {
  if (!error.hint.empty()) return error.hint;
  if (!error.command.empty()) {
    if (const CommandSpec* command = FindCommand(error.command)) {
      return UsageLine(*command) + "  (see 'qlx help " + command->name + "')";
    }
  }
  return "usage: qlx [--target HOST:PORT] [--json] COMMAND [OPERAND...]  (see 'qlx help')";
}

}  // namespace

bool IsListedOption(std::string_view name) {
  const OptionSpec* option = FindOption(name);
  return option != nullptr && option->name == name && option->applies == Applies::kListed;
}

Invocation Parse(const std::vector<std::string>& args) {
  Invocation invocation;
  ParseState state;
  std::vector<std::string> words;
  std::vector<const OptionSpec*> given;
  bool optionsEnded = false;
  bool targetGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!optionsEnded && args[i] == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && IsOption(args[i])) {
      const std::string& arg = args[i];
      const OptionSpec* option = FindOption(arg.substr(0, arg.find('=')));
      if (option != nullptr && std::string_view(option->name) == "--target" && targetGiven) {
        // Several targets side by side: the console's comparison.
        Invocation another;
        ReadOption(args, i, another, state);
        invocation.moreTargets.push_back(another.target);
        continue;
      }
      given.push_back(&ReadOption(args, i, invocation, state));
      const std::string_view name = given.back()->name;
      // --target, never --targets: a list of targets leaves QLX_TARGET in force for the first.
      if (name == "--target") targetGiven = true;
    } else {
      words.push_back(args[i]);
    }
  }
  if (!targetGiven) {
    const char* fromEnvironment = std::getenv("QLX_TARGET");
    if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') {
      invocation.target = fromEnvironment;
      std::string why;
      if (!CheckTarget(invocation.target, why)) {
        throw UsageError{"bad target '" + invocation.target + "' in QLX_TARGET: " + why, "", ""};
      }
    }
  }

  if (words.empty()) {
    if (state.version) {
      invocation.command = "version";
      return invocation;
    }
    if (invocation.help) {
      invocation.command = "help";
      invocation.help = false;
      return invocation;
    }
    throw UsageError{"no command given", "", ""};
  }

  std::string name = words.front();
  words.erase(words.begin());
  if (name == "custom") {
    // "custom PORT" lists; "custom get|set|del|list ..." names the action first.
    std::string action = "list";
    if (!words.empty() && FindCommand("custom " + words.front()) != nullptr) {
      action = words.front();
      words.erase(words.begin());
    } else if (words.size() > 1) {
      // "custom PORT" alone lists; with more words the first one was meant as an action.
      std::string message = "unknown custom subcommand '" + words.front() + "' (custom list, get, set or del)";
      const std::vector<std::string> nearest = NearestNames(words.front(), CustomActionNames());
      if (!nearest.empty()) message += "; did you mean " + JoinAlternatives(nearest) + "?";
      throw UsageError{message, "", "usage: qlx custom get|set|del|list PORT ...  (see 'qlx help custom')"};
    }
    name += " " + action;
  }
  const CommandSpec* command = FindCommand(name);
  if (command == nullptr) {
    std::string message = "unknown command '" + name + "'";
    const std::vector<std::string> nearest = NearestNames(name, CommandNames());
    if (!nearest.empty()) message += "; did you mean " + JoinAlternatives(nearest) + "?";
    throw UsageError{message, "", ""};
  }
  invocation.command = command->name;
  invocation.operands = std::move(words);
  if (invocation.help) return invocation;

  // The first option given, in the table's order, of those of `applies` that the command does not take.
  const auto misplaced = [&](Applies applies) -> const OptionSpec* {
    for (const OptionSpec& option : kOptions) {
      if (option.applies != applies || std::find(given.begin(), given.end(), &option) == given.end()) continue;
      if (!(applies == Applies::kKinds ? command->takesKind : CommandTakes(*command, option.name))) return &option;
    }
    return nullptr;
  };
  if (const OptionSpec* option = misplaced(Applies::kListed)) {
    throw UsageError{std::string(option->name) + " does not apply to '" + invocation.command + "'", invocation.command,
                     ""};
  }
  if (!invocation.moreTargets.empty() && invocation.command != "ui") {
    throw UsageError{"--target is given once; several targets are for 'ui' only", invocation.command, ""};
  }
  if (misplaced(Applies::kKinds) != nullptr) {
    throw UsageError{"--string, --number and --binary apply to 'custom get' and 'custom set' only", invocation.command,
                     ""};
  }
  const size_t count = invocation.operands.size();
  if (count < command->minOperands) {
    throw UsageError{"missing operand for '" + invocation.command + "'", invocation.command, ""};
  }
  if (count > command->maxOperands) {
    throw UsageError{"too many operands for '" + invocation.command + "' (from '" +
                         invocation.operands[command->maxOperands] + "' on)",
                     invocation.command, ""};
  }
  return invocation;
}

std::string FailureLine(const OperationError& error) {
  // The tool's own refusals (a damaged file) carry no result code: the library was not asked.
  if (error.code == QLX_OK) return "qlx: " + error.sentence + "\n";
  const char* name = ResultName(error.code);
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(error.code));
  return "qlx: " + error.sentence + " (" + (name != nullptr ? name : "unknown result") + ", " + code + ")\n";
}

int ExitStatusFor(uint32_t code) {
  switch (code) {
    case QLX_OK:
      return kExitOk;
    case QLX_ERR_PORT_NOT_FOUND:
    case QLX_ERR_CUSTOM_VALUE_NOT_FOUND:
    case QLX_ERR_FILE_NOT_FOUND:
    case QLX_ERR_PATH_NOT_FOUND:
      return kExitNotFound;
    case QLX_ERR_CONNECT_FAILED:
    case QLX_ERR_TIMEOUT:
    case QLX_ERR_SEND_FAILED:
    case QLX_ERR_NOT_CONNECTED:
      return kExitUnreachable;
    case QLX_ERR_FILE_ACCESS_DENIED:
    case QLX_ERR_FILE_BUSY:
      return kExitDenied;
    default:
      return kExitFailure;
  }
}

int Main(const std::vector<std::string>& args) {
  int status = kExitOk;
  Invocation invocation;
  try {
    invocation = Parse(args);
    const CommandSpec* command = FindCommand(invocation.command);
    Output output;
    if (invocation.help) {
      output.out = CommandHelp(*command);
    } else {
      if (invocation.target.empty() && NeedsIntactFiles(invocation.command)) {
        RequireIntactFiles(NeedsIntactCapabilities(invocation.command));
      }
      command->run(invocation, output);
    }
    Print(Stream::kOut, output.out);
    Print(Stream::kErr, output.notes);
    status = output.status;
  } catch (const UsageError& error) {
    Print(Stream::kErr, "qlx: " + error.message + "\n" + HintFor(error) + "\n");
    status = kExitUsage;
  } catch (const DocumentError& error) {
    Print(Stream::kErr, std::string("qlx: ") + error.what() + "\n");
    status = kExitUsage;
  } catch (OperationError& error) {
    Explain(invocation, error);
    Print(Stream::kErr, FailureLine(error));
    status = error.status >= 0 ? error.status : ExitStatusFor(error.code);
  } catch (const std::bad_alloc&) {
    Print(Stream::kErr, "qlx: out of memory\n");
    status = kExitFailure;
  } catch (const std::exception& error) {
    Print(Stream::kErr, std::string("qlx: ") + error.what() + "\n");
    status = kExitFailure;
  }
  if (!FlushOutput() && status == kExitOk) status = kExitFailure;
  return status;
}

}  // namespace qlx::tool
