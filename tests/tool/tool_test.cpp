// The qlx tool as people and scripts use it: the built executable run as a child process on a
// data folder of its own (a fresh folder per test on POSIX; under Wine the C:\ProgramData of a
// prefix made for the suite run, cleared before every test), its output, its --json shapes, its
// exit statuses and its refusal of wrong command lines before any file is touched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tool_json.h"
#include "platform/fs.h"
#include "platform/pipe.h"
#include "support/process.h"
#include "support/qlxd_process.h"
#include "support/test_support.h"
#include "tool_runner.h"

namespace qlx::test {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A capability file of the test's own: a list with empty pieces, a setting with a list only, and
// a PortType default of 3 so that the derived capability value depends on the selector.
const char kCapabilities[] =
    "<xmlroot>\r\n"
    "<type value=\"PortType\">\r\n"
    "<property id=\"default\" valuetype=\"number\" value=\"3\"/>\r\n"
    "</type>\r\n"
    "<type value=\"BaudRate\">\r\n"
    "<property id=\"list\" valuetype=\"string\" value=\"/2400//9600/19200/\"/>\r\n"
    "<property id=\"min\" valuetype=\"number\" value=\"2400\"/>\r\n"
    "<property id=\"max\" valuetype=\"number\" value=\"19200\"/>\r\n"
    "<property id=\"default\" valuetype=\"number\" value=\"9600\"/>\r\n"
    "</type>\r\n"
    "<type value=\"DataBit\">\r\n"
    "<property id=\"list\" valuetype=\"string\" value=\"7/8\"/>\r\n"
    "</type>\r\n"
    "</xmlroot>\r\n";

// Puts every argument in quotes, so that an empty one or one holding blanks can be recognised in a
// failure message.
std::string Describe(const Args& args, const ToolResult& result) {
  std::string line = "qlx";
  for (const auto& arg : args) line += " '" + arg + "'";
  return line + "\nexit " + std::to_string(result.exitCode) + "\nstdout:\n" + result.out + "stderr:\n" + result.err;
}

// The line feed that ends a text opens no further line: "a\n" gives one line and "" gives none.
// The checks on the number of message lines rest on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The line of a table whose second column is `name` (the show and settings tables).
std::string RowOf(const std::string& table, const std::string& name) {
  for (const auto& line : Lines(table)) {
    // Words are split at blanks, so this holds only for tables whose first column is a single
    // word. The whole line is returned, for the caller to cut or search.
    std::istringstream words(line);
    std::string id, setting;
    words >> id >> setting;
    if (setting == name) return line;
  }
  return "";
}

// Gives each test an emptied data folder and the helpers that run the tool on it. Run leaves the
// judgement to the test, Ok demands status 0, Refused demands a failure reported by the library,
// and Json adds --json and parses what Ok returns. Tests build their state through the tool itself
// or by writing files under dataDir_.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // The tool finds its files only where the system says.
    const std::string why = WhyNotOwnSystemDataFolder();
    // The skip returns from SetUp at once and leaves dataDir_ empty, which TearDown has to allow
    // for.
    if (!why.empty()) GTEST_SKIP() << why;
    std::u16string folder;
    ASSERT_TRUE(platform::CommonAppDataFolder(folder));
    dataDir_ = fs::path(folder) / "zorvel" / "quillane";
#else
    root_ = std::make_unique<TempFolder>();
    // Set in this process because RunTool starts the tool in this process's environment. It has to
    // happen before the first run of a test.
    setenv("QLX_COMMON_APPDATA", root_->Path().c_str(), 1);
    dataDir_ = root_->Path() / "zorvel" / "quillane";
#endif
    // On Windows every test works in the same system folder, so ports left by an earlier test
    // would change the names and counts expected here.
    ASSERT_TRUE(ClearFolder(dataDir_));
  }

  void TearDown() override {
    // Printed while the folder still exists: root_ is destroyed with the fixture, after TearDown.
    // An empty path means that SetUp stopped before choosing a folder.
    if (HasFailure() && !dataDir_.empty()) std::cout << DescribeFolder(dataDir_);
#ifndef _WIN32
    // The variable would otherwise go on naming a folder that is removed with this fixture.
    unsetenv("QLX_COMMON_APPDATA");
#endif
  }

  ToolResult Run(const Args& args) { return RunTool(args); }

  // Runs a command that must succeed and returns its standard output.
  std::string Ok(const Args& args) {
    // A wrong status is recorded without ending the test, and the output is returned all the same,
    // so the caller's comparison is reported too.
    const ToolResult result = RunTool(args);
    EXPECT_EQ(result.exitCode, 0) << Describe(args, result);
    return result.out;
  }

  // Runs a command that the library must refuse: the exit status of a failure (not 0, not the
  // usage status 2, and none of the statuses of apply and diff) and one line on standard error.
  std::string Refused(const Args& args) {
    const ToolResult result = RunTool(args);
    // Status 7 is left out on purpose: it is the one for a value that the capability file does not
    // allow, which ValueRefusalsNameWhatTheCapabilityFileAllows checks by itself.
    EXPECT_TRUE(result.exitCode == 1 || (result.exitCode >= 3 && result.exitCode <= 6)) << Describe(args, result);
    EXPECT_EQ(result.out, "") << Describe(args, result);
    EXPECT_EQ(Lines(result.err).size(), 1u) << Describe(args, result);
    return result.err;
  }

  // The option is appended last, so the arguments must not hold a "--", after which it would be
  // read as an operand. Output that does not parse is recorded as a failure and a null value comes
  // back; a lookup by name on that throws and so ends the test.
  JsonValue Json(const Args& args) {
    Args withJson = args;
    withJson.push_back("--json");
    const std::string out = Ok(withJson);
    try {
      return ParseJson(out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << out;
      return JsonValue();
    }
  }

  // Called by the tests that need defaults and not by SetUp, because others check what the tool
  // says when there is no capability file.
  void InstallCapabilities() { WriteBytes(dataDir_ / "qlx.portcapability", kCapabilities); }
  fs::path Properties() const { return dataDir_ / "qlx.properties"; }

  // Owns the folder that dataDir_ lies in. It stays null on Windows, where the system's folder is
  // used.
  std::unique_ptr<TempFolder> root_;
  fs::path dataDir_;
};

