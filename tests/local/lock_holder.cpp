// Helper process of the two-process tests.
//
//   qlx_lock_holder hold <dataRoot> <heldMarker> <releaseMarker> <maxMs>
//     opens "qlx.properties" of the data folder under <dataRoot> (creating it), so holding its
//     cross-process lock; creates <heldMarker>; keeps the lock until <releaseMarker> exists or
//     <maxMs> have passed. Exit code 0 when released, 3 when the time ran out, 2 when the file
//     could not be opened.
//   qlx_lock_holder add <dataRoot> <startMarker> <count>
//     waits for <startMarker>, then adds <count> ports through the exports. Exit code 0 when every
//     one succeeded, 4 otherwise.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "local/local_port_config.h"
#include "platform/fs.h"
#include "qlx/qlx.h"
#include "support/process.h"
#include "support/test_support.h"

namespace {

bool Exists(const std::u16string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(path), ec);
}

int Hold(const std::vector<std::u16string>& args) {
  qlx::CLocalPortConfig config;
  if (config.Initialize(u"qlx.properties", true) != QLX_OK) return 2;
  std::ofstream(std::filesystem::path(args[3])).put('1');
  const unsigned long maxMs = std::stoul(qlx::test::U8(args[5]));
  return qlx::test::WaitUntil([&] { return Exists(args[4]); }, static_cast<uint32_t>(maxMs)) ? 0 : 3;
}

int Add(const std::vector<std::u16string>& args) {
  if (!qlx::test::WaitUntil([&] { return Exists(args[3]); }, 30000)) return 4;
  const int count = std::stoi(qlx::test::U8(args[4]));
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    QLX_CHAR name[10];
    uint32_t units = 10;
    if (QLX_AddPort(nullptr, &units, name) != QLX_OK) ++failures;
  }
  return failures == 0 ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::u16string> args = qlx::test::ProgramArguments(argc, argv);
  if (args.size() < 3) return 1;
  qlx::platform::SetCommonAppDataFolderForTesting(args[2]);
  if (args[1] == u"hold" && args.size() == 6) return Hold(args);
  if (args[1] == u"add" && args.size() == 5) return Add(args);
  return 1;
}
