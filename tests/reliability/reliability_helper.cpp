// Helper process of the reliability suites. Every mode first points the data folder at <root>.
//
//   crash <root> <change> <n>
//       makes the change (scenario.h) and ends the process right after its n-th file operation.
//   partial <root> <change> <n> <bytes>
//       the same, but the n-th operation (a whole-file write) puts only <bytes> bytes down first.
//     Both exit with kInjectedCrashExitCode when the crash came, 0 when the change ended first,
//     5 when it ended with an error.
//   loop <root> <progress> <first>
//       runs the loop steps first, first + 1, ... until it is killed, appending "i\n" to the file
//       <progress> after step i has returned. Exit code 3 (with the step and code on the standard
//       error) when a step fails.
//   setmany <root> <startMarker> <process> <count>
//       waits for <startMarker>, then sets <count> custom numbers of its own on LMVPRT001 through
//       the exports, and writes the milliseconds of its slowest call to "<startMarker>.<process>".
//       Exit code 0 when every call succeeded, 4 otherwise.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "reliability/scenario.h"
#include "support/fault_fs.h"
#include "support/process.h"
#include "support/test_support.h"

namespace {

namespace rel = qlx::test::reliability;
using qlx::test::U8;

int Crash(const std::vector<std::u16string>& args, bool partial) {
  const rel::Change* change = rel::FindChange(U8(args[3]));
  if (change == nullptr) return 1;
  const size_t n = std::stoul(U8(args[4]));
  qlx::test::FileFaultInjector injector;
  if (partial) {
    injector.PartialWriteThenCrash(n, std::stoul(U8(args[5])));
  } else {
    injector.CrashAfter(n);
  }
  const uint32_t rc = change->apply();
  return rc == QLX_OK ? 0 : 5;
}

int Loop(const std::vector<std::u16string>& args) {
  std::ofstream progress(std::filesystem::path(args[3]), std::ios::app | std::ios::binary);
  if (!progress) return 2;
  for (uint64_t i = std::stoull(U8(args[4]));; ++i) {
    const uint32_t rc = rel::LoopStep(i);
    if (rc != QLX_OK) {
      std::fprintf(stderr, "step %llu failed with 0x%08x\n", static_cast<unsigned long long>(i), rc);
      return 3;
    }
    // Reaches the file at once: a killed process loses nothing that write() was given.
    progress << i << '\n';
    progress.flush();
  }
}

int SetMany(const std::vector<std::u16string>& args) {
  const std::filesystem::path marker(args[3]);
  if (!qlx::test::WaitUntil([&] { return qlx::test::Exists(marker); }, 60000)) return 4;
  const int process = std::stoi(U8(args[4]));
  const int count = std::stoi(U8(args[5]));
  const std::u16string port = rel::PortName(1);
  int failures = 0;
  long long slowest = 0;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const uint32_t rc = QLX_SetCustomValueNumber(nullptr, rel::Q(port), rel::Q(rel::LostUpdateKey(process, i)),
                                                 rel::LostUpdateValue(process, i));
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (ms > slowest) slowest = ms;
    if (rc != QLX_OK) {
      std::fprintf(stderr, "process %d, value %d: 0x%08x after %lld ms\n", process, i, rc, ms);
      ++failures;
    }
  }
  std::ofstream(std::filesystem::path(args[3] + u"." + args[4])) << slowest << '\n';
  return failures == 0 ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::u16string> args = qlx::test::ProgramArguments(argc, argv);
  if (args.size() < 3) return 1;
  qlx::platform::SetCommonAppDataFolderForTesting(args[2]);
  const std::u16string& mode = args[1];
  if (mode == u"crash" && args.size() == 5) return Crash(args, false);
  if (mode == u"partial" && args.size() == 6) return Crash(args, true);
  if (mode == u"loop" && args.size() == 5) return Loop(args);
  if (mode == u"setmany" && args.size() == 6) return SetMany(args);
  return 1;
}
