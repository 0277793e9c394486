// Configuration as data and honest errors, through the built tool: export, apply, diff, the
// checks of values against the capability file, damaged and unwritable files, exit statuses, and
// peers that are not the service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_lock.h"
#include "platform/fs.h"
#include "support/process.h"
#include "support/qlxd_process.h"
#include "support/test_peer.h"
#include "support/test_support.h"
#include "tool_json.h"
#include "tool_runner.h"

namespace qlx::test {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Lists for PortType, BaudRate and Parity, a range for DeviceID, nothing for WiredOffCount.
const char kCapabilities[] =
    "<xmlroot>\r\n"
    "<type value=\"PortType\">\r\n"
    "<property id=\"list\" valuetype=\"string\" value=\"1/2/3/4/5/6\"/>\r\n"
    "<property id=\"default\" valuetype=\"number\" value=\"1\"/>\r\n"
    "</type>\r\n"
    "<type value=\"BaudRate\">\r\n"
    "<property id=\"list\" valuetype=\"string\" value=\"2400/9600/19200\"/>\r\n"
    "<property id=\"default\" valuetype=\"number\" value=\"9600\"/>\r\n"
    "</type>\r\n"
    "<type value=\"Parity\">\r\n"
    "<property id=\"list\" valuetype=\"string\" value=\"0/1/2\"/>\r\n"
    "<property id=\"default\" valuetype=\"number\" value=\"0\"/>\r\n"
    "</type>\r\n"
    "<type value=\"DeviceID\">\r\n"
    "<property id=\"min\" valuetype=\"number\" value=\"0\"/>\r\n"
    "<property id=\"max\" valuetype=\"number\" value=\"255\"/>\r\n"
    "<property id=\"default\" valuetype=\"number\" value=\"0\"/>\r\n"
    "</type>\r\n"
    "</xmlroot>\r\n";

// The text has the shape of a shell line, so a failed step can be repeated by hand. The quotes are
// only for reading: an argument that itself holds ' is not escaped. Output is joined as it came,
// so "stderr:" starts a line of its own only when stdout ended with a line end.
std::string Describe(const Args& args, const ToolResult& result) {
  std::string line = "qlx";
  for (const auto& arg : args) line += " '" + arg + "'";
  return line + "\nexit " + std::to_string(result.exitCode) + "\nstdout:\n" + result.out + "stderr:\n" + result.err;
}

// An empty part is found in every text. Cases whose message is "" therefore put no condition on
// standard error.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The fixture gives each test a cleared data folder and runs the tool as a child process against
// it. The child finds that folder through the system or the environment, not through an argument,
// so SetUp has to settle it before the first Run, Expect or Ok.
class DataTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // This comes before anything is touched, because ClearData below deletes the whole folder and
    // on Windows that is the machine's own. A skip leaves dataDir_ empty and the test body does
    // not run.
    const std::string why = WhyNotOwnSystemDataFolder();
    if (!why.empty()) GTEST_SKIP() << why;
    std::u16string folder;
    ASSERT_TRUE(platform::CommonAppDataFolder(folder));
    dataDir_ = fs::path(folder) / "zorvel" / "quillane";
#else
    root_ = std::make_unique<TempFolder>();
    // Child processes inherit the environment, which is how the tool learns of the folder. The
    // last argument 1 replaces a value that was already set.
    setenv("QLX_COMMON_APPDATA", root_->Path().c_str(), 1);
    // With QLX_TARGET left over from the caller's shell, calls without --target would go to a
    // service instead of the files in dataDir_.
    unsetenv("QLX_TARGET");
    dataDir_ = root_->Path() / "zorvel" / "quillane";
#endif
    ClearData();
  }

  void TearDown() override {
    // Runs while root_ still exists, since members are destroyed after TearDown, so the folder can
    // still be listed. dataDir_ is empty when SetUp skipped or failed before choosing a folder.
    if (HasFailure() && !dataDir_.empty()) std::cout << DescribeFolder(dataDir_);
#ifndef _WIN32
    // The environment belongs to the whole test process. Without this, later tests would inherit
    // the name of a folder that is about to be removed.
    unsetenv("QLX_COMMON_APPDATA");
    unsetenv("QLX_TARGET");
#endif
  }

  // An empty machine: no property file, the test's capability file.
  void ClearData() {
    // Clearing takes the capability file away too, so it is written again afterwards. A fatal
    // failure here during SetUp keeps the test body from running on a folder in an unknown state.
    ASSERT_TRUE(ClearFolder(dataDir_));
    WriteBytes(dataDir_ / "qlx.portcapability", kCapabilities);
  }

  ToolResult Run(const Args& args) { return RunTool(args); }
  // A wrong status is recorded with the full output but does not end the test, so code that
  // follows, such as restoring the current folder or unmounting, is still reached.
  ToolResult Expect(const Args& args, int status) {
    const ToolResult result = RunTool(args);
    EXPECT_EQ(result.exitCode, status) << Describe(args, result);
    return result;
  }
  std::string Ok(const Args& args) { return Expect(args, 0).out; }

  // A document in the scratch folder; returns its path.
  std::string Document(const std::string& text, const std::string& name = "doc.json") {
    // Calls with the same name overwrite one file and return the same path. A document must
    // therefore be used before the next one is written, unless the two are given different names.
    // The default name also shows up in the tool's messages, as in "doc.json:1:12".
    const fs::path path = scratch_.Path() / name;
    WriteBytes(path, text);
    return U8(PathU16(path));
  }

  fs::path Properties() const { return dataDir_ / "qlx.properties"; }
  // "(none)" keeps a missing file apart from an empty one, so comparing the bytes before and after
  // a call also notices a file that was created or deleted.
  std::string PropertiesBytes() const { return Exists(Properties()) ? ReadBytes(Properties()) : "(none)"; }

  // Ports LMVPRT002 and LMVPRT005 (the gaps make apply create temporary ports), settings of both
  // types, an enumerated one by name, and custom values of every type.
  void BuildSampleMachine() {
    // Five adds give LMVPRT001 to LMVPRT005; deleting 1, 3 and 4 leaves 2 and 5. To rebuild that
    // on an empty machine, apply has to pass through the numbers in between. Parity is given as
    // "even" and is stored as 2.
    for (int i = 0; i < 5; ++i) Ok({"add"});
    for (const char* port : {"LMVPRT001", "LMVPRT003", "LMVPRT004"}) Ok({"del", port});
    Ok({"set", "LMVPRT002", "BaudRate", "19200"});
    Ok({"set", "LMVPRT002", "Parity", "even"});
    Ok({"set", "LMVPRT002", "ModelName", "Model \"7\" & <co> Café"});
    Ok({"set", "LMVPRT005", "DeviceID", "7"});
    Ok({"custom", "set", "LMVPRT002", "Retries", "5", "--number"});
    Ok({"custom", "set", "LMVPRT002", "Key", "00ff10", "--binary"});
    Ok({"custom", "set", "LMVPRT002", "Label", "front desk"});
  }

  // Held by pointer because constructing a TempFolder already creates one, and only the POSIX
  // branch of SetUp wants it; on Windows it stays null. The scratch folder is separate so that
  // documents survive ClearData and do not appear among the data files.
  std::unique_ptr<TempFolder> root_;
  TempFolder scratch_;
  fs::path dataDir_;
};

