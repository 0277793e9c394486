// The one-transaction apply against the exports called one step at a time: the same plan must
// leave the same bytes either way, over the shared corpus and over random documents; and a
// transaction that fails anywhere leaves the file as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "config/transaction.h"
#include "core/property_catalogue.h"
#include "core/text.h"
#include "platform/service.h"
#include "qlx/qlx.h"
#include "config/document.h"
#include "config/remote.h"
#include "config/reply.h"
#include "support/fault_fs.h"
#include "support/plan_steps.h"
#include "support/qlxd_process.h"
#include "support/test_support.h"

namespace qlx::test {
namespace {

using config::Configuration;
using config::PlanOptions;
using config::PortConfiguration;
using config::Step;
using config::ValueKind;

// Text for failure messages. It prints the setting and the custom fields whatever the kind, so
// those that the step does not use show as empty text or 0; Meaning is the one to compare with.
std::string Describe(const Step& step) {
  return "kind " + std::to_string(step.kind) + " on " + step.port + " setting " + std::to_string(step.settingId) +
         " key " + Utf16ToUtf8(step.key) + " before '" + step.beforeSetting.text + "'/" +
         std::to_string(step.beforeSetting.number) + "/'" + step.beforeCustom.text + "' after '" +
         step.afterSetting.text + "'/" + std::to_string(step.afterSetting.number) + "/'" + step.afterCustom.text + "'";
}

// What a step means, as the reply of qlxd must carry it: the values that its kind uses.
std::string Meaning(const Step& step) {
  // Text is quoted and numbers are not, so the number 7 and the text '7' come out different.
  const auto setting = [](const config::SettingValue& value) {
    return value.isNumber ? std::to_string(value.number) : "'" + value.text + "'";
  };
  // The kind goes in front because string and binary values share the text field: the same bytes
  // give 0:'x' as a string and 2:'x' as binary.
  const auto custom = [](const config::CustomValueData& value) {
    return std::to_string(static_cast<int>(value.kind)) + ":" +
           (value.kind == ValueKind::kNumber ? std::to_string(value.number) : "'" + value.text + "'");
  };
  std::string text = std::to_string(step.kind) + " " + step.port;
  switch (step.kind) {
    case Step::kSetSetting:
    case Step::kUnsetSetting:
      text += " setting " + std::to_string(step.settingId);
      // A step without an earlier value gets no "from" part, while an earlier value that is empty
      // text gives from ''. Losing hasBefore on the way through a reply therefore shows up as a
      // difference.
      if (step.hasBefore) text += " from " + setting(step.beforeSetting);
      if (step.kind == Step::kSetSetting) text += " to " + setting(step.afterSetting);
      break;
    case Step::kSetCustom:
    case Step::kDeleteCustom:
      text += " custom " + Utf16ToUtf8(step.key);
      if (step.hasBefore) text += " from " + custom(step.beforeCustom);
      if (step.kind == Step::kSetCustom) text += " to " + custom(step.afterCustom);
      break;
    // The remaining kinds act on a port as a whole, so the port name and the temporary flag are
    // what there is to compare.
    default:
      text += step.temporary ? " temporary" : "";
  }
  return text;
}

// Every port, setting (with whether it reads as its default) and custom value, one a line.
std::string Listing(const config::ExportResult& read) {
  // The failure's code and sentence open the listing, so two reads that fail differently compare
  // as different even when neither returns a port.
  std::string text = "code " + std::to_string(read.failure.code) + " " + read.failure.sentence + "\n";
  for (const PortConfiguration& port : read.configuration.ports) {
    text += port.name + "\n";
    for (const auto& [id, setting] : port.settings) {
      // The default mark keeps a stored value apart from an equal one that is merely the default,
      // which the value alone would not show.
      text += "  setting " + std::to_string(id) + " = " +
              (setting.value.isNumber ? std::to_string(setting.value.number) : "'" + setting.value.text + "'") +
              (setting.isDefault ? " (default)\n" : "\n");
    }
    for (const auto& [key, custom] : port.customs) {
      text += "  custom " + Utf16ToUtf8(key) + " kind " + std::to_string(static_cast<int>(custom.data.kind)) + " = " +
              (custom.data.kind == ValueKind::kNumber ? std::to_string(custom.data.number) : "'" + custom.data.text + "'") +
              "\n";
    }
  }
  return text;
}

class TransactionTest : public ::testing::Test {
 protected:
  // Puts the default capability file into this test's own data folder, where the planning and the
  // reads look for it; the last part of the one-pass read test removes it again.
  void SetUp() override { WriteBytes(data_.File("qlx.portcapability"), ReadBytes(DefaultCapabilityFile())); }