TEST_F(ToolTest, PortsAreAddedListedAndDeleted) {
  EXPECT_EQ(Ok({"ports"}), "");
  // The lookup throws when the member is absent, so "ports" has to be written even when there is
  // no port to list.
  EXPECT_EQ(Json({"ports"})["ports"].items.size(), 0u);
  EXPECT_EQ(Ok({"add"}), "LMVPRT001\n");
  EXPECT_EQ(Json({"add"})["port"].text, "LMVPRT002");
  EXPECT_EQ(Ok({"ports"}), "LMVPRT001\nLMVPRT002\n");

  // "list" has to answer like "ports", under the same member name and in the same order.
  const JsonValue listed = Json({"list"});
  ASSERT_EQ(listed["ports"].items.size(), 2u);
  EXPECT_EQ(listed["ports"][1].text, "LMVPRT002");

  EXPECT_EQ(Ok({"del", "LMVPRT001"}), "");
  EXPECT_EQ(Ok({"ports"}), "LMVPRT002\n");
  // The freed number is used again.
  EXPECT_EQ(Ok({"add"}), "LMVPRT001\n");
}

// Each name tried here is close to an existing port but not equal to it. The listing at the end
// shows that neither port was taken in its place.
TEST_F(ToolTest, DeletingNeedsThePortUnderExactlyThatName) {
  Ok({"add"});
  Ok({"add"});
  EXPECT_EQ(Refused({"del", "LMVPRT009"}), "qlx: port LMVPRT009 does not exist (QLX_ERR_PORT_NOT_FOUND, 0x2000000B)\n");
  // The library would take the text before a '/' as the port to delete.
  Refused({"del", "LMVPRT002/x"});
  // Port names are compared with regard to case, unlike setting names, which
  // SettingsAreSetReadAndUnsetByNameOrNumber gives in any case.
  Refused({"del", "lmvprt002"});
  EXPECT_EQ(Ok({"ports"}), "LMVPRT001\nLMVPRT002\n");
  // Removing something from a port that does not exist is a failure, while removing an absent
  // setting or key from an existing port succeeds.
  Refused({"unset", "LMVPRT009", "BaudRate"});
  Refused({"custom", "del", "LMVPRT009", "key"});
}

TEST_F(ToolTest, SettingsAreSetReadAndUnsetByNameOrNumber) {
  InstallCapabilities();
  Ok({"add"});
  // A new port answers a number with its default.
  EXPECT_EQ(Ok({"get", "LMVPRT001", "BaudRate"}), "9600\n");
  // Written under a lower-case name and read back by number: 5 is the number of BaudRate, as the
  // JSON form below confirms.
  Ok({"set", "LMVPRT001", "baudrate", "19200"});
  EXPECT_EQ(Ok({"get", "LMVPRT001", "5"}), "19200\n");
  // Hexadecimal input comes back in decimal: 0x1F is 1 * 16 + 15 = 31.
  Ok({"set", "LMVPRT001", "DeviceID", "0x1F"});
  EXPECT_EQ(Ok({"get", "LMVPRT001", "deviceid"}), "31\n");

  // Holds quotes, an ampersand and angle brackets, which have a meaning in the XML property file,
  // and characters beyond ASCII. All of them must survive the command line, the file and the
  // output.
  const std::string model = "Model \"42\" & <co> Café-ポート";
  Ok({"set", "LMVPRT001", "ModelName", model});
  EXPECT_EQ(Ok({"get", "LMVPRT001", "MODELNAME"}), model + "\n");
  // An empty string is a stored value like any other: reading it succeeds and prints an empty
  // line, where a string that was never set is refused.
  Ok({"set", "LMVPRT001", "ModelName", ""});
  EXPECT_EQ(Ok({"get", "LMVPRT001", "ModelName"}), "\n");

  const JsonValue got = Json({"get", "LMVPRT001", "baudrate"});
  EXPECT_EQ(got["setting"].text, "BaudRate");
  EXPECT_EQ(got["id"].number, 5);
  EXPECT_EQ(got["type"].text, "number");
  EXPECT_EQ(got["value"].number, 19200);
  EXPECT_EQ(Json({"get", "LMVPRT001", "4"})["value"].text, "");

  // With the stored 19200 gone, the read falls back to the default in the capability file, 9600.
  Ok({"unset", "LMVPRT001", "BaudRate"});
  EXPECT_EQ(Ok({"get", "LMVPRT001", "BaudRate"}), "9600\n");
  // Unsetting what is not stored is no error.
  Ok({"unset", "LMVPRT001", "BaudRate"});
}