// qlxd on a loopback port of its own, with an empty data folder and the test's capability file.
class Service {
 public:
  bool Start(std::string& error) {
    WriteBytes(qlxd_.Data().File("qlx.portcapability"), kCapabilities);
    if (!qlxd_.Start(&error)) return false;
    target_ = U8(qlxd_.TcpTarget());
    return true;
  }
  const std::string& Target() const { return target_; }
  bool Stop() { return qlxd_.Kill(); }

 private:
  QlxdProcess qlxd_;
  std::string target_;
};

TEST_F(DataTest, AnExportAppliedToAnEmptyMachineExportsTheSameBytes) {
  BuildSampleMachine();
  const std::string exported = Ok({"export"});
  EXPECT_TRUE(Contains(exported, "\"BaudRate\": 19200")) << exported;
  EXPECT_TRUE(Contains(exported, "\"Parity\": 2")) << exported;
  // Inherited defaults are not part of the document.
  EXPECT_FALSE(Contains(exported, "PortType")) << exported;
  const std::string file = Document(exported);

  // The same machine: nothing to do.
  EXPECT_EQ(Ok({"diff", file}), "no changes\n");
  EXPECT_EQ(Ok({"apply", "--dry-run", file}), "no changes\n");
#ifndef _WIN32
  const std::string tool = QLX_TOOL_PATH;
  const std::string pipeline = "'" + tool + "' export | '" + tool + "' apply --dry-run - > '" +
                               U8(PathU16(scratch_.Path() / "piped")) + "'";
  EXPECT_EQ(std::system(pipeline.c_str()), 0);
  EXPECT_EQ(ReadBytes(scratch_.Path() / "piped"), "no changes\n");
#endif

  // An empty machine: the first apply changes it (exit 0, or 8 for those who ask), the second
  // finds nothing to do.
  ClearData();
  const ToolResult first = Expect({"apply", file}, 0);
  EXPECT_TRUE(Contains(first.out, "+ port LMVPRT005\n")) << first.out;
  EXPECT_FALSE(Contains(first.out, "LMVPRT001")) << "temporary ports are no change of their own\n" << first.out;
  EXPECT_EQ(Ok({"ports"}), "LMVPRT002\nLMVPRT005\n");
  EXPECT_EQ(Ok({"export"}), exported);
  EXPECT_EQ(Ok({"apply", file}), "no changes\n");
  EXPECT_EQ(Expect({"apply", "--detailed-exitcode", file}, 0).out, "no changes\n");
  ClearData();
  Expect({"apply", "--detailed-exitcode", file}, 8);
  EXPECT_EQ(Ok({"export"}), exported);
  ClearData();

  // The same through the service, by --target and by QLX_TARGET.
  Service service;
  std::string error;
  if (!service.Start(error)) GTEST_SKIP() << error;
  const ToolResult remote = Expect({"--target", service.Target(), "apply", "--json", file}, 0);
  EXPECT_TRUE(Contains(remote.out, "\"changed\": true")) << remote.out;
  EXPECT_EQ(Ok({"--target", service.Target(), "export"}), exported);
  EXPECT_TRUE(Contains(Ok({"--target", service.Target(), "apply", "--json", file}), "\"changed\": false"));
#ifndef _WIN32
  setenv("QLX_TARGET", service.Target().c_str(), 1);
  EXPECT_EQ(Ok({"export"}), exported);
  unsetenv("QLX_TARGET");
#endif
  EXPECT_TRUE(service.Stop());
}

