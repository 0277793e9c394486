/*
 * Turns the arguments of the qlx tool into one checked Invocation, runs the command it names and
 * maps the outcome to an exit status. Main calls Parse, which sorts arguments into options and
 * words, resolves the command through the command table and checks options and operand counts
 * against that command's entry. Mistakes travel as exceptions: a UsageError ends as a message with
 * a usage hint, an OperationError as one line with its result code. A command fills an Output,
 * which is written only after it has returned, so one that throws prints nothing from it.
 */
#include "cli.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "commands.h"
#include "config_data.h"
#include "console.h"
#include "file_diagnosis.h"
#include "core/result_codes.h"
#include "operands.h"

namespace qlx::tool {

namespace {

// A lone "-" and an empty argument are operands too, because an option needs at least two
// characters.
bool IsOption(const std::string& arg) {
  // "-5" is an operand (a number that the command will refuse), not an option.
  return arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

// Repeating the same kind is accepted; only a different second one is refused. kindGiven is needed
// besides kind because kind starts as kString, which alone cannot show whether --string was typed.
void SetKind(Invocation& invocation, ValueKind kind, const std::string& option) {
  if (invocation.kindGiven && invocation.kind != kind) {
    throw UsageError{"choose one of --string, --number and --binary (" + option + " came second)", "", ""};
  }
  invocation.kind = kind;
  invocation.kindGiven = true;
}

// Reads the option at args[i]; moves i past its value when it takes one.
void ReadOption(const std::vector<std::string>& args, size_t& i, Invocation& invocation, bool& version) {
  const std::string& arg = args[i];
  // Splits at the first '=' only: "--target=a=b" gives the name "--target" and the value "a=b".
  const size_t equals = arg.find('=');
  const std::string name = arg.substr(0, equals);
  const bool inlineValue = equals != std::string::npos;

  if (name == "--target" || name == "-t") {
    if (inlineValue) {
      invocation.target = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is the value whatever it looks like, even when it begins with '-'.
      // Advancing i here keeps the loop in Parse from reading it again as an option or word.
      invocation.target = args[++i];
    } else {
      throw UsageError{"option " + name + " needs a value, HOST:PORT or ':'", "", ""};
    }
    std::string why;
    // An empty target skips the check because it is valid: it means the property files of this
    // machine.
    if (!invocation.target.empty() && !CheckTarget(invocation.target, why)) {
      throw UsageError{"bad target '" + invocation.target + "': " + why, "", ""};
    }
    return;
  }
  if (name == "--port" || name == "--targets") {
    // Both values are kept as typed; neither the number nor the file is checked here.
    std::string value;
    if (inlineValue) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      throw UsageError{"option " + name + (name == "--port" ? " needs a number" : " needs a file"), "", ""};
    }
    (name == "--port" ? invocation.port : invocation.targetsFile) = value;
    return;
  }
  // The options that take a value have returned by now, so "--json=1" is refused here.
  if (inlineValue) throw UsageError{"option " + name + " takes no value", "", ""};
  if (name == "--json") {
    invocation.json = true;
  } else if (name == "--help" || name == "-h") {
    invocation.help = true;
  } else if (name == "--version") {
    version = true;
  } else if (name == "--string") {
    SetKind(invocation, ValueKind::kString, name);
  } else if (name == "--number") {
    SetKind(invocation, ValueKind::kNumber, name);
  } else if (name == "--binary") {
    SetKind(invocation, ValueKind::kBinary, name);
  } else if (name == "--dry-run") {
    invocation.dryRun = true;
  } else if (name == "--detailed-exitcode") {
    invocation.detailedExitCode = true;
  } else if (name == "--prune") {
    invocation.prune = true;
  } else if (name == "--force") {
    invocation.force = true;
  } else if (name == "--no-browser") {
    invocation.noBrowser = true;
  } else {
    throw UsageError{"unknown option '" + arg + "' (put '--' before an operand that begins with '-')", "", ""};
  }
}

// The words that name a command ("custom" once for its subcommands), and the actions of custom.
std::vector<std::string> CommandNames() {
  // The entry "custom list" stands in for the whole group, so "custom" is offered once however
  // many subcommands the table has.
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
    // Skips the 7 characters of "custom ", so "custom get" yields "get".
    if (name.compare(0, 7, "custom ") == 0) names.push_back(name.substr(7));
  }
  return names;
}

void Print(Stream stream, const std::string& text) {
  if (!text.empty()) Write(stream, text);
}

// The most specific hint wins: the error's own text, then the usage line of its command, then the
// general usage. A command name that is not in the table falls through to the general usage.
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

// Options may stand before or after the command, since words are collected separately. The first
// "--" ends the options; a later "--" is an ordinary word.
Invocation Parse(const std::vector<std::string>& args) {
  Invocation invocation;
  std::vector<std::string> words;
  bool version = false;
  bool optionsEnded = false;
  bool targetGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!optionsEnded && args[i] == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && IsOption(args[i])) {
      const std::string& arg = args[i];
      if (arg == "-t" || arg.compare(0, 8, "--target") == 0) targetGiven = true;
      ReadOption(args, i, invocation, version);
    } else {
      words.push_back(args[i]);
    }
  }
  // An explicit empty "--target=" counts as given, so it selects the local files even when
  // QLX_TARGET is set.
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

  // Without a command, --version wins over --help. Clearing help makes Main run the help command
  // instead of printing the help page about it.
  if (words.empty()) {
    if (version) {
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
    // "custom get 5" finds "custom get" and drops the action word. "custom 5" finds nothing and
    // has one word, so it becomes "custom list" with the operand "5".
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
  // Takes the table's spelling, not the typed one, so later comparisons and lookups see one name
  // per command.
  invocation.command = command->name;
  invocation.operands = std::move(words);
  // Returns before the option and operand checks, so --help works with operands still missing.
  if (invocation.help) return invocation;

  // Pairs each command-specific option with whether it was given. The first one that the command's
  // options text does not contain is reported.
  for (const auto& [given, option] : {std::pair<bool, const char*>{invocation.dryRun, "--dry-run"},
                                     {invocation.detailedExitCode, "--detailed-exitcode"},
                                     {invocation.prune, "--prune"},
                                     {invocation.force, "--force"},
                                     {!invocation.port.empty(), "--port"},
                                     {invocation.noBrowser, "--no-browser"},
                                     {!invocation.targetsFile.empty(), "--targets"}}) {
    if (given && std::string(command->options).find(option) == std::string::npos) {
      throw UsageError{std::string(option) + " does not apply to '" + invocation.command + "'", invocation.command, ""};
    }
  }
  if (invocation.kindGiven && !command->takesKind) {
    throw UsageError{"--string, --number and --binary apply to 'custom get' and 'custom set' only", invocation.command,
                     ""};
  }
  const size_t count = invocation.operands.size();
  if (count < command->minOperands) {
    throw UsageError{"missing operand for '" + invocation.command + "'", invocation.command, ""};
  }
  // Indexing with maxOperands is in range because count is larger: with a maximum of 2 and 3
  // operands, operands[2] is the first surplus one.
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
  // "0x", eight digits and the terminator take 11 of the 16 bytes.
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(error.code));
  return "qlx: " + error.sentence + " (" + (name != nullptr ? name : "unknown result") + ", " + code + ")\n";
}

