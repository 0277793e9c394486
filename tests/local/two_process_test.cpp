// The file lock between processes: a helper process holds "qlx.properties" of the same data
// folder, or adds ports at the same time as another helper. Under Wine the helper is a second
// Wine process of the same prefix.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "local/local_test_util.h"
#include "support/process.h"

namespace qlx::test {
namespace {

using Clock = std::chrono::steady_clock;
using U = std::u16string;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class TwoProcessTest : public LocalTest {
 protected:
  U Marker(const std::string& name) const { return PathU16(data_.Root() / name); }

  // Starts a helper that holds the lock until the release marker appears; returns once the
  // helper reports that it holds it.
  void StartHolder(ChildProcess& holder) {
    std::string error;
    ASSERT_TRUE(holder.Start(HostPath(QLX_LOCK_HOLDER),
                             {u"hold", PathU16(data_.Root()), Marker("held"), Marker("release"), u"60000"}, {}, &error))
        << error;
    ASSERT_TRUE(WaitUntil([&] { return Exists(data_.Root() / "held") || holder.Wait(0); }, 30000));
    ASSERT_FALSE(holder.Ended()) << "the helper ended with " << holder.ExitCode();
  }
};

TEST_F(TwoProcessTest, AHolderInAnotherProcessMakesTheCallFailAfterFiveSeconds) {
  AddPort();
  ChildProcess holder;
  StartHolder(holder);

  const auto start = Clock::now();
  uint32_t count = 0;
  EXPECT_EQ(QLX_EnumPortName(nullptr, &count, nullptr), QLX_ERR_FILE_BUSY);
  const int64_t waited = MsSince(start);
  EXPECT_GE(waited, 4900);
  EXPECT_LT(waited, 10000);

  WriteBytes(data_.Root() / "release", "1");
  ASSERT_TRUE(holder.Wait(20000));
  EXPECT_EQ(holder.ExitCode(), 0);
  EXPECT_EQ(Ports(), std::vector<U>{u"LMVPRT001"});
}

// Linux: the kernel drops the flock of a dead holder. Windows: the killed holder's handle to the
// event is closed, and with no other process holding one the event goes away, so the next call
// creates it signalled (a process waiting at the moment of the kill would keep the unsignalled
// event alive until its own time-out).
TEST_F(TwoProcessTest, AKilledHolderLeavesTheFileUnlocked) {
  AddPort();
  ChildProcess holder;
  StartHolder(holder);
  ASSERT_TRUE(holder.Kill());
  const auto start = Clock::now();
  EXPECT_EQ(AddPort(), u"LMVPRT002");
  EXPECT_LT(MsSince(start), 1000);
}

// Without the lock, two processes that load, change and save the same file would lose each
// other's ports.
TEST_F(TwoProcessTest, PortsAddedByTwoProcessesAtOnceAreAllKept) {
  constexpr int kEach = 15;
  ChildProcess first;
  ChildProcess second;
  const std::vector<U> arguments = {u"add", PathU16(data_.Root()), Marker("start"), U16(std::to_string(kEach))};
  ASSERT_TRUE(first.Start(HostPath(QLX_LOCK_HOLDER), arguments));
  ASSERT_TRUE(second.Start(HostPath(QLX_LOCK_HOLDER), arguments));
  WriteBytes(data_.Root() / "start", "1");
  ASSERT_TRUE(first.Wait(60000));
  ASSERT_TRUE(second.Wait(60000));
  EXPECT_EQ(first.ExitCode(), 0);
  EXPECT_EQ(second.ExitCode(), 0);
  const std::vector<U> ports = Ports();
  EXPECT_EQ(ports.size(), 2u * kEach);
  EXPECT_EQ(std::set<U>(ports.begin(), ports.end()).size(), 2u * kEach);
}

}  // namespace
}  // namespace qlx::test
