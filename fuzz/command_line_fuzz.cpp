// The tool's command line: argument vectors through its parser, in this process (nothing runs).
// Input: byte 0 separates the arguments in the rest; byte 1 holds flags: bit 0 takes the first
// argument for the QLX_TARGET variable instead, bit 1 reads each argument as UTF-16 units
// converted to UTF-8 as the Windows entry point does (lone surrogates and all). Properties:
//   - the parser accepts, or refuses with a UsageError that says something; nothing else escapes;
//   - what it accepts names a known command, with options and operand counts that the command
//     allows, and a target the tool accepts;
//   - the canonical writing of what it accepted (options in their "=" form, the command, "--",
//     the operands) reads back as the same invocation;
//   - QLX_TARGET set to a good target reads as "--target=QLX_TARGET" before the arguments;
//   - the operand readers: a number, bytes, a setting name or a value name that is read is
//     written back in a form that reads as the same thing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "core/text.h"
#include "fuzz_check.h"
#include "operands.h"

namespace {

using qlx::tool::Invocation;
using qlx::tool::UsageError;
using qlx::tool::ValueKind;

struct Outcome {
  bool accepted = false;
  Invocation invocation;
};

// QLX_TARGET lives in this buffer, so that setting it allocates nothing (setenv keeps every value
// it was ever given); empty counts as unset.
char g_environment[4200] = "QLX_TARGET=";

void SetEnvironment(const std::string* value) {
  std::snprintf(g_environment, sizeof g_environment, "QLX_TARGET=%s", value != nullptr ? value->c_str() : "");
}

Outcome ParseWith(const std::vector<std::string>& args, const std::string* environment) {
  SetEnvironment(environment);
  Outcome outcome;
  try {
    outcome.invocation = qlx::tool::Parse(args);
    outcome.accepted = true;
  } catch (const UsageError& error) {
    FUZZ_CHECK(!error.message.empty());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "the parser threw: %s\n", error.what());
    FUZZ_CHECK(false);
  } catch (...) {
    FUZZ_CHECK(false);
  }
  return outcome;
}

bool Same(const Invocation& a, const Invocation& b) {
  return a.command == b.command && a.operands == b.operands && a.target == b.target && a.json == b.json &&
         a.help == b.help && a.kindGiven == b.kindGiven && (!a.kindGiven || a.kind == b.kind) &&
         a.dryRun == b.dryRun && a.prune == b.prune && a.force == b.force && a.port == b.port &&
         a.noBrowser == b.noBrowser && a.targetsFile == b.targetsFile;
}

void CheckAccepted(const Invocation& invocation) {
  const qlx::tool::CommandSpec* command = qlx::tool::FindCommand(invocation.command);
  FUZZ_CHECK(command != nullptr);
  FUZZ_CHECK(invocation.command == command->name);
  std::string why;
  if (!invocation.target.empty()) FUZZ_CHECK(qlx::tool::CheckTarget(invocation.target, why));
  // "--help", and "--version" or "--help" without a command, leave the rest unchecked.
  if (invocation.help || (invocation.operands.empty() && (invocation.command == "version" || invocation.command == "help"))) {
    return;
  }
  FUZZ_CHECK(invocation.operands.size() >= command->minOperands);
  FUZZ_CHECK(invocation.operands.size() <= command->maxOperands);
  const std::string options = command->options;
  FUZZ_CHECK(!invocation.dryRun || options.find("--dry-run") != std::string::npos);
  FUZZ_CHECK(!invocation.prune || options.find("--prune") != std::string::npos);
  FUZZ_CHECK(!invocation.force || options.find("--force") != std::string::npos);
  FUZZ_CHECK(!invocation.noBrowser || options.find("--no-browser") != std::string::npos);
  FUZZ_CHECK(invocation.port.empty() || options.find("--port") != std::string::npos);
  FUZZ_CHECK(invocation.targetsFile.empty() || options.find("--targets") != std::string::npos);
  FUZZ_CHECK(!invocation.kindGiven || command->takesKind);
}

// The invocation written out again, each option once in its plainest form.
std::vector<std::string> Canonical(const Invocation& invocation) {
  std::vector<std::string> args;
  if (!invocation.target.empty()) args.push_back("--target=" + invocation.target);
  if (invocation.json) args.push_back("--json");
  if (invocation.help) args.push_back("--help");
  if (invocation.kindGiven) {
    args.push_back(invocation.kind == ValueKind::kNumber   ? "--number"
                   : invocation.kind == ValueKind::kBinary ? "--binary"
                                                           : "--string");
  }
  if (invocation.dryRun) args.push_back("--dry-run");
  if (invocation.prune) args.push_back("--prune");
  if (invocation.force) args.push_back("--force");
  if (invocation.noBrowser) args.push_back("--no-browser");
  if (!invocation.port.empty()) args.push_back("--port=" + invocation.port);
  if (!invocation.targetsFile.empty()) args.push_back("--targets=" + invocation.targetsFile);
  // "--version" and "--help" alone name their commands, whatever other options stand beside them.
  if (invocation.operands.empty() && invocation.command == "version") {
    args.push_back("--version");
    return args;
  }
  if (invocation.operands.empty() && invocation.command == "help" && !invocation.help) {
    args.push_back("--help");
    return args;
  }
  const size_t space = invocation.command.find(' ');
  args.push_back(invocation.command.substr(0, space));
  if (space != std::string::npos) args.push_back(invocation.command.substr(space + 1));
  args.push_back("--");
  args.insert(args.end(), invocation.operands.begin(), invocation.operands.end());
  return args;
}