  // Plans once, runs the plan call by call and as one transaction from the same start, and
  // expects the same bytes. Leaves the transaction's result in place. false when the plan had
  // problems (nothing was run).
  bool ApplyBothWays(const Configuration& desired, const PlanOptions& options, const std::string& what) {
    // Holds no value when there is no property file, so that "no file" can be compared and put
    // back like any other content.
    const std::optional<std::string> start = data_.Bytes();
    // The last argument false asks for the plan alone; the byte comparison below checks that
    // nothing was written.
    const config::TransactionResult planned = config::RunLocalTransaction(desired, options, false);
    EXPECT_TRUE(planned.planned) << what << ": " << planned.failure.code;
    EXPECT_EQ(data_.Bytes(), start) << what << ": planning wrote";
    // Returning here means that neither path was run and the file is still as it was at the start.
    // Callers use the false to leave the round out of their count.
    if (!planned.plan.problems.empty()) return false;
    // The plan as qlxd's reply carries it reads back step for step.
    config::TransactionResult carried;
    EXPECT_TRUE(config::ReadTransactionReply(config::WriteTransactionReply(planned), carried)) << what;
    EXPECT_EQ(carried.plan.steps.size(), planned.plan.steps.size()) << what;
    // Bounded by the shorter list: a difference in length has already been reported above without
    // ending the function, and indexing past the shorter one would be undefined.
    for (size_t i = 0; i < std::min(carried.plan.steps.size(), planned.plan.steps.size()); ++i) {
      EXPECT_EQ(Meaning(carried.plan.steps[i]), Meaning(planned.plan.steps[i])) << what;
    }
    // First path: the planned steps are carried out one by one, in plan order, through the
    // exports. A failing step is reported and the loop goes on.
    for (const Step& step : planned.plan.steps) {
      EXPECT_EQ(RunStepThroughExports(step), QLX_OK) << what << ": step of kind " << step.kind << " on " << step.port;
    }
    const std::optional<std::string> callByCall = data_.Bytes();
    // Puts the starting bytes back, or removes the file if there was none. Without this the
    // transaction would start from the finished result and find nothing to do.
    data_.Install(start);
    const config::TransactionResult applied = config::RunLocalTransaction(desired, options, true);
    EXPECT_TRUE(applied.applied) << what << ": " << applied.failure.code << " at step " << applied.failure.step;
    // The transaction plans afresh from the restored start, so its plan must be as long as the one
    // made before.
    EXPECT_EQ(applied.plan.steps.size(), planned.plan.steps.size()) << what;
    EXPECT_EQ(data_.Bytes(), callByCall) << what;
    // The two ways of reading, chosen by the flag, must also agree on the file that the apply has
    // just left.
    EXPECT_EQ(Listing(config::ReadLocalConfiguration()), Listing(config::ReadLocalConfiguration(true))) << what;
    // Applied once, the same document has nothing left to do.
    const config::TransactionResult again = config::RunLocalTransaction(desired, options, false);
    EXPECT_TRUE(again.plan.steps.empty()) << what << ": " << again.plan.steps.size() << " steps left, the first "
                                          << (again.plan.steps.empty() ? std::string() : Describe(again.plan.steps[0]));
    return true;
  }

