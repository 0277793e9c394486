// Power cuts, not only crashes: every change runs on a file system in memory that keeps each
// write, rename, removal and new folder in a cache until the flush that covers it, and the disk
// that a cut after each of its steps may leave (what was flushed, and any prefix in order of what
// was not, a torn write included) is brought back and opened through the library. Each such disk
// must hold, as the library reads it, the whole content from before the change in progress or
// the whole content after it, never one from before a change that had already returned 0, and a
// further change must succeed on it.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/transaction.h"
#include "core/property_catalogue.h"
#include "platform/fs.h"
#include "qlx/qlx.h"
#include "reliability/reliability_util.h"
#include "reliability/scenario.h"
#include "support/fault_fs.h"
#include "support/test_support.h"

namespace qlx::test::reliability {
namespace {

// Where the disk in memory is mounted: a real folder of the test's own, so that what the library
// opens for real beside the disk (the lock files on POSIX) stays in a place of the test's.
const std::u16string& Root() {
  static const TempFolder folder;
  static const std::u16string root = PathU16(folder.Path());
  return root;
}

// What the library shows of the data: every port with every setting and custom value, and the
// code of each read. Two disks that give the same text hold the same content for every caller.
std::string Content() {
  uint32_t rc = 0;
  const std::vector<std::u16string> ports = ListPorts(&rc);
  std::string text = "ports rc " + std::to_string(rc) + "\n";
  for (const std::u16string& port : ports) {
    text += U8(port) + ":";
    for (const PropertyEntry* entry = PropertyCatalogue; entry->name[0] != u'\0'; ++entry) {
      if (std::u16string(entry->valueType) == u"number") {
        uint32_t value = 0;
        const uint32_t code = QLX_GetPortConfigNumber(nullptr, Q(port), entry->id, &value);
        if (code == QLX_OK) text += " " + std::to_string(entry->id) + "=" + std::to_string(value);
      } else {
        char16_t value[512] = {};
        uint32_t count = 512;
        const uint32_t code = QLX_GetPortConfigString(nullptr, Q(port), entry->id, &count, Q(value));
        if (code == QLX_OK) text += " " + std::to_string(entry->id) + "='" + U8(value) + "'";
      }
    }
    for (const std::u16string& key : ListCustomKeys(port)) {
      text += " " + U8(key) + "=";
      uint32_t number = 0;
      if (QLX_GetCustomValueNumber(nullptr, Q(port), Q(key), &number) == QLX_OK) text += "#" + std::to_string(number);
      char16_t value[512] = {};
      uint32_t count = 512;
      if (QLX_GetCustomValueString(nullptr, Q(port), Q(key), &count, Q(value)) == QLX_OK) text += "'" + U8(value) + "'";
      uint8_t bytes[512] = {};
      uint32_t size = sizeof(bytes);
      if (QLX_GetCustomValueBinary(nullptr, Q(port), Q(key), &size, bytes) == QLX_OK) {
        text += "[" + std::to_string(size) + ":" + std::to_string(size > 0 ? bytes[size - 1] : 0) + "]";
      }
    }
    text += "\n";
  }
  // The way back as it is listed: its changes and what the newest one replaced.
  const config::HistoryListing history = config::ReadLocalHistory();
  text += "history rc " + std::to_string(history.failure.code) + ": " + std::to_string(history.entries.size()) +
          " change(s)";
  for (const config::HistoryEntry& entry : history.entries) text += " #" + std::to_string(entry.changes);
  return text + "\n";
}

// One apply of many ports and values as one transaction: ports added (with a temporary one to
// fill a gap), settings set and removed, custom values of every type stored and deleted, and a
// port pruned. Its cuts must show the whole old configuration or the whole new one, each with the
// history that belongs to it (one change kept more after it).
uint32_t ApplyManyCall() {
  config::Configuration desired;
  for (int n : {1, 2, 3, 4, 5, 6, 7, 9, 10, 12}) {
    config::PortConfiguration port;
    port.name = U8(PortName(n));
    config::PortConfiguration::Setting number;
    number.value.number = 19200;
    port.settings[5] = number;
    config::PortConfiguration::Setting text;
    text.value.isNumber = false;
    text.value.text = "reader " + std::to_string(n);
    port.settings[4] = text;
    config::PortConfiguration::Custom count;
    count.data.kind = config::ValueKind::kNumber;
    count.data.number = static_cast<uint32_t>(n);
    port.customs[u"count"] = count;
    config::PortConfiguration::Custom blob;
    blob.data.kind = config::ValueKind::kBinary;
    blob.data.text = std::string(100 + n, static_cast<char>(n));
    port.customs[u"blob"] = blob;
    config::PortConfiguration::Custom gone;
    gone.remove = true;
    port.customs[u"label"] = gone;
    desired.ports.push_back(port);
  }
  desired.Sort();
  const config::TransactionResult result = config::RunLocalTransaction(desired, config::PlanOptions{true, true}, true);
  if (!result.planned || !result.plan.problems.empty()) return QLX_ERR_FAILED;
  return result.applied ? QLX_OK : result.failure.code;
}

// An apply that sets the BaudRate of the first `ports` ports of the fixture (a change of `ports`
// values, as the history lists it).
uint32_t ApplyBaudRates(size_t ports) {
  config::Configuration desired;
  for (size_t n = 1; n <= ports; ++n) {
    config::PortConfiguration port;
    port.name = U8(PortName(static_cast<int>(n)));
    config::PortConfiguration::Setting number;
    number.value.number = static_cast<uint32_t>(1200 * ports);
    port.settings[5] = number;
    desired.ports.push_back(port);
  }
  desired.Sort();
  return config::RunLocalTransaction(desired, config::PlanOptions{false, true}, true).applied ? QLX_OK : QLX_ERR_FAILED;
}

uint32_t AddPortCall() {
  char16_t name[16] = {};
  uint32_t count = 16;
  return QLX_AddPort(nullptr, &count, Q(name));
}

// A scenario: how the disk starts, then the changes made one after the other.
struct Scenario {
  std::string name;
  std::function<void(PowerCutFileSystem&)> prepare;  // runs on the live disk, made durable after
  std::vector<std::pair<std::string, uint32_t (*)()>> changes;
};

struct Figures {
  size_t cuts = 0;         // cut points tried
  size_t disks = 0;        // distinct disks brought back
  size_t previous = 0;     // found with the content before the change in progress
  size_t next = 0;         // found with the content after it (or after the last change)
  size_t bad = 0;
};

void WriteFixture(const std::string& bytes, bool leftover) {
  const std::u16string folder = Root() + u"/zorvel/quillane";
  ASSERT_EQ(platform::CreateFolder(Root() + u"/zorvel"), platform::ErrorKind::kNone);
  ASSERT_EQ(platform::CreateFolder(folder), platform::ErrorKind::kNone);
  ASSERT_EQ(platform::WriteWholeFile(folder + u"/qlx.properties", bytes.data(), bytes.size()), platform::ErrorKind::kNone);
  if (leftover) {
    const std::string partial = bytes.substr(0, bytes.size() / 2);
    ASSERT_EQ(platform::WriteWholeFile(folder + u"/qlx.propertiesbackup", partial.data(), partial.size()), platform::ErrorKind::kNone);
  }
}

void RunScenario(const Scenario& scenario, Figures& figures) {
  SCOPED_TRACE(scenario.name);
  PowerCutFileSystem disk(Root());
  platform::SetCommonAppDataFolderForTesting(Root());
  scenario.prepare(disk);
  disk.MakeDurable();
  PowerCutFileSystem::Disk start = disk.DisksAfterCut(0).front();

  // The undisturbed run: the content after each change, and the step at which it returned.
  std::vector<std::string> contents = {Content()};
  std::vector<size_t> returnedAt;
  disk.Restart(start);
  for (const auto& change : scenario.changes) {
    ASSERT_EQ(change.second(), QLX_OK) << change.first;
    returnedAt.push_back(disk.Steps());
    // Reading logs nothing, so the content can be taken between the changes.
    contents.push_back(Content());
    ASSERT_EQ(disk.Steps(), returnedAt.back()) << "a read wrote";
  }
  const size_t steps = disk.Steps();
  std::vector<std::vector<PowerCutFileSystem::Disk>> cuts;
  for (size_t k = 0; k <= steps; ++k) cuts.push_back(disk.DisksAfterCut(k));

  const size_t last = scenario.changes.size();
  for (size_t k = 0; k <= steps; ++k) {
    // Changes that had returned 0 by this cut; the one in progress may show as before or after.
    size_t done = 0;
    while (done < last && returnedAt[done] <= k) ++done;
    const size_t change = done < last ? done : last - 1;
    ++figures.cuts;
    for (const PowerCutFileSystem::Disk& found : cuts[k]) {
      ++figures.disks;
      disk.Restart(found);
      const std::string content = Content();
      const bool previous = done < last && content == contents[change];
      const bool next = content == contents[change + 1];
      if (previous) ++figures.previous;
      if (next) ++figures.next;
      bool good = previous || next;
      if (!good) {
        std::string earlier;
        for (size_t i = 0; i < done; ++i) {
          if (content == contents[i]) earlier = " (the state before \"" + scenario.changes[i].first + "\", which had returned 0)";
        }
        ADD_FAILURE() << "cut after step " << k << " of " << steps << ": neither state" << earlier << "\n"
                      << "found:\n" << content << "disk:\n" << PowerCutFileSystem::Describe(found);
      }
      // A second open finds the same, and a further change succeeds and shows.
      if (good && Content() != content) {
        ADD_FAILURE() << "cut after step " << k << ": a second open changed the content";
        good = false;
      }
      const size_t portsBefore = ListPorts().size();
      if (good && (AddPortCall() != QLX_OK || ListPorts().size() != portsBefore + 1)) {
        ADD_FAILURE() << "cut after step " << k << ": no further change possible\n"
                      << PowerCutFileSystem::Describe(found);
        good = false;
      }
      if (!good) ++figures.bad;
    }
  }
  platform::SetCommonAppDataFolderForTesting(u"");
}

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> all;
  const std::string fixture = PortsFixture(8);
  for (const Change& change : FixtureChanges()) {
    Scenario s;
    s.name = change.name;
    if (change.fixturePorts == 0) {
      // The data folders exist, the property file does not.
      s.prepare = [](PowerCutFileSystem&) {
        ASSERT_EQ(platform::CreateFolder(Root() + u"/zorvel"), platform::ErrorKind::kNone);
        ASSERT_EQ(platform::CreateFolder(Root() + u"/zorvel/quillane"), platform::ErrorKind::kNone);
      };
    } else {
      s.prepare = [fixture](PowerCutFileSystem&) { WriteFixture(fixture, false); };
    }
    s.changes = {{change.name, change.apply}};
    all.push_back(s);
  }
  all.push_back({"AddPort into a data root with no folders", [](PowerCutFileSystem&) {}, {{"AddPort", AddPortCall}}});
  all.push_back({"SetCustomValueNumber beside a leftover partial backup",
                 [fixture](PowerCutFileSystem&) { WriteFixture(fixture, true); },
                 {{"SetCustomValueNumber", FindChange("SetCustomValueNumber")->apply}}});
  // Three changes in a row from nothing: each one, once returned, must survive the next one's cuts.
  all.push_back({"three changes in a row from no folders",
                 [](PowerCutFileSystem&) {},
                 {{"AddPort", AddPortCall},
                  {"AddPort", AddPortCall},
                  {"SetCustomValueString", [] {
                     return QLX_SetCustomValueString(nullptr, Q(PortName(2)), Q(u"label"), Q(u"second port"));
                   }}}});
  all.push_back({"apply of ten ports and their values as one transaction",
                 [fixture](PowerCutFileSystem&) { WriteFixture(fixture, false); },
                 {{"SetCustomValueString", [] {
                    return QLX_SetCustomValueString(nullptr, Q(PortName(3)), Q(u"label"), Q(u"to be deleted"));
                  }},
                  {"apply", ApplyManyCall},
                  {"rollback", [] {
                     const config::TransactionResult result = config::RunLocalRollback(1, true);
                     return result.applied ? QLX_OK : (result.failure.code != 0 ? result.failure.code : QLX_ERR_FAILED);
                   }}}});
  // Onto a history that holds as many changes as it keeps: the oldest goes, and its file with it.
  all.push_back({"apply onto a full history",
                 [fixture](PowerCutFileSystem&) {
                   WriteFixture(fixture, false);
                   for (size_t n = 1; n <= config::kHistoryDepth; ++n) ASSERT_EQ(ApplyBaudRates(n % 8 + 1), QLX_OK);
                 },
                 {{"apply", ApplyManyCall}}});
  return all;
}

TEST(PowerCutTest, EveryCutLeavesTheWholeOldOrNewContentAndNothingReturnedIsLost) {
  Figures figures;
  const std::vector<Scenario> scenarios = Scenarios();
  for (const Scenario& scenario : scenarios) RunScenario(scenario, figures);
  std::printf("[ figures  ] %zu scenarios, %zu cut points, %zu disks brought back: %zu with the previous "
              "content, %zu with the new, %zu bad\n",
              scenarios.size(), figures.cuts, figures.disks, figures.previous, figures.next, figures.bad);
  EXPECT_EQ(figures.bad, 0u);
  EXPECT_GT(figures.next, 0u);
}

}  // namespace
}  // namespace qlx::test::reliability