// history lists what apply and rollback changed, newest first; rollback puts a change back; the
// same through the service; a service that knows only the twenty commands keeps no history.
TEST_F(DataTest, HistoryAndRollbackLocallyAndThroughTheService) {
  const std::string first = Document(R"({"ports": {"LMVPRT002": {"settings": {"BaudRate": 19200}}}})", "a.json");
  const std::string second = Document(R"({"ports": {"LMVPRT002": {"settings": {"BaudRate": 2400}}}})", "b.json");
  EXPECT_EQ(Ok({"history"}), "no changes kept\n");
  Ok({"apply", first});
  const std::string afterFirst = Ok({"export"});
  Ok({"apply", second});
  const JsonValue listed = ParseJson(Ok({"--json", "history"}));
  ASSERT_EQ(listed["changes"].items.size(), 2u);
  EXPECT_EQ(listed["changes"][0]["number"].number, 1);
  EXPECT_EQ(listed["changes"][0]["changes"].number, 1) << "the newest first: BaudRate";
  EXPECT_EQ(listed["changes"][0]["ports"][0].text, "LMVPRT002");
  EXPECT_EQ(Expect({"rollback", "--dry-run"}, 8).out, "~ LMVPRT002 BaudRate: 2400 -> 19200\n");
  EXPECT_EQ(Ok({"rollback"}), "~ LMVPRT002 BaudRate: 2400 -> 19200\n");
  EXPECT_EQ(Ok({"export"}), afterFirst);
  const ToolResult none = Run({"rollback", "7"});
  EXPECT_NE(none.exitCode, 0);
  EXPECT_TRUE(Contains(none.err, "there is no change 7 to roll back")) << none.err;

  Service service;
  std::string error;
  if (!service.Start(error)) GTEST_SKIP() << error;
  Ok({"--target", service.Target(), "apply", first});
  Ok({"--target", service.Target(), "apply", second});
  EXPECT_TRUE(Contains(Ok({"--target", service.Target(), "history"}), "\n2  ")) << "two changes listed";
  Ok({"--target", service.Target(), "rollback", "2"});
  EXPECT_EQ(Ok({"--target", service.Target(), "ports"}), "");
  EXPECT_TRUE(service.Stop());

  TestPeer peer;
  ASSERT_TRUE(peer.Valid());
  peer.SetScript([](const std::string& request) {
    const uint32_t command = U32At(request, 16);
    return PeerAction::Send(MakeReply(command, command >= 0x20000101 ? 0x80000003 : 0));
  });
  const ToolResult old = Expect({"--target", U8(peer.Target()), "history"}, 1);
  EXPECT_TRUE(Contains(old.err, "keeps no history")) << old.err;
}

TEST_F(DataTest, OnlyPruneAndNullRemoveAnything) {
  Ok({"add"});
  Ok({"add"});
  Ok({"set", "LMVPRT001", "BaudRate", "19200"});
  Ok({"set", "LMVPRT001", "ModelName", "m"});
  Ok({"custom", "set", "LMVPRT001", "Count", "1", "--number"});
  Ok({"custom", "set", "LMVPRT001", "Note", "x"});

  // null removes what it names; everything else stays. A value of another type is replaced.
  const std::string named = Document(
      R"({"ports": {"LMVPRT001": {"settings": {"ModelName": null},
          "custom": {"Note": null, "Count": {"type": "string", "value": "one"}}}}})");
  const std::string before = PropertiesBytes();
  const ToolResult dry = Expect({"diff", named}, 8);
  EXPECT_EQ(dry.out,
            "- LMVPRT001 custom Count: number 1 -> (none)\n"
            "- LMVPRT001 custom Note: string \"x\" -> (none)\n"
            "- LMVPRT001 ModelName: \"m\" -> (unset)\n"
            "+ LMVPRT001 custom Count: (none) -> string \"one\"\n");
  EXPECT_EQ(PropertiesBytes(), before);
  Expect({"apply", named}, 0);
  EXPECT_EQ(Ok({"custom", "get", "LMVPRT001", "Count"}), "one\n");
  Expect({"get", "LMVPRT001", "ModelName"}, 3);
  EXPECT_EQ(Ok({"get", "LMVPRT001", "BaudRate"}), "19200\n");
  EXPECT_EQ(Ok({"ports"}), "LMVPRT001\nLMVPRT002\n");

  // --prune removes the port, the stored setting and the custom value that the document leaves out.
  const std::string bare = Document(R"({"ports": {"LMVPRT001": {}}})");
  Expect({"apply", bare}, 0);  // without --prune: nothing to do
  const ToolResult pruned = Expect({"apply", "--prune", bare}, 0);
  EXPECT_TRUE(Contains(pruned.out, "- port LMVPRT002\n")) << pruned.out;
  EXPECT_EQ(Ok({"ports"}), "LMVPRT001\n");
  EXPECT_TRUE(Contains(Ok({"export"}), "\"settings\": {},\n      \"custom\": {}"));
}