// Statuses that this switch does not return, such as kExitDamaged, can still come from
// OperationError::status, which Main prefers.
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
  // Declared outside the try block so that the OperationError handler can pass it to Explain.
  Invocation invocation;
  try {
    invocation = Parse(args);
    // The result is used unchecked. Parse sets "version" and "help" without a lookup, so both must
    // stay in the command table.
    const CommandSpec* command = FindCommand(invocation.command);
    Output output;
    if (invocation.help) {
      output.out = CommandHelp(*command);
    } else {
      // Only work on the local files gets this check, and it runs before the command so that a
      // refusal comes before the command does anything.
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
    // Explain runs before the line is printed and the status chosen, so any change it makes to the
    // error shows in both.
    Explain(invocation, error);
    Print(Stream::kErr, FailureLine(error));
    status = error.status >= 0 ? error.status : ExitStatusFor(error.code);
  } catch (const std::bad_alloc&) {
    // Must precede the std::exception handler, which would also catch bad_alloc.
    Print(Stream::kErr, "qlx: out of memory\n");
    status = kExitFailure;
  } catch (const std::exception& error) {
    Print(Stream::kErr, std::string("qlx: ") + error.what() + "\n");
    status = kExitFailure;
  }
  // Output that could not be flushed turns a success into a failure, but an earlier failure keeps
  // its more precise status.
  if (!FlushOutput() && status == kExitOk) status = kExitFailure;
  return status;
}

}  // namespace qlx::tool