  // GoogleTest builds a new fixture object for each test, so every test starts with a data folder
  // scope of its own and leaves no files to the next.
  DataFolderScope data_;
};

// Text that exercises the file's escapes and encodings: markup characters, quotes, line ends,
// non-ASCII letters, a character outside the BMP.
std::string RandomText(std::mt19937& random) {
  // Some pieces look like markup already: "&amp;" must come back as those five characters and not
  // as "&", and "]]>" must not end anything in the file.
  static const std::vector<std::string> kPieces = {"a", "Z", "7", " ", "<", ">", "&", "\"", "'", "\r\n", "\t",
                                                   "\xC3\xA9", "\xE2\x82\xAC", "\xE3\x83\x9D", "\xF0\x9F\x98\x80",
                                                   "&amp;", "]]>", "x/y"};
  std::string text;
  // 0 to 11 pieces, so empty text is among the values produced.
  const int length = static_cast<int>(random() % 12);
  for (int i = 0; i < length; ++i) text += kPieces[random() % kPieces.size()];
  return text;
}

// Builds a desired configuration from the ports already in the file and some new names, giving
// each a random choice of settings and custom values. The draws come from the caller's generator,
// so successive calls go on along one sequence.
Configuration RandomDocument(std::mt19937& random, const std::vector<std::string>& existing) {
  static const std::vector<std::u16string> kKeys = {u"a", u"b", u"PortConnector", u"k \u00e9", u"multi", u"n1"};
  Configuration desired;
  // Starting from the existing names makes the document change and remove things that are there,
  // besides adding ports.
  std::vector<std::string> names = existing;
  for (int n = 1; n <= 12; ++n) {
    // Pads the number to three digits: 9 gives LMVPRT009 and 12 gives LMVPRT012.
    const std::string name = "LMVPRT" + std::string(n < 10 ? "00" : "0") + std::to_string(n);
    // The search keeps a name that the file already has from entering the list twice, since a
    // document may name a port once.
    if (random() % 3 == 0 && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  for (const std::string& name : names) {
    // About one name in four is left out of the document, so a port that exists in the file may go
    // unmentioned.
    if (random() % 4 == 0) continue;
    PortConfiguration port;
    port.name = name;
    // The catalogue has no count; an entry with an empty name ends it.
    for (const PropertyEntry* entry = PropertyCatalogue; entry->name[0] != u'\0'; ++entry) {
      // Entries that are not port settings are passed over before a number is drawn; of the others
      // about one in three goes into the document.
      if (!config::IsPortSettingId(entry->id) || random() % 3 != 0) continue;
      PortConfiguration::Setting setting;
      if (random() % 6 == 0) {
        setting.remove = true;
      } else if (config::IsNumberSettingId(entry->id)) {
        // About a third of the numbers lie in 0 to 3 and the rest in 0 to 99999, so both very
        // small and large values reach the planner.
        setting.value.number = random() % 3 == 0 ? random() % 4 : static_cast<uint32_t>(random() % 100000);
      } else {
        setting.value.isNumber = false;
        setting.value.text = RandomText(random);
      }
      port.settings[entry->id] = setting;
    }
    for (const std::u16string& key : kKeys) {
      if (random() % 2 != 0) continue;
      PortConfiguration::Custom custom;
      switch (random() % 4) {
        case 0:
          // The key may not exist in the file, so removals of absent values are planned too.
          custom.remove = true;
          break;
        case 1:
          custom.data.kind = ValueKind::kNumber;
          custom.data.number = static_cast<uint32_t>(random() % 1000000);
          break;
        case 2:
          custom.data.kind = ValueKind::kBinary;
          // One byte value repeated 1 to 40 times. The length is never 0 here; binary data that
          // reads back empty has its own case in the one-pass read test.
          custom.data.text = std::string(1 + random() % 40, static_cast<char>(random() % 256));
          break;
        default:
          custom.data.kind = ValueKind::kString;
          custom.data.text = RandomText(random);
      }
      port.customs[key] = custom;
    }
    desired.ports.push_back(port);
  }
  desired.Sort();
  return desired;
}

// Reads the port names through the export in two calls: the first, without a buffer, obtains the
// needed size, the second fills the list. A different answer from either call gives an empty list,
// so a missing file simply yields no existing names.
std::vector<std::string> PortNames() {
  std::vector<std::string> names;
  uint32_t count = 0;
  if (QLX_EnumPortName(nullptr, &count, nullptr) != QLX_ERR_BUFFER_TOO_SMALL) return names;
  // The count is in UTF-16 units, not bytes or names, and includes what ends the list.
  std::vector<char16_t> units(count);
  if (QLX_EnumPortName(nullptr, &count, reinterpret_cast<QLX_CHAR*>(units.data())) != QLX_OK) return names;
  // Names stand one after another, each ended by a NUL, and an empty name ends the list. With A,
  // NUL, B, C, NUL, NUL the loop reads A at 0, BC at 2 and stops at 5. The size check also ends it
  // if that last NUL is absent.
  for (size_t at = 0; at < units.size() && units[at] != u'\0';) {
    const std::u16string name(units.data() + at);
    names.push_back(Utf16ToUtf8(name));
    at += name.size() + 1;
  }
  return names;
}

// Runs six random documents over each starting file and lets ApplyBothWays compare the two paths.
// The starting files differ in encoding, in byte order mark and in how regular their content is.
TEST_F(TransactionTest, OneTransactionWritesTheBytesOfTheCallByCallPathOverTheCorpusAndRandomDocuments) {
  const std::vector<std::string> corpus = {"",  // no property file at all
                                           "example.properties",          "utf8-bom.properties",
                                           "utf16le-bom.properties",      "utf16be-bom.properties",
                                           "shift_jis-declared.properties", "windows-1252-declared.properties",
                                           "ansi-undeclared.properties",  "hand-edited.properties",
                                           "references.properties",       "damaged-empty.properties"};
  // The fixed seed repeats the same generator sequence on each run, so a failing round named by
  // the message can be met again.
  std::mt19937 random(20270103);
  size_t rounds = 0;
  for (const std::string& file : corpus) {
    if (file.empty()) {
      data_.Install(std::nullopt);
    } else {
      data_.InstallCorpus(file, "qlx.properties");
    }
    // The file is installed once, before the rounds: each round works on what the one before it
    // left, so later ones meet ports and values written by the code under test.
    for (int round = 0; round < 6; ++round) {
      const std::string what = (file.empty() ? std::string("no file") : file) + ", round " + std::to_string(round);
      const PlanOptions options{random() % 3 == 0, true};
      if (ApplyBothWays(RandomDocument(random, PortNames()), options, what)) ++rounds;
      // Stops at the first failing round, since the following ones would start from a file that is
      // already in doubt.
      if (HasFailure()) return;
    }
  }
  // Rounds whose plan had problems are not counted. With 11 starting files there are 66 rounds,
  // and more than 44 must really have run, so the test cannot pass by skipping its work.
  EXPECT_GT(rounds, corpus.size() * 4);
}

// Takes what the file holds as the desired configuration, so the plan must be empty, and then
// looks through the recorded file operations for one that changes the disk.
TEST_F(TransactionTest, AnApplyThatChangesNothingWritesNothing) {
  data_.InstallCorpus("hand-edited.properties", "qlx.properties");
  const config::ExportResult now = config::ReadLocalConfiguration();
  ASSERT_EQ(now.failure.code, QLX_OK);
  // Created after the read above and given no fault to raise: here it serves as a recorder of the
  // transaction's file calls.
  FileFaultInjector faults;
  const config::TransactionResult result = config::RunLocalTransaction(now.configuration, PlanOptions{true, false}, true);
  EXPECT_TRUE(result.applied);
  EXPECT_TRUE(result.plan.steps.empty());
  // The data folders are created when absent (they are not), as every call does; nothing else.
  for (const FileOpRecord& call : faults.Calls()) {
    // Operations that leave the disk alone pass at once; among those that change it, just the
    // creation of a folder is accepted.
    EXPECT_TRUE(!ChangesDisk(call.op) || call.op == FileOp::kCreateFolder) << call.Text();
  }
}

// The configuration read in one pass over the file answers as the operations do, one value at a
// time, over the corpus and over files whose reading takes the operations' own paths.
TEST_F(TransactionTest, TheOnePassReadAnswersAsTheOperationsDo) {
  // Neither helper escapes anything: names and values go into the markup as given, so the cases
  // below write &amp; or &#0; themselves and can also produce irregular files.
  const auto port = [](const std::string& name, const std::string& content) {
    return "<type value=\"" + name + "\">\r\n" + content + "</type>\r\n";
  };
  const auto value = [](const char* element, const std::string& id, const char* type, const std::string& text) {
    return std::string("<") + element + " id=\"" + id + "\" valuetype=\"" + type + "\" value=\"" + text + "\"/>\r\n";
  };
  // Pairs of a description and the port elements of one file. The cases name no expected values:
  // it is enough that both readers give the same listing, whatever they make of the oddity.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"numbers as they read back",
       port("LMVPRT001", value("property", "BaudRate", "number", "-5") + value("property", "DeviceID", "number", "x7") +
                             value("property", "DataBit", "number", "4294967295") +
                             value("custom", "n", "number", " 12"))},
      {"the first of an id decides, of another type or not",
       port("LMVPRT001", value("property", "BaudRate", "string", "9600") + value("property", "BaudRate", "number", "1") +
                             value("property", "ModelName", "number", "3") + value("custom", "k", "number", "1") +
                             value("custom", "k", "string", "one"))},
      {"escapes, a NUL and binary data",
       port("LMVPRT&amp;1", value("custom", "a&lt;b", "string", "x&#0;y") + value("property", "ModelName", "string", "&quot;m&quot;") +
                                value("custom", "bytes", "binary", "\r\nAAEC\r\n"))},
      {"unnamed ports and values",
       "<type>" + value("custom", "k", "string", "v") + "</type>\r\n" +
           port("LMVPRT002", "<custom valuetype=\"string\" value=\"nameless\"/>\r\n")},
      {"a level inside a port",
       port("LMVPRT001", "<type value=\"BaudRate\">" + value("property", "BaudRate", "number", "5") + "</type>\r\n" +
                             value("property", "BaudRate", "number", "7"))},
      {"a port and a key with '/'",
       port("LMVPRT001", value("custom", "a/b", "string", "v")) + port("x/y", value("custom", "c", "string", "w"))},
      {"two ports of one name", port("LMVPRT001", value("custom", "a", "string", "1")) +
                                    port("LMVPRT001", value("custom", "a", "string", "2"))},
      {"a custom value of an unknown type", port("LMVPRT001", value("custom", "odd", "float", "1.5"))},
      {"a binary value that reads back empty", port("LMVPRT001", value("custom", "empty", "binary", ""))},
  };
  // Compares the two reads as listings, so a difference in a failure, a default mark or the kind
  // of a value counts as much as one in the value.
  const auto compare = [&](const std::string& what) {
    EXPECT_EQ(Listing(config::ReadLocalConfiguration()), Listing(config::ReadLocalConfiguration(true))) << what;
  };
  for (const auto& [what, ports] : files) {
    // The cases hold just the port elements; the root element is put around them here.
    data_.Install("<xmlroot>\r\n" + ports + "</xmlroot>\r\n");
    compare(what);
  }
  for (const auto& entry : std::filesystem::directory_iterator(CorpusPath(""))) {
    // The folder may hold other kinds of file, which are not property files and are passed over.
    if (entry.path().extension() != ".properties") continue;
    data_.InstallCorpus(entry.path().filename().string(), "qlx.properties");
    compare(entry.path().filename().string());
  }
  // Without a capability file an unset number has no value at all.
  data_.InstallCorpus("hand-edited.properties", "qlx.properties");
  // Must stay the last step: from here on the data folder has no capability file, and the
  // comparisons above need one.
  std::filesystem::remove(data_.File("qlx.portcapability"));
  compare("no capability file");
}

// A failed save, the size ceiling or a step that the operations refuse: the file keeps its bytes
// and no temporary file stays behind.
TEST_F(TransactionTest, AFailureAnywhereLeavesTheOldFileByteForByte) {
  data_.InstallCorpus("example.properties", "qlx.properties");
  const std::optional<std::string> before = data_.Bytes();
  // Five ports with a label each: a set of changes that the other cases build on, so that every
  // case has valid work to lose.
  Configuration many;
  for (int n = 1; n <= 5; ++n) {
    PortConfiguration port;
    port.name = "LMVPRT00" + std::to_string(n);
    PortConfiguration::Custom label;
    label.data.text = "port " + std::to_string(n);
    port.customs[u"label"] = label;
    many.ports.push_back(port);
  }
  struct Case {
    const char* name;
    Configuration desired;
    // The fault raised on writes. Two cases pass kNone and expect QLX_ERR_INVALID_ARGUMENT, so
    // their failure has to come from the code under test and not from the disk.
    platform::ErrorKind writeError;
    uint32_t code;
    config::Failure::Act act;
  };
  Configuration tooLarge = many;
  // 17 texts of 1048576 bytes each, 17825792 bytes together, which is expected to go over the size
  // ceiling. Each uses another letter and another key.
  for (int i = 0; i < 17; ++i) {
    PortConfiguration::Custom big;
    big.data.text = std::string(1u << 20, static_cast<char>('a' + i));
    tooLarge.ports[1].customs[u"big" + Utf8ToUtf16(std::to_string(i))] = big;
  }
  Configuration refused = many;
  PortConfiguration::Custom slash;
  slash.data.text = "x";
  // Placed on the last of the five ports, so the plan also holds changes for ports that the
  // operations accept, and none of them may reach the file.
  refused.ports[4].customs[u"/"] = slash;  // the operations refuse a key of '/' alone
  const std::vector<Case> cases = {
      {"disk full", many, platform::ErrorKind::kNoSpace, QLX_ERR_FAILED, config::Failure::kSave},
      {"size ceiling", tooLarge, platform::ErrorKind::kNone, QLX_ERR_INVALID_ARGUMENT, config::Failure::kSave},
      {"refused step", refused, platform::ErrorKind::kNone, QLX_ERR_INVALID_ARGUMENT, config::Failure::kWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new injector for each case, so a fault or a record from one does not carry over to the
    // next.
    FileFaultInjector faults;
    faults.FailEvery(FileOp::kWrite, c.writeError);
    const config::TransactionResult result = config::RunLocalTransaction(c.desired, PlanOptions{false, true}, true);
    EXPECT_FALSE(result.applied);
    EXPECT_EQ(result.failure.code, c.code);
    EXPECT_EQ(result.failure.act, c.act);
    // A refused write belongs to one step and must name it. A failed save concerns the file as a
    // whole, so no step is asked of it.
    if (c.act != config::Failure::kSave) {
      EXPECT_NE(result.failure.step, config::Failure::kNoStep);
    }
    // The faults are lifted before the results are examined, so the checks look at the real state
    // of the disk.
    faults.Clear();
    EXPECT_EQ(data_.Bytes(), before);
    EXPECT_FALSE(std::filesystem::exists(data_.Backup()));
  }
}

}  // namespace
}  // namespace qlx::test

namespace qlx::test {
namespace {

// Describes LMVPRT002 with a baud rate as setting 5 and, if the model is not empty, the model as
// setting 4. OnePort(19200, "") followed by OnePort(38400, "reader") therefore makes two changes.
Configuration OnePort(uint32_t baudRate, const std::string& model) {
  Configuration configuration;
  PortConfiguration port;
  port.name = "LMVPRT002";
  PortConfiguration::Setting baud;
  baud.value.number = baudRate;
  port.settings[5] = baud;
  if (!model.empty()) {
    PortConfiguration::Setting text;
    text.value.isNumber = false;
    text.value.text = model;
    port.settings[4] = text;
  }
  configuration.ports.push_back(port);
  return configuration;
}

// One way to the files: this process's own, or a qlxd through TCP or its pipe.
struct Way {
  std::string name;
  std::u16string target;  // empty: this machine's files
};

// Applies through the chosen way. For a remote one the expectation concerns the exchange alone:
// whether the change was made stands in the returned result, which the caller has to check.
config::TransactionResult Apply(const Way& way, const Configuration& desired) {
  if (way.target.empty()) return config::RunLocalTransaction(desired, PlanOptions{false, true}, true);
  config::TransactionResult result;
  uint32_t code = 0;
  EXPECT_EQ(config::RemoteTransaction(way.target, desired, PlanOptions{false, true}, true, result, code),
            config::RemoteAnswer::kAnswered)
      << way.name << " " << code;
  return result;
}

// The number counts back from the newest change: 1 undoes the latest. Asking for more than there
// is still counts as answered, with the reason in failure.code, as the test below shows for 9.
config::TransactionResult Rollback(const Way& way, size_t back) {
  if (way.target.empty()) return config::RunLocalRollback(back, true);
  config::TransactionResult result;
  uint32_t code = 0;
  EXPECT_EQ(config::RemoteRollback(way.target, back, true, result, code), config::RemoteAnswer::kAnswered) << way.name;
  return result;
}

// The entries come oldest first, so the latest change is the last element.
std::vector<config::HistoryEntry> History(const Way& way) {
  config::HistoryListing listing;
  if (way.target.empty()) {
    listing = config::ReadLocalHistory();
  } else {
    uint32_t code = 0;
    EXPECT_EQ(config::RemoteHistory(way.target, listing, code), config::RemoteAnswer::kAnswered) << way.name;
  }
  EXPECT_EQ(listing.failure.code, 0u) << way.name;
  return listing.entries;
}

// Gives the configuration as document text, so that two states can be compared as plain strings.
std::string Exported(const Way& way) {
  config::ExportResult read;
  if (way.target.empty()) {
    read = config::ReadLocalConfiguration();
  } else {
    uint32_t code = 0;
    EXPECT_EQ(config::RemoteExport(way.target, read, code), config::RemoteAnswer::kAnswered) << way.name;
  }
  return config::WriteDocument(read.configuration);
}

// Locally, through TCP and through the pipe: each apply that changes something is kept, a
// rollback puts back what the change replaced and is kept in turn, only the last ten stay.
TEST(HistoryTest, ApplyKeepsTheWayBackAndRollbackTakesItOnEveryPath) {
  DataFolderScope local;
  WriteBytes(local.File("qlx.portcapability"), ReadBytes(DefaultCapabilityFile()));
  for (const char* name : {"local", "tcp", "pipe"}) {
    SCOPED_TRACE(name);
    // A service of its own for each remote way, so that each starts without a history.
    std::unique_ptr<QlxdProcess> service;
    Way way{name, u""};
    if (way.name != "local") {
      service = std::make_unique<QlxdProcess>();
      std::string error;
      ASSERT_TRUE(service->Start(&error)) << error;
      way.target = way.name == "tcp" ? service->TcpTarget() : QlxdProcess::PipeTarget();
    }
    // The state before the first change, which the later rollback of three must reach again.
    const std::string empty = Exported(way);
    ASSERT_TRUE(Apply(way, OnePort(19200, "")).applied);
    const std::string first = Exported(way);
    ASSERT_TRUE(Apply(way, OnePort(38400, "reader")).applied);
    EXPECT_TRUE(Apply(way, OnePort(38400, "reader")).applied);  // no change: nothing kept
    std::vector<config::HistoryEntry> history = History(way);
    // Three applies but two entries: the repeat changed nothing.
    ASSERT_EQ(history.size(), 2u);
    // The second change altered the baud rate from 19200 to 38400 and set the model, hence 2.
    EXPECT_EQ(history[1].changes, 2u);
    EXPECT_EQ(history[1].ports, std::vector<std::string>{"LMVPRT002"});
    // The length of a time such as 2027-01-02T10:00:00Z: ten characters of date, T, eight of time
    // and Z.
    EXPECT_EQ(history[1].time.size(), 20u) << history[1].time;

    const config::TransactionResult back = Rollback(way, 1);
    EXPECT_TRUE(back.applied) << back.failure.code << " " << back.failure.sentence;
    EXPECT_EQ(Exported(way), first);
    EXPECT_EQ(History(way).size(), 3u);
    // The history now holds the first change, the second and the rollback, so counting back 3
    // reaches the first. This rollback becomes the fourth entry, which leaves 9 below out of
    // reach.
    EXPECT_TRUE(Rollback(way, 3).applied);  // the first change: back to no port at all
    EXPECT_EQ(Exported(way), empty);
    EXPECT_EQ(Rollback(way, 9).failure.code, QLX_ERR_VALUE_UNAVAILABLE);

    // The rates 1200 to 1211 all differ, so each apply is a real change. With the four entries
    // before them that makes 16, more than the history shows.
    for (uint32_t i = 0; i < 12; ++i) ASSERT_TRUE(Apply(way, OnePort(1200 + i, "")).applied);
    EXPECT_EQ(History(way).size(), config::kHistoryDepth);
    if (way.target.empty()) {
      // The files of the changes no longer listed are gone (the list holds one more than it shows).
      size_t files = 0;
      for (const auto& file : std::filesystem::directory_iterator(local.File("qlx.properties").parent_path())) {
        // rfind with position 0 finds the prefix at the very start or not at all, so the list file
        // qlx.history itself, without the second dot, is not counted.
        files += file.path().filename().string().rfind("qlx.history.", 0) == 0 ? 1 : 0;
      }
      EXPECT_EQ(files, config::kHistoryListed);
    }
  }
}

// A failure at any step of keeping the way back, or of the save after it, leaves the file and the
// listed history as they were; the next change is kept in its place and rolls back.
#ifndef _WIN32
// The account of a change is the system's, not what the caller's environment says.
TEST(HistoryTest, TheAccountRecordedIsTheSystemsNotTheEnvironments) {
  DataFolderScope local;
  WriteBytes(local.File("qlx.portcapability"), ReadBytes(DefaultCapabilityFile()));
  for (const char* name : {"USER", "USERNAME", "LOGNAME"}) setenv(name, "mallory", 1);
  const Way way{"local", u""};
  // Kept in a variable and asserted after the loop below: ASSERT_TRUE returns from the test on
  // failure, which would leave the altered environment to the tests that follow.
  const bool applied = Apply(way, OnePort(19200, "")).applied;
  const std::vector<config::HistoryEntry> history = History(way);
  for (const char* name : {"USER", "USERNAME", "LOGNAME"}) unsetenv(name);
  ASSERT_TRUE(applied);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_NE(history[0].account, "mallory");
  EXPECT_EQ(history[0].account, Utf16ToUtf8(platform::ProcessAccountName()));
}
#endif

// Lets one kind of file operation fail at a time during an apply that would otherwise succeed, and
// compares the property file and the history's length with what they were just before.
TEST(HistoryTest, AFailureWhileKeepingTheWayBackLeavesFileAndHistoryAsTheyWere) {
  DataFolderScope local;
  WriteBytes(local.File("qlx.portcapability"), ReadBytes(DefaultCapabilityFile()));
  ASSERT_TRUE(config::RunLocalTransaction(OnePort(19200, ""), PlanOptions{false, true}, true).applied);
  const std::string first = Exported(Way{"local", u""});
  struct Case {
    const char* name;
    FileOp op;
  };
  // The operations on which keeping the way back and saving depend, from writing the list to
  // replacing the property file itself.
  const Case cases[] = {
      {"the list's write", FileOp::kWrite},
      {"the second name", FileOp::kLink},
      {"the list's move", FileOp::kMove},
      {"the property file's replacement", FileOp::kReplace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = ReadBytes(local.File("qlx.properties"));
    const size_t kept = config::ReadLocalHistory().entries.size();
    {
      // The inner block ends the injector before the file and the history are read again, so the
      // checks run without faults.
      FileFaultInjector faults;
      faults.FailEvery(c.op, platform::ErrorKind::kNoSpace);
      // The case's name serves as the model, so the document differs from what the file holds and
      // there is a change to attempt in every case.
      EXPECT_FALSE(config::RunLocalTransaction(OnePort(38400, c.name), PlanOptions{false, true}, true).applied);
    }
    EXPECT_EQ(ReadBytes(local.File("qlx.properties")), bytes);
    EXPECT_EQ(config::ReadLocalHistory().entries.size(), kept);
  }
  ASSERT_TRUE(config::RunLocalTransaction(OnePort(38400, "reader"), PlanOptions{false, true}, true).applied);
  const std::vector<config::HistoryEntry> history = config::ReadLocalHistory().entries;
  ASSERT_EQ(history.size(), 2u);
  // The four failed attempts used up no number: the next change that succeeds follows the first
  // directly.
  EXPECT_EQ(history[1].sequence, 2u);
  ASSERT_TRUE(config::RunLocalRollback(1, true).applied);
  EXPECT_EQ(Exported(Way{"local", u""}), first);
}

// A list of the earlier form, which kept each replaced configuration as a document: read, rolled
// back from, and carried on beside the entries of the present form.
TEST(HistoryTest, AListOfTheEarlierFormIsReadAndRolledBack) {
  DataFolderScope local;
  WriteBytes(local.File("qlx.portcapability"), ReadBytes(DefaultCapabilityFile()));
  ASSERT_TRUE(config::RunLocalTransaction(OnePort(19200, ""), PlanOptions{false, true}, true).applied);
  // The document of the first state is both what the list written below carries as its replaced
  // configuration and what the rollback must bring back.
  const std::string first = Exported(Way{"local", u""});
  ASSERT_TRUE(config::RunLocalTransaction(OnePort(38400, "reader"), PlanOptions{false, true}, true).applied);
  std::string quoted;
  for (char c : first) {
    // Makes the document fit inside a JSON string: quotes and backslashes get a backslash, and a
    // line end becomes the two characters \n.
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  // Overwrites the list that the two applies made, so one entry is left, and its way back is the
  // document text in "before" alone.
  WriteBytes(local.File("qlx.history"),
             R"({"entries": [{"sequence": 1, "time": "2027-01-02T10:00:00Z", "account": "operator", )"
             R"("ports": ["LMVPRT002"], "changes": 2, "after_digest": 1, "before": ")" + quoted + "\"}]}");
  ASSERT_EQ(config::ReadLocalHistory().entries.size(), 1u);
  ASSERT_TRUE(config::RunLocalRollback(1, true).applied);
  EXPECT_EQ(Exported(Way{"local", u""}), first);
  const std::vector<config::HistoryEntry> history = config::ReadLocalHistory().entries;
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].account, "operator");
  // The rollback is recorded as a change of its own and numbered on from the entry that was in the
  // list, 1 to 2.
  EXPECT_EQ(history[1].sequence, 2u);
}

}  // namespace
}  // namespace qlx::test