TEST_F(DataTest, ADocumentThatCannotBeAppliedTouchesNothing) {
  Ok({"add"});
  const std::string before = PropertiesBytes();
  struct Case {
    std::string document;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"{\"ports\": {", 2, "doc.json:1:12: not JSON"},
      {"{\"ports\": {}, \"extra\": 1}", 2, "unknown member \"extra\""},
      {R"({"ports": {"LMVPRT001": {"settings": {"BaudRat": 1}}}})", 2, "did you mean BaudRate?"},
      {R"({"ports": {"LMVPRT001": {"settings": {"ModelName": 5}}}})", 2, "takes a string"},
      {R"({"ports": {"LMVPRT001": {"settings": {"BaudRate": -1}}}})", 2, "takes a number from 0 to 4294967295"},
      {R"({"ports": {"LMVPRT001": {"settings": {"BaudRate.RP": 9600}}}})", 2, "not a setting that a port stores"},
      {R"({"ports": {"LMVPRT001": {"custom": {"K": {"type": "number", "value": "x"}}}}})", 2, "takes a number"},
      {R"({"ports": {"LMVPRT001": {"custom": {"a/b": {"type": "string", "value": "x"}}}}})", 2, "may not hold '/'"},
      // A string is whole or refused: a NUL would cut it (and a key would name another value).
      {R"({"ports": {"LMVPRT001": {"settings": {"ModelName": "a\u0000b"}}}})", 2, "doc.json:1:52: a string holds a NUL"},
      {R"({"ports": {"LMVPRT001": {"custom": {"fw\u0000y": {"type": "string", "value": "x"}}}}})", 2, "holds a NUL"},
      {R"({"ports": {"LMVPRT001": {}, "LMVPRT001": {}}})", 2, "doc.json:1:29: \"LMVPRT001\" is named twice"},
      {R"({"ports": {"LMVPRT001": {"settings": {"ModelName": "\ud800"}}}})", 2, "not JSON"},
      {R"({"ports": {"LMVPRT001": {"custom": {"K": {"type": "string", "value": "\u0000"}}}}})", 2, "holds a NUL"},
      {R"({"ports": {"LMVPRT001\u0000": {}}})", 2, "holds a NUL"},
      {R"({"ports": {"Kitchen": {}}})", 7, "port Kitchen does not exist and cannot be created"},
      {R"({"ports": {"LMVPRT001": {"settings": {"BaudRate": 12345}}}})", 7,
       "12345 is not an allowed value of BaudRate; the capability file allows 2400, 9600, 19200"},
      {R"({"ports": {"LMVPRT001": {"settings": {"Parity": 3}}}})", 7, "allows 0, 1, 2 (none 0, odd 1, even 2)"},
      {R"({"ports": {"LMVPRT001": {"settings": {"DeviceID": 300}}}})", 7, "outside the range of DeviceID, 0 to 255"},
      {R"({"ports": {"LMVPRT001": {"settings": {"WiredOffCount": 4294967295}}}})", 7, "would read back as 2147483647"},
      {R"({"ports": {"LMVPRT001": {"custom": {"PortConnector.1": {"type": "string", "value": "x"}}}}})", 7,
       "would be stored as PortConnector"},
  };
  for (const Case& c : cases) {
    const ToolResult result = Run({"apply", Document(c.document)});
    EXPECT_EQ(result.exitCode, c.status) << c.document << "\n" << result.err;
    EXPECT_TRUE(Contains(result.err, c.message)) << c.document << "\n" << result.err;
    EXPECT_EQ(result.out, "") << c.document;
    EXPECT_EQ(PropertiesBytes(), before) << c.document;
  }
  // --force stores what the capability file does not allow; names of values are accepted.
  Expect({"apply", "--force", Document(R"({"ports": {"LMVPRT001": {"settings": {"BaudRate": 12345}}}})")}, 0);
  EXPECT_EQ(Ok({"get", "LMVPRT001", "BaudRate"}), "12345\n");
  // Not what the file cannot read back: such a number would be planned again by every apply.
  for (const char* document : {R"({"ports": {"LMVPRT001": {"settings": {"WiredOffCount": 2147483648}}}})",
                               R"({"ports": {"LMVPRT001": {"custom": {"K": {"type": "number", "value": 4294967295}}}}})"}) {
    const std::string forced = PropertiesBytes();
    const ToolResult result = Expect({"apply", "--force", Document(document)}, 7);
    EXPECT_TRUE(Contains(result.err, "would read back as 2147483647")) << document << "\n" << result.err;
    EXPECT_EQ(PropertiesBytes(), forced) << document;
  }
  Expect({"apply", Document(R"({"ports": {"LMVPRT001": {"settings": {"Parity": "Odd"}}}})")}, 0);
  EXPECT_EQ(Ok({"get", "LMVPRT001", "Parity"}), "1\n");
  // Without a capability file numbers cannot be checked: refused, naming the way to install it,
  // unless --force; strings need no check.
  ASSERT_TRUE(fs::remove(dataDir_ / "qlx.portcapability"));
  const std::string number = Document(R"({"ports": {"LMVPRT001": {"settings": {"BaudRate": 19200}}}})");
  const std::string unchanged = PropertiesBytes();
  const ToolResult refused = Expect({"apply", number}, 7);
  EXPECT_TRUE(Contains(refused.err, "no capability file") && Contains(refused.err, "qlxd install")) << refused.err;
  EXPECT_EQ(PropertiesBytes(), unchanged);
  Expect({"apply", "--force", number}, 0);
  EXPECT_EQ(Ok({"get", "LMVPRT001", "BaudRate"}), "19200\n");
  Expect({"apply", Document(R"({"ports": {"LMVPRT001": {"settings": {"ModelName": "m"}}}})")}, 0);
  // --dry-run and --prune belong to apply and diff.
  Expect({"export", "--dry-run"}, 2);
}

