// Crash-safe saves, proved by injected faults: every change of the scenario is stopped (in a
// helper process that ends at once, without clean-up) right after each of its file operations,
// and in the middle of each of its writes; and each of its operations is made to fail in this
// process. Whatever happened, the next open through the library finds the whole previous content
// or the whole new one, never a mix and never an unreadable file, and a further change succeeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "qlx/qlx.h"
#include "reliability/reliability_util.h"
#include "reliability/scenario.h"
#include "support/fault_fs.h"

namespace qlx::test::reliability {
namespace {

using Bytes = std::optional<std::string>;

// Under Wine a process takes a good part of a second to start: the helpers run side by side.
#ifdef _WIN32
constexpr size_t kHelpersAtOnce = 6;
#else
constexpr size_t kHelpersAtOnce = 8;
#endif

const std::string& Fixture(int ports) {
  static std::map<int, std::string> cache;
  auto it = cache.find(ports);
  if (it == cache.end()) it = cache.emplace(ports, PortsFixture(ports)).first;
  return it->second;
}

Bytes FixtureOf(const Change& change) {
  if (change.fixturePorts == 0) return std::nullopt;
  return Fixture(change.fixturePorts);
}

// What a change does to the files, and the operations it performs, from one undisturbed run.
struct Recording {
  Bytes before;
  Bytes after;
  std::vector<std::u16string> portsBefore;
  std::vector<std::u16string> portsAfter;
  std::vector<FileOpRecord> operations;
};

Recording Record(const Change& change) {
  DataFolder folder;
  DataFolderUse use(folder);
  Recording r;
  r.before = FixtureOf(change);
  folder.Install(r.before);
  r.portsBefore = ListPorts();
  {
    FileFaultInjector watch;
    EXPECT_EQ(change.apply(), QLX_OK) << change.name;
    r.operations = watch.Calls();
  }
  r.after = folder.Bytes();
  r.portsAfter = ListPorts();
  EXPECT_NE(r.before, r.after) << change.name << " changed nothing";
  EXPECT_FALSE(Exists(folder.Backup()));
  return r;
}

// The states the disk may be found in after the change stopped somewhere: before, after, and
// for a file that did not exist, the new file of the open that creates it, or the empty file
// that the first save creates before its replacement (which holds no ports, as before).
struct State {
  const char* name;
  Bytes bytes;
  std::vector<std::u16string> ports;
};

std::vector<State> AcceptedStates(const Recording& r) {
  std::vector<State> states = {{"previous content", r.before, r.portsBefore}, {"new content", r.after, r.portsAfter}};
  if (!r.before) {
    states.push_back({"new empty file", std::string("<xmlroot/>\r\n"), {}});
    states.push_back({"file created empty", std::string(), {}});
  }
  return states;
}

// A temporary file cut short after the root's end tag is a whole document and is installed:
// only the line end after the last tag is missing then, which holds nothing.
bool CutInItsLastLineEnd(const Bytes& found, const Bytes& expected) {
  if (!found || !expected || found->size() >= expected->size()) return false;
  if (expected->compare(0, found->size(), *found) != 0) return false;
  return expected->find_first_not_of("\r\n", found->size()) == std::string::npos;
}

// Opens the folder through the library and checks that it holds one accepted state as a whole,
// that this state stays (nothing left behind brings anything back at a later open), and that a
// further change succeeds. Returns the state found, or nullptr.
const State* CheckRecovered(const DataFolder& folder, const std::vector<State>& states) {
  DataFolderUse use(folder);
  uint32_t rc = 0;
  const std::vector<std::u16string> ports = ListPorts(&rc);
  EXPECT_EQ(rc, QLX_OK) << "the file could not be read";
  const Bytes bytes = folder.Bytes();
  const State* found = nullptr;
  for (const State& state : states) {
    if (bytes == state.bytes || CutInItsLastLineEnd(bytes, state.bytes)) found = &state;
  }
  if (found == nullptr) {
    ADD_FAILURE() << "the file holds neither state: " << Describe(bytes);
    return nullptr;
  }
  EXPECT_EQ(ports, found->ports) << found->name;
  // A second open finds the same: a temporary file left behind is not one that could win later.
  (void)ListPorts();
  EXPECT_EQ(folder.Bytes(), bytes) << "a later open changed the file";

  char16_t name[16] = {};
  uint32_t count = 16;
  EXPECT_EQ(QLX_AddPort(nullptr, &count, Q(name)), QLX_OK) << "no change possible after the crash";
  EXPECT_EQ(QLX_SetCustomValueNumber(nullptr, Q(name), Q(u"after"), 7), QLX_OK);
  uint32_t value = 0;
  EXPECT_EQ(QLX_GetCustomValueNumber(nullptr, Q(name), Q(u"after"), &value), QLX_OK);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(ListPorts().size(), found->ports.size() + 1);
  EXPECT_FALSE(Exists(folder.Backup()));
  return found;
}

struct CrashRun {
  std::string what;
  std::u16string mode;
  std::vector<std::u16string> arguments;
};

std::vector<CrashRun> CrashRuns(const Change& change, const Recording& r) {
  std::vector<CrashRun> runs;
  const std::u16string name = U16(change.name);
  for (size_t n = 1; n <= r.operations.size(); ++n) {
    const FileOpRecord& op = r.operations[n - 1];
    const std::u16string index = U16(std::to_string(n));
    runs.push_back({"after operation " + std::to_string(n) + " (" + op.Text() + ")", u"crash", {name, index}});
    if (op.op != FileOp::kWrite) continue;
    for (size_t bytes : {size_t{0}, op.size / 2, op.size - 1}) {
      if (op.size == 0 || bytes >= op.size) continue;
      runs.push_back({"inside operation " + std::to_string(n) + " (" + op.Text() + ") after " + std::to_string(bytes) +
                          " of " + std::to_string(op.size) + " bytes",
                      u"partial",
                      {name, index, U16(std::to_string(bytes))}});
    }
  }
  return runs;
}

TEST(CrashPointTest, EveryChangeSurvivesACrashAtEveryFileOperation) {
  size_t points = 0;
  std::map<std::string, int> found;
  for (const Change& change : FixtureChanges()) {
    SCOPED_TRACE(change.name);
    const Recording r = Record(change);
    ASSERT_FALSE(r.operations.empty());
    const std::vector<State> states = AcceptedStates(r);
    const std::vector<CrashRun> runs = CrashRuns(change, r);
    for (size_t first = 0; first < runs.size(); first += kHelpersAtOnce) {
      const size_t last = std::min(runs.size(), first + kHelpersAtOnce);
      std::vector<std::unique_ptr<DataFolder>> folders;
      std::vector<std::unique_ptr<ChildProcess>> children;
      for (size_t i = first; i < last; ++i) {
        folders.push_back(std::make_unique<DataFolder>());
        folders.back()->Install(r.before);
        children.push_back(std::make_unique<ChildProcess>());
        std::string error;
        ASSERT_TRUE(StartHelper(*children.back(), runs[i].mode, *folders.back(), runs[i].arguments, &error)) << error;
      }
      for (size_t i = first; i < last; ++i) {
        SCOPED_TRACE(runs[i].what);
        ChildProcess& child = *children[i - first];
        ASSERT_TRUE(child.Wait(60000));
        EXPECT_EQ(child.ExitCode(), kInjectedCrashExitCode) << "the crash point was not reached";
        const State* state = CheckRecovered(*folders[i - first], states);
        if (state != nullptr) ++found[state->name];
        ++points;
      }
    }
  }
  std::printf("[ figures  ] %zu crash points over %zu changes:", points, FixtureChanges().size());
  for (const auto& entry : found) std::printf(" %s %d,", entry.first.c_str(), entry.second);
  std::printf("\n");
}

// The error an injected failure carries: a full disk for what writes, a refusal for what reads.
platform::ErrorKind InjectedError(FileOp op) {
  return ChangesDisk(op) ? platform::ErrorKind::kNoSpace : platform::ErrorKind::kAccessDenied;
}

TEST(InjectedFailureTest, EveryFailingOperationLeavesTheFileAsItWasOrTheChangeComplete) {
  int failures = 0;
  for (const Change& change : FixtureChanges()) {
    SCOPED_TRACE(change.name);
    const Recording r = Record(change);
    // The change's own save is its last write and its last replacement.
    size_t lastWrite = 0;
    size_t lastReplace = 0;
    for (size_t n = 1; n <= r.operations.size(); ++n) {
      if (r.operations[n - 1].op == FileOp::kWrite) lastWrite = n;
      if (r.operations[n - 1].op == FileOp::kReplace) lastReplace = n;
    }
    ASSERT_NE(lastWrite, 0u);
    ASSERT_NE(lastReplace, 0u);
    for (size_t n = 1; n <= r.operations.size(); ++n) {
      const FileOpRecord& op = r.operations[n - 1];
      // A write also fails after its data reached the disk (its flush failed).
      for (const bool afterTheData : {false, true}) {
        if (afterTheData && op.op != FileOp::kWrite) continue;
        SCOPED_TRACE("failing operation " + std::to_string(n) + " (" + op.Text() + ")" +
                     (afterTheData ? " after its data" : ""));
        DataFolder folder;
        folder.Install(r.before);
        DataFolderUse use(folder);
        uint32_t rc = 0;
        {
          FileFaultInjector faults;
          if (afterTheData) {
            faults.FailAfter(n, platform::ErrorKind::kNoSpace);
          } else {
            faults.FailAt(n, InjectedError(op.op));
          }
          rc = change.apply();
          EXPECT_EQ(faults.Injected(), 1);
        }
        const Bytes bytes = folder.Bytes();
        if (n == lastWrite || n == lastReplace) {
          EXPECT_EQ(rc, change.saveFailureCode);
        } else if (rc != QLX_OK) {
          // Only the read of the file itself may stop a call before its save.
          EXPECT_EQ(op.op, FileOp::kRead);
          EXPECT_EQ(rc, QLX_ERR_FILE_ACCESS_DENIED);
        }
        if (rc == QLX_OK) {
          EXPECT_EQ(bytes, r.after);
        } else {
          ++failures;
          EXPECT_TRUE(bytes == r.before || (!r.before && bytes == std::string("<xmlroot/>\r\n"))) << Describe(bytes);
        }
        // The next open changes nothing: a failed change does not come back.
        (void)ListPorts();
        EXPECT_EQ(folder.Bytes(), bytes);
        EXPECT_EQ(ListPorts(), rc == QLX_OK ? r.portsAfter : r.portsBefore);
      }
    }
  }
  std::printf("[ figures  ] %d injected failures reported as failed calls\n", failures);
}

TEST(InjectedFailureTest, NothingToDeleteWritesNothingAndSucceeds) {
  DataFolder folder;
  folder.Install(Fixture(100));
  DataFolderUse use(folder);
  for (const NoChange& call : FixtureNoChanges()) {
    SCOPED_TRACE(call.name);
    FileFaultInjector faults;
    faults.FailEvery(FileOp::kWrite, platform::ErrorKind::kNoSpace);
    faults.FailEvery(FileOp::kReplace, platform::ErrorKind::kNoSpace);
    EXPECT_EQ(call.apply(), QLX_OK);
    for (const FileOpRecord& op : faults.Calls()) {
      EXPECT_FALSE(op.op == FileOp::kWrite || op.op == FileOp::kReplace || op.op == FileOp::kDelete) << op.Text();
    }
    EXPECT_EQ(folder.Bytes(), Fixture(100));
  }
}

// Regression: a replacement that failed left the complete temporary file behind, and the next
// open installed it, so that a change reported as failed came back. An AddPort retried after
// such a failure then created a second port.
TEST(InjectedFailureTest, AFailedReplacementDoesNotComeBackAtTheNextOpen) {
  DataFolder folder;
  folder.Install(Fixture(100));
  DataFolderUse use(folder);
  char16_t name[16] = {};
  uint32_t count = 16;
  {
    FileFaultInjector faults;
    faults.FailEvery(FileOp::kReplace, platform::ErrorKind::kSharingViolation);
    EXPECT_EQ(QLX_AddPort(nullptr, &count, Q(name)), QLX_ERR_FAILED);
  }
  EXPECT_FALSE(Exists(folder.Backup()));
  EXPECT_EQ(folder.Bytes(), Fixture(100));
  count = 16;
  ASSERT_EQ(QLX_AddPort(nullptr, &count, Q(name)), QLX_OK);
  EXPECT_EQ(std::u16string(name), u"LMVPRT101");
  EXPECT_EQ(ListPorts().size(), 101u);
}

// A replacement whose last step (on POSIX the flush of the folder after the rename) fails has
// already put the new content in place: the call reports the failure, since the change may not
// survive a power cut, yet the file holds one whole state and nothing is left behind.
TEST(InjectedFailureTest, AReplacementThatFailsAfterTheRenameIsReportedAndLeavesAWholeFile) {
  const Change& change = *FindChange("SetCustomValueString");
  const Recording r = Record(change);
  size_t replace = 0;
  for (size_t n = 1; n <= r.operations.size(); ++n) {
    if (r.operations[n - 1].op == FileOp::kReplace) replace = n;
  }
  ASSERT_NE(replace, 0u);
  DataFolder folder;
  folder.Install(r.before);
  DataFolderUse use(folder);
  {
    FileFaultInjector faults;
    faults.FailAfter(replace, platform::ErrorKind::kNoSpace);
    EXPECT_EQ(change.apply(), change.saveFailureCode);
  }
  EXPECT_EQ(folder.Bytes(), r.after);
  EXPECT_FALSE(Exists(folder.Backup()));
}

// When the replacement has lost the property file itself (a replacement that could not move the
// new file in), the temporary file is all that holds the content: it stays, and the next open
// installs it.
TEST(InjectedFailureTest, AReplacementThatLostTheFileLeavesTheTemporaryFileForRecovery) {
  DataFolder folder;
  folder.Install(Fixture(100));
  DataFolderUse use(folder);
  static const platform::FileSystemOps* system = &platform::SystemFileSystem();
  platform::FileSystemOps losing = *system;
  losing.replaceFile = [](const std::u16string& replaced, const std::u16string&) -> platform::Error {
    (void)system->deleteFile(replaced);
    // The replacement could not be moved in; the replaced file is gone.
    return platform::Error::Of(platform::ErrorKind::kOther);
  };
  platform::SetFileSystemForTesting(&losing);
  EXPECT_EQ(QLX_SetCustomValueNumber(nullptr, Q(PortName(7)), Q(u"count"), 5), QLX_ERR_FAILED);
  platform::SetFileSystemForTesting(nullptr);
  EXPECT_FALSE(folder.Bytes());
  EXPECT_TRUE(Exists(folder.Backup()));
  uint32_t value = 0;
  EXPECT_EQ(QLX_GetCustomValueNumber(nullptr, Q(PortName(7)), Q(u"count"), &value), QLX_OK);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(ListPorts().size(), 100u);
  EXPECT_FALSE(Exists(folder.Backup()));
}

}  // namespace
}  // namespace qlx::test::reliability
