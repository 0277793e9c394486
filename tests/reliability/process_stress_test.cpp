// Real processes: a loop of changes killed at random moments (SIGKILL on Linux, TerminateProcess
// on Windows), and several processes changing the same file at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "local/local_port_config.h"
#include "qlx/qlx.h"
#include "reliability/reliability_util.h"
#include "reliability/scenario.h"

namespace qlx::test::reliability {
namespace {

using Bytes = std::optional<std::string>;

#ifdef _WIN32
// Wine starts a process several times slower.
const int kKills = Scaled(40, 300);
#else
const int kKills = Scaled(60, 600);
#endif
constexpr int kLostUpdateValues = 250;
constexpr int kMaxDelayMs = 25;

// The last step that the loop reported finished, or `none` when it reported none.
int64_t LastReported(const std::filesystem::path& progress, int64_t none) {
  if (!Exists(progress)) return none;
  const std::string text = ReadBytes(progress);
  // Only whole lines count: the kill may have cut the last one.
  const size_t end = text.rfind('\n');
  if (end == std::string::npos) return none;
  const size_t previous = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
  const size_t start = previous == std::string::npos ? 0 : previous + 1;
  const std::string line = text.substr(start, end - start);
  return line.empty() ? none : std::stoll(line);
}

bool CutInItsLastLineEnd(const Bytes& found, const Bytes& expected) {
  if (!found || !expected || found->size() >= expected->size()) return false;
  if (expected->compare(0, found->size(), *found) != 0) return false;
  return expected->find_first_not_of("\r\n", found->size()) == std::string::npos;
}

TEST(KilledProcessTest, ALoopOfChangesKilledAtRandomMomentsLeavesAWholeState) {
  DataFolder victim;
  DataFolder replica;  // the same steps replayed here, undisturbed
  victim.Install(LoopFixture());
  replica.Install(LoopFixture());
  const std::filesystem::path progress = victim.Root() / "progress";

  std::mt19937 random(20240601u);
  int64_t next = 0;      // the first step of the next loop
  int64_t replayed = 0;  // the replica holds the steps before this one
  int unreported = 0;    // kills after a change had been made but before it was reported
  int temporaryLeft = 0; // kills that left the temporary file behind
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill) + ", loop from step " + std::to_string(next));
    std::error_code ec;
    std::filesystem::remove(progress, ec);
    ChildProcess child;
    std::string error;
    ASSERT_TRUE(StartHelper(child, u"loop", victim, {PathU16(progress), U16(std::to_string(next))}, &error)) << error;
    // Killed once it is inside the loop, at a moment that falls anywhere in its changes.
    ASSERT_TRUE(WaitUntil([&] { return LastReported(progress, -1) >= 0 || child.Wait(0); }, 60000));
    ASSERT_FALSE(child.Ended()) << "the loop ended with " << child.ExitCode();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, kMaxDelayMs)(random)));
    ASSERT_TRUE(child.Kill());
    const int64_t reported = LastReported(progress, next - 1);
    ASSERT_GE(reported, next);
    if (Exists(victim.Backup())) ++temporaryLeft;

    // The replica after every reported step, and after the one that may have been under way.
    {
      DataFolderUse use(replica);
      for (; replayed <= reported; ++replayed) ASSERT_EQ(LoopStep(static_cast<uint64_t>(replayed)), QLX_OK);
    }
    const Bytes afterReported = replica.Bytes();

    Bytes found;
    {
      DataFolderUse use(victim);
      uint32_t rc = 0;
      (void)ListPorts(&rc);  // opens the file as every call does, completing an unfinished save
      ASSERT_EQ(rc, QLX_OK) << "the file could not be read after the kill";
      found = victim.Bytes();
    }
    if (found == afterReported) {
      next = reported + 1;
      continue;
    }
    {
      DataFolderUse use(replica);
      ASSERT_EQ(LoopStep(static_cast<uint64_t>(replayed)), QLX_OK);
      ++replayed;
    }
    const Bytes afterNext = replica.Bytes();
    if (CutInItsLastLineEnd(found, afterNext)) {
      replica.Install(found);  // the same document; the copies go on from the same bytes
    } else {
      ASSERT_EQ(found, afterNext) << "the file holds neither the state after step " << reported << " ("
                                  << Describe(afterReported) << ") nor after the next one ("
                                  << Describe(afterNext) << "): " << Describe(found);
    }
    ++unreported;
    next = reported + 2;
  }
  EXPECT_GE(next, kKills);
  std::printf("[ figures  ] %d kills survived over %lld changes; %d after an unreported change, %d left a "
              "temporary file\n",
              kKills, static_cast<long long>(next), unreported, temporaryLeft);
}