// Through a service that knows only the twenty commands (it answers the tool's whole-document
// requests as unknown), the tool goes call by call: a step that fails stops the run, what was
// done is reported, the temporary port made to reach LMVPRT002 is deleted again, and the steps
// after it are not sent at all.
TEST_F(DataTest, AFailedStepStopsTheRunAndRemovesTemporaryPorts) {
  TestPeer peer;
  ASSERT_TRUE(peer.Valid());
  int added = 0;
  peer.SetScript([&](const std::string& request) {
    const uint32_t command = U32At(request, 16);
    switch (command) {
      case 0x20000001:  // capability list, range, default: none
      case 0x20000002:
      case 0x20000003:
        return PeerAction::Send(MakeReply(command, 0x20000008));
      case 0x20000005: {  // AddPort: LMVPRT001, then LMVPRT002
        const std::u16string name = ++added == 1 ? u"LMVPRT001" : u"LMVPRT002";
        return PeerAction::Send(MakeReply(command, 0, UnitBytes(name + u'\0')));
      }
      case 0x2000000A:  // SetPortConfigString fails
        return PeerAction::Send(MakeReply(command, 0x2000000A));
      case 0x20000101:  // the whole-document requests: unknown to this service
      case 0x20000102:
        return PeerAction::Send(MakeReply(command, 0x80000003));
      default:  // an empty port list; deletes and number sets succeed
        return PeerAction::Send(MakeReply(command, 0));
    }
  });
  const std::string target = U8(peer.Target());
  const std::string file = Document(
      R"({"ports": {"LMVPRT002": {"settings": {"BaudRate": 19200, "ModelName": "m"}}}})");
  const ToolResult result = Expect({"--target", target, "apply", file}, 1);
  EXPECT_EQ(result.out, "done: add port LMVPRT002\n");
  // Settings go in catalogue order: ModelName (4) before BaudRate (5).
  EXPECT_TRUE(Contains(result.err, "set ModelName of port LMVPRT002 to \"m\" failed")) << result.err;
  EXPECT_TRUE(Contains(result.err, "1 further change(s) not made")) << result.err;

  int deletes = 0;
  int numberSets = 0;
  for (const auto& request : peer.Requests()) {
    deletes += U32At(request, 16) == 0x20000006;
    numberSets += U32At(request, 16) == 0x20000009;
  }
  EXPECT_EQ(deletes, 1) << "the temporary LMVPRT001 is deleted once";
  EXPECT_EQ(numberSets, 0) << "nothing runs after the failed step";
  EXPECT_EQ(U32At(peer.Requests().front(), 16), 0x20000102u) << "the whole-document request is tried first";

  added = 0;
  const ToolResult json = Expect({"--target", target, "apply", "--json", file}, 1);
  // Only what was made is listed as a change; the rest stands apart.
  const JsonValue report = ParseJson(json.out);
  EXPECT_TRUE(report["changed"].boolean) << json.out;
  ASSERT_EQ(report["changes"].items.size(), 1u) << json.out;
  EXPECT_EQ(report["changes"][0]["action"].text, "add-port") << json.out;
  EXPECT_FALSE(report["nothing_changed"].boolean) << json.out;
  ASSERT_EQ(report["not_done"].items.size(), 1u) << json.out;
  EXPECT_EQ(report["not_done"][0].text, "set BaudRate of port LMVPRT002 to 19200") << json.out;

  // export goes call by call the same way (the peer lists no port).
  const size_t before = peer.Requests().size();
  EXPECT_TRUE(Contains(Ok({"--target", target, "export"}), "\"ports\": {}"));
  EXPECT_EQ(U32At(peer.Requests().at(before), 16), 0x20000101u);
  EXPECT_EQ(U32At(peer.Requests().back(), 16), 0x20000004u) << "then the port list, through the export";
}

