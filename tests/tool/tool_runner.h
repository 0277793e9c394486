// Runs the built qlx tool as a child process with its output captured.
#pragma once

#include <string>
#include <vector>

namespace qlx::test {

struct ToolResult {
  int exitCode = -1;
  std::string out;  // standard output; on Windows with CR LF turned into LF
  std::string err;  // standard error, likewise
};

// Runs the tool with the arguments (UTF-8; each arrives as one argument, blanks and quotes
// included), with standard input empty and in the environment of this process. A tool that has
// not ended after 60 s is killed and reported with exit code -1; so is one that could not be
// started, and in both cases a line added to `err` says what happened.
ToolResult RunTool(const std::vector<std::string>& arguments);

}  // namespace qlx::test
