// The tool's operand checks in process, where a test can hand over what no command line can
// carry: a NUL inside a value, a key or a port name.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "command_support.h"
#include "core/property_catalogue.h"
#include "operands.h"
#include "value_check.h"

namespace qlx::tool {
namespace {

using namespace std::string_literals;

std::string UsageMessage(void (*call)(const Invocation&), const Invocation& invocation) {
  try {
    call(invocation);
  } catch (const UsageError& error) {
    return error.message;
  }
  return "(accepted)";
}

// The library reads text up to its first NUL: a value, key or port name with one inside would
// be stored cut short, or would name another key or port. Each is refused before any call.
TEST(ToolOperands, ANulInsideAnOperandIsRefused) {
  Invocation invocation;
  invocation.command = "custom set";
  invocation.operands = {"LMVPRT001\0zz"s, "fw\0y"s, "a\0b"s};
  EXPECT_EQ(UsageMessage([](const Invocation& i) { PortOperand(i, 0); }, invocation),
            "the port name holds a NUL character, which the property files cannot keep");
  EXPECT_EQ(UsageMessage([](const Invocation& i) { KeyOperand(i, 1); }, invocation),
            "the key holds a NUL character, which the property files cannot keep");
  EXPECT_EQ(UsageMessage([](const Invocation& i) { Utf16Operand(i.operands[2], "the value", i); }, invocation),
            "the value holds a NUL character, which the property files cannot keep");
  // Through the commands themselves: exit status 2 before the library is asked anything (the
  // target has no service behind it; with one asked, the status would be another).
  EXPECT_EQ(Main({"--target", "127.0.0.1:1", "custom", "set", "LMVPRT001", "fw\0y"s, "v"}), kExitUsage);
  EXPECT_EQ(Main({"--target", "127.0.0.1:1", "set", "LMVPRT001", "ModelName", "a\0b"s}), kExitUsage);
  EXPECT_EQ(Main({"--target", "127.0.0.1:1", "custom", "del", "LMVPRT001\0zz"s, "fw"}), kExitUsage);
}

TEST(ToolOperands, NearestNamesAreFewAndNear) {
  const std::vector<std::string> actions = {"list", "get", "set", "del"};
  struct Case {
    std::string typed;
    std::vector<std::string> names;
    std::vector<std::string> nearest;
  };
  const std::vector<Case> cases = {
      {"sett", actions, {"set"}},
      {"SET", actions, {"set"}},
      {"lst", actions, {"list"}},
      {"xyzzy", actions, {}},
      {"of", {"off", "on"}, {"off", "on"}},
      {"evn", {"none", "odd", "even"}, {"even"}},
      {"sideways", {"none", "odd", "even"}, {}},
      {"a", {"b", "c", "d", "e"}, {}},  // four at the same distance: none is the one meant
  };
  for (const Case& c : cases) EXPECT_EQ(NearestNames(c.typed, c.names), c.nearest) << c.typed;
  EXPECT_EQ(JoinAlternatives({"a"}), "a");
  EXPECT_EQ(JoinAlternatives({"a", "b", "c"}), "a, b or c");
}

// The options as the table reads them: the value an option takes, inline or as the next
// argument; which commands take the options of some commands only, word for word.
TEST(ToolOptions, EachOptionIsReadAndCheckedByItsRow) {
  struct Case {
    std::vector<std::string> args;
    std::string refusal;  // empty: accepted
    bool (*holds)(const Invocation&);
  };
  const std::vector<Case> cases = {
      {{"apply", "--dry-run", "--prune", "--force", "f.json"}, "",
       [](const Invocation& i) { return i.dryRun && i.prune && i.force && i.operands.size() == 1; }},
      {{"diff", "--dry-run", "f.json"}, "--dry-run does not apply to 'diff'", nullptr},
      {{"rollback", "--detailed-exitcode"}, "", [](const Invocation& i) { return i.detailedExitCode; }},
      {{"diff", "--detailed-exitcode", "f.json"}, "--detailed-exitcode does not apply to 'diff'", nullptr},
      {{"ports", "--no-browser"}, "--no-browser does not apply to 'ports'", nullptr},
      {{"set", "--prune", "--port", "1", "P", "BaudRate", "9600"}, "--prune does not apply to 'set'", nullptr},
      {{"ui", "--port=8080", "--targets", "t.txt", "--no-browser"}, "",
       [](const Invocation& i) { return i.port == "8080" && i.targetsFile == "t.txt" && i.noBrowser; }},
      {{"ui", "--port"}, "option --port needs a number", nullptr},
      {{"ui", "--targets"}, "option --targets needs a file", nullptr},
      {{"--prune=yes", "diff", "f.json"}, "option --prune takes no value", nullptr},
      {{"--dry-runs", "apply", "f.json"}, "unknown option '--dry-runs'", nullptr},
      {{"-t", "local", "--json", "ports"}, "", [](const Invocation& i) { return i.target.empty() && i.json; }},
      {{"--target=:", "ports"}, "", [](const Invocation& i) { return i.target == ":"; }},
      {{"ui", "-t", ":", "--target", "127.0.0.1:9100"}, "",
       [](const Invocation& i) {
         return i.target == ":" && i.moreTargets == std::vector<std::string>{"127.0.0.1:9100"};
       }},
      {{"ports", "-t", ":", "-t", ":"}, "several targets are for 'ui' only", nullptr},
      {{"custom", "get", "P", "K", "--binary"}, "",
       [](const Invocation& i) { return i.kindGiven && i.kind == ValueKind::kBinary; }},
      {{"get", "P", "BaudRate", "--string"}, "apply to 'custom get' and 'custom set' only", nullptr},
      {{"--version"}, "", [](const Invocation& i) { return i.command == "version"; }},
      {{"-h", "set"}, "", [](const Invocation& i) { return i.help && i.command == "set"; }},
  };
  for (const Case& c : cases) {
    std::string refusal;
    Invocation invocation;
    try {
      invocation = Parse(c.args);
    } catch (const UsageError& error) {
      refusal = error.message;
    }
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, "") << line;
      if (refusal.empty()) {
        EXPECT_TRUE(c.holds(invocation)) << line;
      }
    } else {
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << line << "-> " << refusal;
    }
  }
}

// Every option that a command lists is one of the table's per-command options: a name spelt
// wrong there would make the option apply to no command at all.
TEST(ToolOptions, EveryListedOptionIsInTheTable) {
  for (const CommandSpec& command : Commands()) {
    const std::string words = command.options;
    size_t start = 0;
    while (start < words.size()) {
      const size_t end = std::min(words.find(' ', start), words.size());
      const std::string name = words.substr(start, end - start);
      EXPECT_TRUE(IsListedOption(name)) << command.name << ": " << name;
      start = end + 1;
    }
  }
  EXPECT_FALSE(IsListedOption("--json"));
  EXPECT_FALSE(IsListedOption("--target"));
  EXPECT_FALSE(IsListedOption("--dry"));
}

}  // namespace
}  // namespace qlx::tool
