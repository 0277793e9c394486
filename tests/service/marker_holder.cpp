// Helper process: holds the service marker for another process to find.
//
//   qlx_marker_holder <markerName | -> <heldFile> <releaseFile> <maxMs>
//     creates the marker (the given name, or the system's own for "-"), then writes <heldFile>;
//     holds the marker until <releaseFile> exists or <maxMs> have passed. Exit code 0 when
//     released, 3 when the time ran out, 2 when the marker was not created.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/marker.h"
#include "support/process.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
  const std::vector<std::u16string> args = qlx::test::ProgramArguments(argc, argv);
  if (args.size() != 5) return 1;
  if (args[1] != u"-") qlx::platform::SetServiceMarkerNameForTesting(args[1]);
  qlx::platform::ServiceMarker marker;
  if (marker.Create() != qlx::platform::ServiceMarker::Outcome::kCreated) return 2;
  std::ofstream(std::filesystem::path(args[2])).put('1');
  const unsigned long maxMs = std::stoul(qlx::test::U8(args[4]));
  const bool released = qlx::test::WaitUntil(
      [&] {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::path(args[3]), ec);
      },
      static_cast<uint32_t>(maxMs));
  return released ? 0 : 3;
}