// Reading an unset value fails in two ways that must stay apart: the capability file is there but
// gives no default for the setting, or there is no capability file at all.
TEST_F(ToolTest, SettingFailuresNameTheCodeAndWhatWasAsked) {
  InstallCapabilities();
  Ok({"add"});
  EXPECT_EQ(Refused({"get", "LMVPRT004", "BaudRate"}),
            "qlx: port LMVPRT004 does not exist (QLX_ERR_PORT_NOT_FOUND, 0x2000000B)\n");
  EXPECT_EQ(Refused({"get", "LMVPRT001", "NICMACAddress"}),
            "qlx: setting NICMACAddress of port LMVPRT001 is not set and has no default "
            "(QLX_ERR_VALUE_UNAVAILABLE, 0x2000000A)\n");

  // BaudRate was never stored on this port, so removing the file takes away the only source of a
  // value for it.
  fs::remove(dataDir_ / "qlx.portcapability");
  EXPECT_EQ(Refused({"get", "LMVPRT001", "BaudRate"}),
            "qlx: setting BaudRate of port LMVPRT001 is not set, and there is no capability file to give its "
            "default ('qlx where' shows where it belongs; 'qlxd install' installs the default one) "
            "(QLX_ERR_FILE_NOT_FOUND, 0x20000005)\n");
}

TEST_F(ToolTest, ShowListsEverySettingWithStoredDefaultAndUnsetValues) {
  InstallCapabilities();
  Ok({"add"});
  Ok({"set", "LMVPRT001", "BaudRate", "19200"});
  Ok({"set", "LMVPRT001", "ModelName", "A\tB \"q\""});

  const std::string table = Ok({"show", "LMVPRT001"});
  const std::vector<std::string> lines = Lines(table);
  ASSERT_EQ(lines.size(), 28u) << table;  // the heading and the 27 settings
  // The place of the heading's last column is used to cut the rows, since values such as "(default
  // 3)" hold blanks and cannot be split into words. The loop below first makes sure that every row
  // reaches that far.
  const size_t column = lines[0].find("Value");
  ASSERT_NE(column, std::string::npos);
  for (const auto& line : lines) EXPECT_GE(line.size(), column) << table;

  // Takes the rest of the row from the value column on. If no row is found, the text returned
  // names the setting, so the failed comparison explains itself.
  auto valueOf = [&](const std::string& name) {
    const std::string row = RowOf(table, name);
    return row.size() > column ? row.substr(column) : "<no row for " + name + ">";
  };
  // The four cases in turn: stored on the port, a default from the capability file, a row with a
  // list but no default (DataBit), and no row in that file at all (PortName).
  EXPECT_EQ(valueOf("BaudRate"), "19200");
  EXPECT_EQ(valueOf("PortType"), "(default 3)");
  EXPECT_EQ(valueOf("DataBit"), "(unset)");
  EXPECT_EQ(valueOf("PortName"), "(unset)");
  // Strings are quoted and escaped, so that a value cannot break the table.
  EXPECT_EQ(valueOf("ModelName"), "\"A\\tB \\\"q\\\"\"");
  EXPECT_EQ(valueOf("BaudRate.RP"), "(not a port setting)");

  const JsonValue shown = Json({"show", "LMVPRT001"});
  EXPECT_EQ(shown["port"].text, "LMVPRT001");
  const auto& settings = shown["settings"].items;
  ASSERT_EQ(settings.size(), 27u);
  // Holds pointers into shown, which therefore has to outlive the map. The check for 27 entries
  // comes first, so that a short list stops the test before the lookups by name.
  std::map<std::string, const JsonValue*> byName;
  for (const auto& s : settings) byName[s["name"].text] = &s;
  EXPECT_EQ((*byName["BaudRate"])["source"].text, "stored");
  EXPECT_EQ((*byName["BaudRate"])["value"].number, 19200);
  EXPECT_EQ((*byName["PortType"])["source"].text, "default");
  EXPECT_EQ((*byName["PortType"])["value"].number, 3);
  EXPECT_EQ((*byName["DataBit"])["source"].text, "unset");
  // An unset number is null and not 0, so that a script can tell it from a stored 0.
  EXPECT_EQ((*byName["DataBit"])["value"].kind, JsonValue::kNull);
  EXPECT_EQ((*byName["ModelName"])["value"].text, "A\tB \"q\"");
  // The number of a setting is not its position in the list, because 21 is skipped: it is no
  // setting, and WrongCommandLinesAreRefusedBeforeAnythingIsTouched expects it to be refused.
  EXPECT_EQ((*byName["KeepaliveTimeout"])["id"].number, 27);
  EXPECT_EQ((*byName["UseGetCount"])["id"].number, 26);

  EXPECT_EQ(Refused({"show", "LMVPRT002"}),
            "qlx: port LMVPRT002 does not exist (QLX_ERR_PORT_NOT_FOUND, 0x2000000B)\n");
}

