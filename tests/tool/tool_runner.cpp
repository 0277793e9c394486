#include "tool_runner.h"

#include "support/test_support.h"

namespace qlx::test {

ToolResult RunTool(const std::vector<std::string>& arguments) {
  return RunCaptured(HostPath(QLX_TOOL_PATH), arguments, 60000);
}

}  // namespace qlx::test