TEST_F(DataTest, SetChecksValuesAgainstTheCapabilityFile) {
  Ok({"add"});
  struct Case {
    Args args;
    int status;
    std::string message;  // on standard error
  };
  // The cases share one port and run in order. 2147483648 is one more than the largest signed
  // 32-bit number, 2147483647, which is what would be read back; --force stores it with status 0
  // but still says so on standard error.
  const std::vector<Case> cases = {
      {{"set", "LMVPRT001", "BaudRate", "12345"}, 7, "12345 is not an allowed value of BaudRate"},
      {{"set", "LMVPRT001", "PortType", "99"}, 7, "allows 1, 2, 3, 4, 5, 6"},
      {{"set", "LMVPRT001", "DeviceID", "256"}, 7, "outside the range of DeviceID, 0 to 255"},
      {{"set", "LMVPRT001", "WiredOffCount", "2147483648"}, 7, "would read back as 2147483647"},
      {{"set", "LMVPRT001", "Parity", "sideways"}, 2, "or a name (none 0, odd 1, even 2)"},
      {{"set", "LMVPRT001", "BaudRate", "12345", "--force"}, 0, ""},
      {{"set", "LMVPRT001", "Parity", "EVEN"}, 0, ""},
      {{"set", "LMVPRT001", "WiredOffCount", "2147483648", "--force"}, 0, "read back as 2147483647"},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, because the forced and valid ones do change the file.
    const std::string before = PropertiesBytes();
    const ToolResult result = Expect(c.args, c.status);
    EXPECT_TRUE(Contains(result.err, c.message)) << Describe(c.args, result);
    if (c.status != 0) {
      EXPECT_EQ(PropertiesBytes(), before) << Describe(c.args, result);
    }
  }
  EXPECT_EQ(Ok({"get", "LMVPRT001", "BaudRate"}), "12345\n");
  EXPECT_EQ(Ok({"get", "LMVPRT001", "Parity"}), "2\n");
}

TEST_F(DataTest, DamagedFilesAreNamedWithTheLineAndLeftUntouched) {
  struct Case {
    const char* file;
    std::string content;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"qlx.properties", "garbage", "damaged at line 1: text outside the root element"},
      {"qlx.properties", "<xmlroot>\r\n<type value=\"LMVPRT001\">\r\n</xmlroot>\r\n",
       "damaged at line 3: end tag </xmlroot> does not close <type> (line 2)"},
      {"qlx.properties", "<xmlroot/>\r\n<xmlroot/>\r\n", "at line 2: a second top-level element <xmlroot>"},
      {"qlx.properties", "<settings/>\r\n", "its root element is not <xmlroot>"},
      {"qlx.portcapability", "<xmlroot>\r\n<type value=\"BaudRate\"\r\n", "at line 2: tag <type> is not closed"},
  };
  for (const Case& c : cases) {
    ClearData();
    WriteBytes(dataDir_ / c.file, c.content);
    // Converted to a string first, since comparing two char pointers with == would compare
    // addresses, not text.
    const bool properties = std::string(c.file) == "qlx.properties";
    // A damaged capability file stops what reads it; the port list does not.
    if (!properties) {
      EXPECT_EQ(Ok({"ports"}), "");
    }
    // export and check read both files and are refused in either case; the other commands are
    // those that depend on the damaged one.
    const std::vector<Args> refused = properties ? std::vector<Args>{{"ports"}, {"add"}, {"export"}, {"check"}}
                                                 : std::vector<Args>{{"caps", "BaudRate"}, {"export"}, {"check"}};
    for (const Args& args : refused) {
      const ToolResult result = Expect(args, 6);
      // Both streams are searched because check reports on standard output while other commands
      // put their errors on standard error.
      EXPECT_TRUE(Contains(result.out + result.err, c.fault)) << Describe(args, result);
      EXPECT_TRUE(Contains(result.out + result.err, c.file)) << Describe(args, result);
    }
    EXPECT_EQ(ReadBytes(dataDir_ / c.file), c.content);
  }
  // A whole temporary file beside a damaged one is the leftover of a save that never finished: the
  // damaged file is still reported, and both are left as they are.
  ClearData();
  // LMVPRT004 occurs nowhere else in this test, so seeing it in the port list proves that the
  // leftover was installed.
  const std::string leftover = "<xmlroot>\r\n<type value=\"LMVPRT004\">\r\n</type>\r\n</xmlroot>\r\n";
  WriteBytes(Properties(), "garbage");
  WriteBytes(dataDir_ / "qlx.propertiesbackup", leftover);
  Expect({"ports"}, 6);
  EXPECT_EQ(ReadBytes(Properties()), "garbage");
  EXPECT_EQ(ReadBytes(dataDir_ / "qlx.propertiesbackup"), leftover);
  // Without the file, the leftover is a replacement that got half-way, and the library installs it.
  ClearData();
  WriteBytes(dataDir_ / "qlx.propertiesbackup", leftover);
  EXPECT_EQ(Ok({"ports"}), "LMVPRT004\n");

  ClearData();
  // A missing property file is reported but is not damage: check still ends with status 0.
  const std::string checked = Ok({"check"});
  EXPECT_TRUE(Contains(checked, "qlx.properties")) << checked;
  EXPECT_TRUE(Contains(checked, "missing")) << checked;
  const std::string where = Ok({"where"});
  EXPECT_TRUE(Contains(where, U8(PathU16(dataDir_ / "qlx.portcapability")))) << where;
  EXPECT_TRUE(Contains(where, "exists")) << where;
}

