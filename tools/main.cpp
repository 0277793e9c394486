// Entry point of the qlx tool: the arguments as UTF-8, whatever the system hands over.
#include <string>
#include <vector>

#include "cli.h"

#ifdef _WIN32
#include "core/text.h"

// Windows passes the arguments as UTF-16 to wmain; the narrow ones would be in the ANSI code
// page and lose every character outside it.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.push_back(qlx::Utf16ToUtf8(reinterpret_cast<const char16_t*>(argv[i])));
  }
  return qlx::tool::Main(args);
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qlx::tool::Main(args);
}
#endif
