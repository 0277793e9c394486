// The tool's operand checks in process, where a test can hand over what no command line can
// carry: a NUL inside a value, a key or a port name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"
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

}  // namespace
}  // namespace qlx::tool