TEST_F(DataTest, FailuresHaveTheirOwnExitStatusAndWords) {
  Ok({"add"});
  Ok({"custom", "set", "LMVPRT001", "Count", "3", "--number"});
  struct Case {
    Args args;
    int status;
    std::string message;
  };
  // Count was stored as a number above, so storing a string under that name is refused instead of
  // changing its type.
  const std::vector<Case> cases = {
      {{"get", "LMVPRT009", "BaudRate"}, 3, "port LMVPRT009 does not exist"},
      {{"custom", "get", "LMVPRT001", "Nothing"}, 3, "has no string custom value Nothing"},
      {{"custom", "set", "LMVPRT001", "Count", "hello"}, 1, "holds a number, not a string; store it with --number"},
      {{"custom", "frob", "LMVPRT001"}, 2, "unknown custom subcommand 'frob'"},
      {{"frob"}, 2, "unknown command 'frob'"},
      {{"--target", "127.0.0.1:1", "ports"}, 4, "could not be reached"},
  };
  for (const Case& c : cases) {
    const ToolResult result = Expect(c.args, c.status);
    EXPECT_TRUE(Contains(result.err, c.message)) << Describe(c.args, result);
  }
  // Another process holds the file's lock for longer than the 5 s that a call waits.
  {
    // The lock is held by the test process and the tool runs as another, so the two really
    // compete. The block ends the lock's life before the port list is read below.
    platform::FileLock lock;
    ASSERT_EQ(lock.Acquire(PathU16(Properties()), 1000), platform::FileLock::Outcome::kHeld);
    const ToolResult busy = Expect({"add"}, 5);
    EXPECT_TRUE(Contains(busy.err, "the file " + U8(PathU16(Properties())) + " is busy")) << busy.err;
  }
  // Still one port: the add that found the file busy left nothing behind.
  EXPECT_EQ(Ok({"ports"}), "LMVPRT001\n");

  fs::remove(dataDir_ / "qlx.portcapability");
  // BaudRate was not set on this port, so the port has no value of its own to give, and the
  // capability file that could supply a default has just been removed.
  const ToolResult noCapabilities = Expect({"get", "LMVPRT001", "BaudRate"}, 3);
  EXPECT_TRUE(Contains(noCapabilities.err, "'qlxd install' installs the default one")) << noCapabilities.err;
}

#ifndef _WIN32
// Without a data folder there is nowhere to keep the files: a change fails, and no file appears in
// the folder the program happens to run in, where no other program would look for it.
TEST_F(DataTest, WithoutADataFolderAChangeFailsAndWritesNothing) {
  TempFolder scratch;
  const fs::path missing = scratch.Path() / "absent" / "root";
  setenv("QLX_COMMON_APPDATA", missing.c_str(), 1);
  const fs::path before = fs::current_path();
  // The child starts in the current folder of this process, so a file written under a relative
  // path would land in scratch. The missing root lies there too, so the emptiness check also shows
  // that it was not created.
  fs::current_path(scratch.Path());
  const ToolResult add = Expect({"add"}, 1);
  // Restored before the check, so that later tests run in the usual folder and scratch is no
  // longer in use when it is removed.
  fs::current_path(before);
  EXPECT_TRUE(fs::is_empty(scratch.Path())) << Describe({"add"}, add) << DescribeFolder(scratch.Path());
}
#endif