// Also a regression: the Linux file lock waited in pauses of up to 16 ms while a process that
// released it and called again took it back at once, so that a waiter could lose round after round
// for seconds, up to its 5000 ms time-out (0x20000004).
TEST(LostUpdateTest, EightProcessesSettingValuesAtOnceLoseNothingAndNoneIsStarved) {
  constexpr int kProcesses = 8;
  DataFolder folder;
  folder.Install(PortsFixture(3));
  const std::filesystem::path marker = folder.Root() / "start";

  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(std::make_unique<ChildProcess>());
    std::string error;
    ASSERT_TRUE(StartHelper(*children.back(), u"setmany", folder,
                            {PathU16(marker), U16(std::to_string(p)), U16(std::to_string(kLostUpdateValues))}, &error))
        << error;
  }
  const auto start = std::chrono::steady_clock::now();
  WriteBytes(marker, "go");
  for (int p = 0; p < kProcesses; ++p) {
    ASSERT_TRUE(children[p]->Wait(600000)) << "process " << p;
    EXPECT_EQ(children[p]->ExitCode(), 0) << "process " << p << " had failing calls";
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

  DataFolderUse use(folder);
  CLocalPortConfig config;
  ASSERT_EQ(config.Initialize(u"qlx.properties", false), QLX_OK);
  int missing = 0;
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kLostUpdateValues; ++i) {
      uint32_t value = 0;
      const uint32_t rc = config.GetCustomValueNumber(u"LMVPRT001", LostUpdateKey(p, i).c_str(), &value);
      if (rc != QLX_OK || value != LostUpdateValue(p, i)) ++missing;
    }
  }
  EXPECT_EQ(missing, 0);
  // What was there before is all still there.
  for (int port = 1; port <= 3; ++port) {
    uint32_t count = 0;
    EXPECT_EQ(config.GetCustomValueNumber(PortName(port).c_str(), u"count", &count), QLX_OK);
    EXPECT_EQ(count, static_cast<uint32_t>(port));
    uint32_t baud = 0;
    EXPECT_EQ(config.GetPortConfigNumber(PortName(port).c_str(), 5, &baud), QLX_OK);
    EXPECT_EQ(baud, static_cast<uint32_t>(9600 * (1 + port % 4)));
  }
  IPortConfig::Names names;
  EXPECT_EQ(config.EnumPortName(names), QLX_OK);
  EXPECT_EQ(names.size(), 3u);
  // No process waits for the lock anywhere near its time-out while the others take turns.
  int64_t slowest = 0;
  for (int p = 0; p < kProcesses; ++p) {
    const std::filesystem::path report = marker.string() + "." + std::to_string(p);
    if (Exists(report)) slowest = std::max<int64_t>(slowest, std::stoll(ReadBytes(report)));
  }
  EXPECT_LT(slowest, 2500);
  std::printf("[ figures  ] %d processes x %d values = %d changes of one file in %lld ms, %d lost, slowest call "
              "%lld ms\n",
              kProcesses, kLostUpdateValues, kProcesses * kLostUpdateValues, static_cast<long long>(ms), missing,
              static_cast<long long>(slowest));
}

}  // namespace
}  // namespace qlx::test::reliability