TEST_F(ToolTest, ShowWithoutCapabilityFileSaysSo) {
  Ok({"add"});
  // Run is used instead of Ok because the note goes to standard error, which Ok does not hand
  // back. The command still succeeds, and the note must be the only text there.
  const ToolResult result = Run({"show", "LMVPRT001"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(RowOf(result.out, "BaudRate").find("(unset)"), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "qlx: note: there is no capability file, so no default is known\n");
}

TEST_F(ToolTest, CapsGiveListRangeAndDefault) {
  InstallCapabilities();
  const std::string caps = Ok({"caps", "baudrate"});
  // The file's list is "/2400//9600/19200/". Its empty pieces at both ends and in the middle are
  // dropped, which leaves three values.
  EXPECT_NE(caps.find("Allowed  2400 9600 19200\n"), std::string::npos) << caps;
  EXPECT_NE(caps.find("Range    2400 to 19200\n"), std::string::npos) << caps;
  EXPECT_NE(caps.find("Default  9600\n"), std::string::npos) << caps;

  // 7 is the number of DataBit, whose row has the list "7/8" and nothing else. The limits and the
  // default must therefore be null in JSON and not 0.
  const JsonValue json = Json({"caps", "7"});
  EXPECT_EQ(json["setting"].text, "DataBit");
  ASSERT_EQ(json["list"].items.size(), 2u);
  EXPECT_EQ(json["list"][1].number, 8);
  EXPECT_EQ(json["min"].kind, JsonValue::kNull);
  EXPECT_EQ(json["default"].kind, JsonValue::kNull);
  EXPECT_NE(Ok({"caps", "DataBit"}).find("Range    (none)\n"), std::string::npos);

  // BaudRate.RP is listed for what it is wherever the catalogue is shown.
  EXPECT_NE(Ok({"caps", "BaudRate.RP"}).find("Setting  BaudRate.RP (6, number; a capability row, not a port setting)"),
            std::string::npos);
  // Number 6 is BaudRate.RP. The caps command accepts it, although get and unset refuse it as no
  // port setting.
  EXPECT_FALSE(Json({"caps", "6"})["port_setting"].boolean);
  EXPECT_TRUE(Json({"caps", "5"})["port_setting"].boolean);
  EXPECT_NE(RowOf(Ok({"settings"}), "BaudRate.RP").find("a capability row only (qlx caps), not a port setting"),
            std::string::npos);
  const JsonValue settings = Json({"settings"});
  ASSERT_EQ(settings["settings"].items.size(), 27u);
  for (const JsonValue& row : settings["settings"].items) {
    EXPECT_EQ(row["port_setting"].boolean, row["name"].text != "BaudRate.RP") << row["name"].text;
  }

  // Unlike show, which leaves out the defaults and adds a note, caps has nothing to print without
  // the file and must fail.
  fs::remove(dataDir_ / "qlx.portcapability");
  EXPECT_EQ(Refused({"caps", "BaudRate"}),
            "qlx: the capability file does not exist ('qlx where' shows where it belongs; 'qlxd install' installs "
            "the default one) (QLX_ERR_FILE_NOT_FOUND, 0x20000005)\n");
}

// The result depends on two inputs: the port's PortType, stored or default, and the optional
// selector. With type 3 the answer is 7 without a selector and 13 with selector 2.
TEST_F(ToolTest, CapValueFollowsThePortTypeAndSelector) {
  InstallCapabilities();
  Ok({"add"});
  // PortType 3 comes from the default.
  EXPECT_EQ(Ok({"capvalue", "LMVPRT001"}), "7\n");
  EXPECT_EQ(Ok({"capvalue", "LMVPRT001", "2"}), "13\n");
  const JsonValue json = Json({"capvalue", "LMVPRT001", "2"});
  // The answer names the capability it read, 21, the very number that get refuses as a setting.
  EXPECT_EQ(json["capability"].number, 21);
  EXPECT_EQ(json["value"].number, 13);
  // The stored 7 takes the place of the default 3, and no capability value is known for that type.
  Ok({"set", "LMVPRT001", "PortType", "7"});
  EXPECT_EQ(Refused({"capvalue", "LMVPRT001"}),
            "qlx: no capability value is known for the type of port LMVPRT001 (QLX_ERR_VALUE_UNAVAILABLE, "
            "0x2000000A)\n");
}

TEST_F(ToolTest, CustomValuesOfEveryType) {
  Ok({"add"});
  TempFolder scratch;
  const fs::path blob = scratch.Path() / "blob.bin";
  // The length is given because the data begins with a NUL; built from the pointer alone, the
  // string would be empty.
  WriteBytes(blob, std::string("\x00\x01\xfe\xff", 4));

  Ok({"custom", "set", "LMVPRT001", "Connector", "USB \"A\""});
  Ok({"custom", "set", "LMVPRT001", "Retries", "0x10", "--number"});
  // Blanks and colons may stand between the bytes of a binary value; "01 02:ff" is the three bytes
  // 0102ff.
  Ok({"custom", "set", "LMVPRT001", "Key", "01 02:ff", "--binary"});
  // A leading "@" takes the bytes from a file. The four bytes written above include 00 and ff, so
  // neither may end or change the value.
  Ok({"custom", "set", "LMVPRT001", "Blob", "@" + U8(PathU16(blob)), "--binary"});
  Ok({"custom", "set", "LMVPRT001", "Name", "Café-ポート"});

  EXPECT_EQ(Ok({"custom", "get", "LMVPRT001", "Connector"}), "USB \"A\"\n");
  EXPECT_EQ(Ok({"custom", "get", "LMVPRT001", "Retries", "--number"}), "16\n");
  EXPECT_EQ(Ok({"custom", "get", "LMVPRT001", "Key", "--binary"}), "0102ff\n");
  EXPECT_EQ(Ok({"custom", "get", "LMVPRT001", "Blob", "--binary"}), "0001feff\n");
  EXPECT_EQ(Ok({"custom", "get", "LMVPRT001", "Name", "--string"}), "Café-ポート\n");

  // "custom PORT" without a subcommand is the same as "custom list PORT". The blanks expected
  // below come from the longest key, Connector: nine characters and two blanks before the type.
  const std::string table = Ok({"custom", "LMVPRT001"});
  EXPECT_NE(table.find("Connector  string  \"USB \\\"A\\\"\""), std::string::npos) << table;
  EXPECT_NE(table.find("Retries    number  16"), std::string::npos) << table;
  EXPECT_NE(table.find("Key        binary  0102ff"), std::string::npos) << table;

  const JsonValue listed = Json({"custom", "list", "LMVPRT001"});
  const auto& values = listed["values"].items;
  // The checks by position rely on the values being listed in the order they were stored, not
  // sorted by key: Connector, Retries, Key, Blob, Name.
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(values[0]["key"].text, "Connector");
  EXPECT_EQ(values[0]["type"].text, "string");
  EXPECT_EQ(values[1]["type"].text, "number");
  EXPECT_EQ(values[1]["value"].number, 16);
  EXPECT_EQ(values[2]["type"].text, "binary");
  EXPECT_EQ(values[2]["value"].text, "0102ff");
  EXPECT_EQ(values[4]["value"].text, "Café-ポート");
  EXPECT_EQ(Json({"custom", "get", "LMVPRT001", "Retries", "--number"})["value"].number, 16);

  // A value is found only as the type it was stored with.
  EXPECT_EQ(Refused({"custom", "get", "LMVPRT001", "Retries"}),
            "qlx: port LMVPRT001 has no string custom value Retries (QLX_ERR_CUSTOM_VALUE_NOT_FOUND, 0x20000009)\n");
  Refused({"custom", "get", "LMVPRT001", "Connector", "--number"});

  Ok({"custom", "del", "LMVPRT001", "Retries"});
  // "rm" is another word for "del", and deleting a key that is already gone is no error. Of the
  // five values four remain.
  Ok({"custom", "rm", "LMVPRT001", "Retries"});
  EXPECT_EQ(Json({"custom", "LMVPRT001"})["values"].items.size(), 4u);
  EXPECT_EQ(Refused({"custom", "LMVPRT002"}),
            "qlx: port LMVPRT002 does not exist (QLX_ERR_PORT_NOT_FOUND, 0x2000000B)\n");
}

TEST_F(ToolTest, ValuesThatReadBackDifferentlyAreStoredWithANote) {
  Ok({"add"});
  // 4294967295 is the largest number the command line takes, but it reads back as 2147483647, the
  // largest signed 32-bit value. The command still succeeds and says so on standard error.
  ToolResult result = Run({"set", "LMVPRT001", "DeviceID", "4294967295", "--force"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.err.find("read back as 2147483647"), std::string::npos) << result.err;
  EXPECT_EQ(Ok({"get", "LMVPRT001", "DeviceID"}), "2147483647\n");

  // A string under a key that begins with "PortConnector." is stored under "PortConnector" alone,
  // so the tool tells the user which key to read.
  result = Run({"custom", "set", "LMVPRT001", "PortConnector.1", "usb"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.err.find("stored as 'PortConnector'"), std::string::npos) << result.err;
  EXPECT_EQ(Ok({"custom", "get", "LMVPRT001", "PortConnector"}), "usb\n");

  // A number under a "PortConnector." key keeps its key, and the delete takes exactly it.
  Ok({"custom", "set", "LMVPRT001", "PortConnector.n", "5", "--number"});
  Ok({"custom", "del", "LMVPRT001", "PortConnector.n"});
  // Only the string PortConnector is left, so the delete did not shorten the key and take that
  // value instead.
  EXPECT_EQ(Json({"custom", "LMVPRT001"})["values"].items.size(), 1u);
  EXPECT_EQ(Ok({"custom", "get", "LMVPRT001", "PortConnector"}), "usb\n");
}

// A binary value that would not read back whole is refused by the library, and the tool says why.
TEST_F(ToolTest, ALongBinaryValueIsRefused) {
  Ok({"add"});
  // Taken after the port was added, so that the comparison at the end covers only what the refused
  // command did.
  const std::string before = ReadBytes(Properties());
  TempFolder scratch;
  const fs::path big = scratch.Path() / "big.bin";
  // 5000 bytes lie above the 4092 that a binary value may hold.
  WriteBytes(big, std::string(5000, '\x5A'));
  EXPECT_EQ(Refused({"custom", "set", "LMVPRT001", "big", "@" + U8(PathU16(big)), "--binary"}),
            "qlx: the value is refused: it would not read back whole (a binary value holds at most 4092 bytes) "
            "(QLX_ERR_INVALID_ARGUMENT, 0x80000003)\n");
  EXPECT_EQ(ReadBytes(Properties()), before);
}

// Every mistake in the command line: exit status 2, a message and a usage line on standard
// error, nothing on standard output, and the property file exactly as it was.
TEST_F(ToolTest, WrongCommandLinesAreRefusedBeforeAnythingIsTouched) {
  // Written by hand rather than by the tool, and compared byte for byte, so that even a rewrite
  // with the same meaning would be noticed. It holds the port that the cases name, which leaves
  // the mistake itself as the reason for a refusal.
  const std::string before =
      "<xmlroot>\r\n<type value=\"LMVPRT001\">\r\n"
      "<property id=\"BaudRate\" valuetype=\"number\" value=\"9600\"/>\r\n</type>\r\n</xmlroot>\r\n";
  WriteBytes(Properties(), before);
  TempFolder scratch;
  // A path in a fresh folder where nothing was created, so reading it must fail. The folder itself
  // serves as the second unreadable source.
  const std::string missing = U8(PathU16(scratch.Path() / "missing.bin"));
  const std::string folder = U8(PathU16(scratch.Path()));

  // The message is a part to be found in the first error line, not the whole line.
  struct Case {
    Args args;
    std::string message;
  };
  // The numbers sit on the limits: 4294967296 and 0x100000000 are both 2^32, one more than the
  // largest value taken, and the ports 0 and 65536 lie just outside 1 to 65535. "012" fails for
  // its odd count of digits, "0g" for a digit that is not hexadecimal.
  const std::vector<Case> cases = {
      {{}, "no command given"},
      {{"frob"}, "unknown command 'frob'"},
      {{"cusom", "LMVPRT001"}, "unknown command 'cusom'; did you mean custom?"},
      {{"custom", "sett", "LMVPRT001", "K", "v"}, "unknown custom subcommand 'sett' (custom list, get, set or del); "
                                                  "did you mean set?"},
      {{"get", "LMVPRT001", "BaudRate.RP"}, "BaudRate.RP is a row of the capability file"},
      {{"unset", "LMVPRT001", "6"}, "not a port setting: no port stores or reads it ('qlx caps BaudRate.RP' shows it)"},
      {{"--bogus", "ports"}, "unknown option '--bogus'"},
      {{"ports", "extra"}, "too many operands for 'ports'"},
      {{"del"}, "missing operand for 'del'"},
      {{"set", "LMVPRT001", "BaudRate"}, "missing operand for 'set'"},
      {{"custom"}, "missing operand for 'custom list'"},
      {{"del", ""}, "the port name is empty"},
      {{"custom", "set", "LMVPRT001", "", "v"}, "the key is empty"},
      {{"get", "LMVPRT001", "baudrat"}, "unknown setting 'baudrat'; did you mean BaudRate?"},
      {{"set", "LMVPRT001", "Keepalive", "1"}, "did you mean KeepaliveEnable, KeepaliveInterval or KeepaliveTimeout?"},
      {{"get", "LMVPRT001", "21"}, "unknown setting '21'"},
      {{"set", "LMVPRT001", "BaudRate", "fast"}, "BaudRate takes a number from 0 to 4294967295, not 'fast'"},
      {{"set", "LMVPRT001", "BaudRate", "4294967296"}, "not '4294967296'"},
      {{"set", "LMVPRT001", "BaudRate", "-1"}, "not '-1'"},
      {{"set", "LMVPRT001", "BaudRate", " 1"}, "not ' 1'"},
      {{"set", "LMVPRT001", "BaudRate", "0x"}, "not '0x'"},
      {{"capvalue", "LMVPRT001", "0x100000000"}, "the selector '0x100000000' is not a number"},
      {{"custom", "set", "LMVPRT001", "K", "12a", "--number"}, "the value '12a' is not a number"},
      {{"custom", "set", "LMVPRT001", "K", "0g", "--binary"}, "'0g' is not a binary value"},
      {{"custom", "set", "LMVPRT001", "K", "012", "--binary"}, "'012' is not a binary value"},
      {{"custom", "set", "LMVPRT001", "K", "", "--binary"}, "a binary value holds at least one byte"},
      {{"custom", "set", "LMVPRT001", "K", "@" + missing, "--binary"}, "cannot read '" + missing + "'"},
      {{"custom", "set", "LMVPRT001", "K", "@" + folder, "--binary"}, "it is a folder"},
      {{"custom", "set", "LMVPRT001", "a/b", "v"}, "a key may not hold '/'"},
      {{"custom", "get", "LMVPRT001", "K", "--number", "--binary"}, "choose one of --string, --number and --binary"},
      {{"get", "LMVPRT001", "BaudRate", "--number"}, "apply to 'custom get' and 'custom set' only"},
      {{"--target", "localhost", "ports"}, "bad target 'localhost'"},
      {{"--target", "localhost:0", "ports"}, "from 1 to 65535"},
      {{"--target=localhost:65536", "add"}, "from 1 to 65535"},
      {{"--target", "::1:9100", "ports"}, "IPv6"},
      {{"--target", "[::1]", "ports"}, "an IPv6 target is [ADDRESS]:PORT"},
      {{"--target", "[::1:9100", "ports"}, "an IPv6 target is [ADDRESS]:PORT"},
      {{"--target", "[::1]:", "ports"}, "from 1 to 65535"},
      {{"--target", "[::1]:0", "ports"}, "from 1 to 65535"},
      {{"--target", "[fe80::1%lo]:1", "ports"}, "not a numeric IPv6 address"},
      {{"--target", "[localhost]:1", "ports"}, "not a numeric IPv6 address"},
      {{"ports", "--target"}, "option --target needs a value"},
      {{"--json=yes", "ports"}, "option --json takes no value"},
      {{"help", "frob"}, "no help for unknown command 'frob'"},
#ifndef _WIN32
      {{"set", "LMVPRT001", "ModelName", "\xff\xfe"}, "the value is not valid UTF-8"},
#endif
  };
  for (const Case& c : cases) {
    const ToolResult result = Run(c.args);
    EXPECT_EQ(result.exitCode, 2) << Describe(c.args, result);
    EXPECT_EQ(result.out, "") << Describe(c.args, result);
    const std::vector<std::string> lines = Lines(result.err);
    // The fatal form of the check is needed because both lines are read by index right after it.
    ASSERT_EQ(lines.size(), 2u) << Describe(c.args, result);
    EXPECT_EQ(lines[0].rfind("qlx: ", 0), 0u) << Describe(c.args, result);
    EXPECT_NE(lines[0].find(c.message), std::string::npos) << Describe(c.args, result);
    EXPECT_FALSE(lines[1].empty());
    // Compared after each case, so that a change is reported with the command line that caused it.
    EXPECT_EQ(ReadBytes(Properties()), before) << Describe(c.args, result);
  }
  EXPECT_FALSE(Exists(dataDir_ / "qlx.portcapability"));
}

// The refusals of a setting value, in the words that the bindings use as well; nothing is stored.
TEST_F(ToolTest, ValueRefusalsNameWhatTheCapabilityFileAllows) {
  Ok({"add"});
  const std::string table = ReadBytes(CorpusPath("value_refusals.tsv"));
  // Maps the third column of the table to an exit status. "text" and "row" are mistakes in the
  // command line and give 2, "refused" is a value outside what the capability file allows, and
  // "nofile" is a missing capability file.
  const std::map<std::string, int> statusOf = {{"text", 2}, {"refused", 7}, {"nofile", 3}, {"row", 2}};
  size_t rows = 0;
  for (const std::string& line : Lines(table)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> column;
    std::istringstream in(line);
    // Splits at tabs and keeps an empty cell between two of them, so that an empty value can be a
    // case. The count of four then catches a row that is cut short.
    for (std::string cell; std::getline(in, cell, '\t');) column.push_back(cell);
    ASSERT_EQ(column.size(), 4u) << line;
    ++rows;
    const std::string& kind = column[2];
    if (kind == "nofile") {
      fs::remove(dataDir_ / "qlx.portcapability");
    } else {
      // Done again for every such row, because a "nofile" row before it may have removed the file.
      fs::copy_file(DefaultCapabilityFile(), dataDir_ / "qlx.portcapability", fs::copy_options::overwrite_existing);
    }
    // Read anew for each row, since the forced store at the end of an earlier row has changed the
    // file.
    const std::string before = ReadBytes(Properties());
    const Args args{"set", "LMVPRT001", column[0], column[1]};
    const ToolResult result = Run(args);
    EXPECT_EQ(result.exitCode, statusOf.at(kind)) << Describe(args, result);
    EXPECT_EQ(result.out, "");
    // Only these two kinds can be overridden with --force. They print one line that names the
    // option, while the others print the message and a usage line like any wrong command line.
    const bool storable = kind == "refused" || kind == "nofile";
    const std::vector<std::string> lines = Lines(result.err);
    ASSERT_EQ(lines.size(), storable ? 1u : 2u) << Describe(args, result);
    EXPECT_EQ(lines[0], "qlx: " + column[3] + (storable ? "; nothing was stored (--force stores it anyway)" : ""))
        << Describe(args, result);
    EXPECT_EQ(ReadBytes(Properties()), before) << Describe(args, result);
    if (storable) {
      // The same arguments with --force must succeed, which proves the hint in the message true.
      Args forced = args;
      forced.push_back("--force");
      Ok(forced);
    }
  }
  // A table that is empty or holds only comments would otherwise pass without a single check.
  EXPECT_GT(rows, 0u);
}

TEST_F(ToolTest, OptionsGoAnywhereAndDoubleDashEndsThem) {
  Ok({"add"});
  // After "--" everything is an operand, so "--json" is stored as the model name instead of
  // changing the output.
  Ok({"--", "set", "LMVPRT001", "ModelName", "--json"});
  EXPECT_EQ(Ok({"get", "LMVPRT001", "ModelName"}), "--json\n");
  // Here the --json that the helper appends is an option again, as no "--" comes before it.
  EXPECT_EQ(Json({"get", "LMVPRT001", "ModelName"})["value"].text, "--json");
  // An empty target is this machine's files.
  EXPECT_EQ(Ok({"--target", "", "ports"}), "LMVPRT001\n");
}

TEST_F(ToolTest, HelpAndVersion) {
  const std::string overview = Ok({"help"});
  for (const char* command :
       {"ports", "add", "del PORT", "show PORT", "get PORT SETTING", "set PORT SETTING VALUE", "unset PORT SETTING",
        "caps SETTING", "capvalue PORT", "custom list PORT", "custom get PORT KEY", "custom set PORT KEY VALUE",
        "custom del PORT KEY", "version", "--target HOST:PORT", "--json"}) {
    EXPECT_NE(overview.find(command), std::string::npos) << command;
  }
  // The option and the command must print the same text, for the general help and for the help on
  // one command.
  EXPECT_EQ(Ok({"--help"}), overview);
  const std::string get = Ok({"help", "get"});
  // Searching backwards from position 0 can only match at the very start, so the usage line has to
  // come first.
  EXPECT_EQ(get.rfind("usage: qlx get PORT SETTING\n", 0), 0u) << get;
  EXPECT_EQ(Ok({"get", "--help"}), get);
  EXPECT_NE(Ok({"help", "custom"}).find("usage: qlx custom set PORT KEY VALUE"), std::string::npos);

  EXPECT_NE(Ok({"version"}).find("library 3.37.0.0\n"), std::string::npos);
  const JsonValue version = Json({"version"});
  EXPECT_EQ(version["library"].text, "3.37.0.0");
  EXPECT_EQ(version["tool"].text, "3.37.0.0");

  const JsonValue settings = Json({"settings"});
  ASSERT_EQ(settings["settings"].items.size(), 27u);
  // 21 is a position counted from 0 here, not the number of the setting.
  EXPECT_EQ(settings["settings"][21]["name"].text, "NICMACAddress");
  EXPECT_EQ(settings["settings"][21]["type"].text, "string");
}

// The same commands through a network target: qlxd on a loopback port of its own, with its own
// data folder, and the target ':' reaching it through its local pipe.
TEST_F(ToolTest, WorksThroughTheService) {
#ifndef _WIN32
  // The service's pipe, and the client's, in a folder of the test's own.
  TempFolder pipeFolder;
  // Set before the service starts and before the tool first runs, because a child process takes
  // the environment as it is when it starts. The folder is declared ahead of the service object
  // and so is removed after it.
  setenv("QLX_PIPE_DIR", pipeFolder.Path().c_str(), 1);
#endif
  QlxdProcess::Options options;
  // The service listens under the base name because a target of ':' carries no name of its own by
  // which the tool could find another pipe.
  options.pipeName = platform::PipeNameFor(platform::kPipeBaseName);
  QlxdProcess qlxd(options);
  // Goes into the service's folder and not into dataDir_, so the defaults seen through the target
  // below can only come from the service.
  WriteBytes(qlxd.Data().File("qlx.portcapability"), kCapabilities);
  std::string error;
  const bool started = qlxd.Start(&error);
  // Only a service program that cannot be found skips the test; one that is there but does not
  // start is a failure.
  if (!started && QlxdProcess::ProgramPath().empty()) GTEST_SKIP() << error;
  ASSERT_TRUE(started) << error;
  const std::string target = U8(qlxd.TcpTarget());

  EXPECT_EQ(Ok({"--target", target, "ports"}), "");
  // One port for each add: asking for the name's size first would add one more.
  EXPECT_EQ(Ok({"--target", target, "add"}), "LMVPRT001\n");
  EXPECT_EQ(Json({"--target", target, "add"})["port"].text, "LMVPRT002");
  EXPECT_EQ(Ok({"--target", target, "ports"}), "LMVPRT001\nLMVPRT002\n");
  Ok({"--target", target, "set", "LMVPRT001", "BaudRate", "19200"});
  Ok({"--target", target, "set", "LMVPRT001", "ModelName", "Café-ポート"});
  EXPECT_EQ(Ok({"--target", target, "get", "LMVPRT001", "ModelName"}), "Café-ポート\n");
  const std::string table = Ok({"--target", target, "show", "LMVPRT001"});
  EXPECT_NE(RowOf(table, "BaudRate").find("19200"), std::string::npos) << table;
  EXPECT_NE(RowOf(table, "PortType").find("(default 3)"), std::string::npos) << table;
  Ok({"--target", target, "custom", "set", "LMVPRT001", "Key", "0102", "--binary"});
  EXPECT_EQ(Ok({"--target", target, "custom", "get", "LMVPRT001", "Key", "--binary"}), "0102\n");
  EXPECT_NE(Ok({"--target", target, "caps", "BaudRate"}).find("Default  9600\n"), std::string::npos);
  Ok({"--target", target, "del", "LMVPRT002"});
  EXPECT_EQ(Refused({"--target", target, "get", "LMVPRT002", "BaudRate"}),
            "qlx: port LMVPRT002 does not exist (QLX_ERR_PORT_NOT_FOUND, 0x2000000B)\n");

  EXPECT_EQ(Ok({"--target", ":", "ports"}), "LMVPRT001\n");
  // The tool's own data folder is another one.
  EXPECT_EQ(Ok({"ports"}), "");

  // The target was good until now, so the refusal that follows comes from the stopped service and
  // not from a badly written address.
  ASSERT_TRUE(qlxd.Kill());
  EXPECT_EQ(Refused({"--target", target, "ports"}),
            "qlx: the service at " + target + " could not be reached (QLX_ERR_CONNECT_FAILED, 0x8000000A)\n");
#ifndef _WIN32
  unsetenv("QLX_PIPE_DIR");
#endif
}

}  // namespace
}  // namespace qlx::test