#ifndef _WIN32
// A tmpfs of its own (mount needs root; skipped otherwise): read-only, then full.
TEST_F(DataTest, UnwritableFilesAreNamedWithTheSystemsReason) {
  TempFolder mountRoot;
  const fs::path point = mountRoot.Path() / "mount";
  fs::create_directories(point);
  auto run = [](const std::string& command) { return std::system(command.c_str()) == 0; };
  if (!run("mount -t tmpfs -o size=256k tmpfs '" + point.string() + "' 2>/dev/null")) {
    GTEST_SKIP() << "mount -t tmpfs failed (it needs root)";
  }
  // Moves the tool from the fixture's folder to the mount. dataDir_ still names the old folder, so
  // the paths below are built from point.
  setenv("QLX_COMMON_APPDATA", point.c_str(), 1);
  const fs::path folder = point / "zorvel" / "quillane";
  fs::create_directories(folder);
  WriteBytes(folder / "qlx.portcapability", kCapabilities);
  Ok({"add"});
  const std::string file = (folder / "qlx.properties").string();
  const std::string before = ReadBytes(folder / "qlx.properties");

  // A read-only mount is used because root, which mounting needs, is not held back by file
  // permissions.
  EXPECT_TRUE(run("mount -o remount,ro '" + point.string() + "'"));
  for (const Args& args : {Args{"set", "LMVPRT001", "BaudRate", "19200"}, Args{"add"},
                           Args{"custom", "set", "LMVPRT001", "K", "v"}}) {
    const ToolResult result = Expect(args, 5);
    EXPECT_TRUE(Contains(result.err, "cannot write " + file + ": read-only file system")) << Describe(args, result);
  }
  EXPECT_TRUE(run("mount -o remount,rw '" + point.string() + "'"));
  // Asks for 256 blocks of 4k, 1 MiB, on a file system of 256k, so dd is bound to run out of
  // space; its failure is the aim and is ignored.
  EXPECT_TRUE(run("dd if=/dev/zero of='" + point.string() + "/filler' bs=4k count=256 2>/dev/null") || true);
  const ToolResult full = Expect({"set", "LMVPRT001", "ModelName", std::string(2000, 'x')}, 1);
  EXPECT_TRUE(Contains(full.err, "no space left")) << full.err;
  // The save that ran out of space must leave the old file whole, not cut short.
  EXPECT_EQ(ReadBytes(folder / "qlx.properties"), before);
  // Must happen before mountRoot goes out of scope and removes its folder. The lazy form is the
  // fallback when the mount is still busy.
  run("umount '" + point.string() + "' || umount -l '" + point.string() + "'");
}
#endif

TEST_F(DataTest, APeerThatIsNotTheServiceIsNamed) {
  TestPeer http;
  ASSERT_TRUE(http.Valid());
  http.SetScript([](const std::string&) {
    return PeerAction::Close("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  });
  const ToolResult result = Expect({"--target", U8(http.Target()), "ports"}, 11);
  EXPECT_TRUE(Contains(result.err, "is not the service: it answered \"HTTP/1.1 400 Bad Request")) << result.err;
}

// A too-small buffer is a failure whatever size comes with it: from a service, and from the local
// files when the port list outgrows the room that the library reads it into.
TEST_F(DataTest, ATooSmallBufferIsAFailureWhateverSizeComesWithIt) {
  TestPeer tooSmall;
  ASSERT_TRUE(tooSmall.Valid());
  tooSmall.SetScript([](const std::string& request) {
    // The reply pairs the error with a needed size of 0, a size that gives no larger buffer to try
    // again with. The tool must report the error and not take it for an empty result.
    return PeerAction::Send(MakeReply(U32At(request, 16), 0x80000009, U32Bytes(0)));
  });
  for (const Args& args : {Args{"ports"}, Args{"get", "LMVPRT001", "ModelName"}}) {
    // --target and its value go in front of the command's own words.
    Args remote{"--target", U8(tooSmall.Target())};
    remote.insert(remote.end(), args.begin(), args.end());
    const ToolResult refused = Expect(remote, 1);
    EXPECT_TRUE(Contains(refused.err, "QLX_ERR_BUFFER_TOO_SMALL")) << Describe(remote, refused);
  }

  std::string file = "<xmlroot>\r\n";
  const std::string longName(60, 'P');
  // Names are 61 to 63 characters long. With a NUL after each and one at the end, the list takes
  // 620 + 5670 + 6400 + 1 = 12691 UTF-16 units.
  for (int i = 0; i < 200; ++i) file += "<type value=\"" + longName + std::to_string(i) + "\">\r\n</type>\r\n";
  file += "</xmlroot>\r\n";
  WriteBytes(Properties(), file);
  // The port asked for is in the file, as its first entry, so the failure comes from reading the
  // list and not from a missing port.
  const ToolResult local = Expect({"get", longName + "0", "ModelName"}, 1);
  EXPECT_EQ(local.out, "");
  EXPECT_TRUE(Contains(local.err, "QLX_ERR_BUFFER_TOO_SMALL")) << local.err;
}

}  // namespace
}  // namespace qlx::test