namespace qlx::test {
namespace {

// qlxd's reply to an apply, read back: what the service writes is taken as written, members not
// known are passed over, and a reply that is not one is refused whole.
TEST(ReplyTest, TheApplyReplyIsReadAsWrittenAndAnythingElseRefused) {
  // Wraps steps in an otherwise valid reply. The second text goes in just before "steps", which
  // lets a case add an unknown member or a second "steps".
  const auto reply = [](const std::string& steps, const std::string& more = "") {
    return "{\"failure\":null,\"planned\":true,\"applied\":false,\"capability_file\":true,\"problems\":[]" + more +
           ",\"steps\":[" + steps + "]}";
  };
  const std::string set = "{\"kind\":2,\"port\":\"LMVPRT001\",\"setting\":5,\"before\":{\"number\":9600},"
                          "\"after\":{\"number\":19200}}";
  struct Case {
    const char* name;
    std::string text;
    bool read;
    // Several steps are joined with '|'. A refused reply leaves this empty, as it is not looked
    // at.
    std::string steps;  // the steps read, as Meaning gives them
  };
  // The binary text 0aff is read as the two bytes 0A and FF, hence the line end and \xFF in the
  // expected text. Among the refusals, 4294967296 is one more than 32 bits hold, and a kind must
  // be a whole number that the reader knows.
  const std::vector<Case> cases = {
      {"a setting changed", reply(set), true, "2 LMVPRT001 setting 5 from 9600 to 19200"},
      {"members not known", reply("{\"kind\":0,\"port\":\"LMVPRT002\",\"note\":{\"x\":[1,{\"y\":null}]},\"temporary\":true}",
                                  ",\"later\":{\"a\":[1,{\"b\":2.5}]}"),
       true, "0 LMVPRT002 temporary"},
      {"custom values of each kind",
       reply("{\"kind\":4,\"port\":\"P\",\"key\":\"k \\u00e9\",\"after\":{\"binary\":\"0aff\"}},"
             "{\"kind\":4,\"port\":\"P\",\"key\":\"n\",\"before\":{\"text\":\"a\\\"b\"},\"after\":{\"number\":7}},"
             "{\"kind\":5,\"port\":\"P\",\"key\":\"s\",\"before\":{\"text\":\"\\n\"}}"),
       true,
       "4 P custom k \xC3\xA9 to 2:'\n\xFF'|4 P custom n from 0:'a\"b' to 1:7|5 P custom s from 0:'\n'"},
      {"no steps", "{\"failure\":null,\"planned\":true,\"applied\":false,\"capability_file\":true,\"problems\":[]}", false, ""},
      {"steps twice", reply(set, ",\"steps\":[]"), false, ""},
      {"steps not a list", "{\"failure\":null,\"planned\":true,\"applied\":false,\"capability_file\":true,\"problems\":[],"
                           "\"steps\":{}}", false, ""},
      {"a step not an object", reply("[2]"), false, ""},
      {"a kind not known", reply("{\"kind\":9,\"port\":\"P\"}"), false, ""},
      {"a negative kind", reply("{\"kind\":-1,\"port\":\"P\"}"), false, ""},
      {"a kind with a fraction", reply("{\"kind\":2.5,\"port\":\"P\"}"), false, ""},
      {"no port", reply("{\"kind\":0}"), false, ""},
      {"a setting that no port stores", reply("{\"kind\":3,\"port\":\"P\",\"setting\":6}"), false, ""},
      {"a setting set to nothing", reply("{\"kind\":2,\"port\":\"P\",\"setting\":5}"), false, ""},
      {"a number past 32 bits", reply("{\"kind\":2,\"port\":\"P\",\"setting\":5,\"after\":{\"number\":4294967296}}"), false, ""},
      {"bytes that are not hexadecimal", reply("{\"kind\":4,\"port\":\"P\",\"key\":\"k\",\"after\":{\"binary\":\"zz\"}}"), false, ""},
      {"no failure member", "{\"planned\":true,\"applied\":false,\"capability_file\":true,\"problems\":[],\"steps\":[]}", false, ""},
      {"text after the reply", reply(set) + " x", false, ""},
      {"not an object", "[" + set + "]", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::TransactionResult read;
    // Three empty steps act as a marker: a reader that cleared or partly filled the result before
    // finding the fault would change their number.
    read.plan.steps.resize(3);  // what a refused reply must leave as it was
    // Fatal, because the checks below depend on whether the reply was read; after a wrong answer
    // they would examine the wrong thing.
    ASSERT_EQ(config::ReadTransactionReply(c.text, read), c.read);
    if (!c.read) {
      EXPECT_EQ(read.plan.steps.size(), 3u);
      continue;
    }
    std::string steps;
    // The separator is put in front of every step but the first, so the text matches the form used
    // in the cases.
    for (const Step& step : read.plan.steps) steps += (steps.empty() ? "" : "|") + Meaning(step);
    EXPECT_EQ(steps, c.steps);
    EXPECT_TRUE(read.planned);
  }
}

}  // namespace
}  // namespace qlx::test