void CheckOperandReaders(const std::string& text) {
  uint32_t number = 0;
  if (qlx::tool::ParseUnsigned32(text, number)) {
    uint32_t again = 0;
    FUZZ_CHECK(qlx::tool::ParseUnsigned32(std::to_string(number), again) && again == number);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(number));
    FUZZ_CHECK(qlx::tool::ParseUnsigned32(hex, again) && again == number);
  }
  std::string bytes;
  if (qlx::tool::ParseHexBytes(text, bytes)) {
    std::string again;
    FUZZ_CHECK(qlx::tool::ParseHexBytes(qlx::tool::FormatHexBytes(bytes), again) && again == bytes);
  }
  if (const qlx::PropertyEntry* entry = qlx::tool::FindSetting(text)) {
    FUZZ_CHECK(qlx::tool::FindSetting(qlx::tool::SettingName(*entry)) == entry);
    FUZZ_CHECK(qlx::tool::FindSetting(std::to_string(entry->id)) == entry);
  }
  for (const qlx::PropertyEntry* entry = qlx::PropertyCatalogue; entry->name[0] != u'\0'; ++entry) {
    if (!qlx::tool::IsNumberSetting(*entry) || !qlx::tool::ParseSettingNumber(*entry, text, number)) continue;
    if (const char* name = qlx::tool::ValueName(*entry, number)) {
      uint32_t again = 0;
      FUZZ_CHECK(qlx::tool::ParseSettingNumber(*entry, name, again) && again == number);
    }
  }
}

std::vector<std::string> Split(const uint8_t* data, size_t size, char separator, bool wide) {
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < size; ++i) {
    if (static_cast<char>(data[i]) == separator) {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(static_cast<char>(data[i]));
    }
  }
  if (wide) {
    for (std::string& piece : pieces) {
      std::u16string units;
      for (size_t i = 0; i + 1 < piece.size(); i += 2) {
        units.push_back(static_cast<char16_t>(static_cast<uint8_t>(piece[i]) | static_cast<uint8_t>(piece[i + 1]) << 8));
      }
      piece = qlx::Utf16ToUtf8(units);
    }
  }
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  putenv(g_environment);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 2048) return 0;
  const bool fromEnvironment = (data[1] & 1) != 0;
  const bool wide = (data[1] & 2) != 0;
  std::vector<std::string> args = Split(data + 2, size - 2, static_cast<char>(data[0]), wide);
  std::string environment;
  if (fromEnvironment) {
    environment = args.front();
    args.erase(args.begin());
  }
  // An argument of a real command line ends at its first NUL.
  if (fromEnvironment) environment = environment.c_str();

  const Outcome outcome = ParseWith(args, fromEnvironment ? &environment : nullptr);
  for (size_t i = 0; i < args.size() && i < 8; ++i) {
    if (args[i].size() <= 64) CheckOperandReaders(args[i]);
  }
  if (outcome.accepted) {
    CheckAccepted(outcome.invocation);
    if (wide) {
      for (const std::string& operand : outcome.invocation.operands) FUZZ_CHECK(qlx::IsValidUtf8(operand));
    }
    const Outcome again = ParseWith(Canonical(outcome.invocation), nullptr);
    FUZZ_CHECK(again.accepted);
    FUZZ_CHECK(Same(again.invocation, outcome.invocation));
  }

  std::string why;
  // A --target of the arguments sets QLX_TARGET aside, while a second --target in front of it
  // would make two targets (the console's comparison): the two agree only without one.
  const bool namesTarget = std::any_of(args.begin(), args.end(), [](const std::string& arg) {
    return arg == "-t" || arg == "--target" || arg.rfind("-t=", 0) == 0 || arg.rfind("--target=", 0) == 0;
  });
  if (fromEnvironment && !namesTarget && !environment.empty() && qlx::tool::CheckTarget(environment, why)) {
    std::vector<std::string> explicitly{"--target=" + environment};
    explicitly.insert(explicitly.end(), args.begin(), args.end());
    const Outcome given = ParseWith(explicitly, nullptr);
    FUZZ_CHECK(given.accepted == outcome.accepted);
    if (given.accepted) FUZZ_CHECK(Same(given.invocation, outcome.invocation));
  }
  SetEnvironment(nullptr);
  return 0;
}
