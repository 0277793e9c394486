// What the commands share: reading their operands, turning result codes into sentences, and
// laying out text. Every helper that reads an operand throws UsageError when it is wrong, and
// Check throws OperationError for a result other than QLX_OK.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "client.h"
#include "commands.h"
#include "config_data.h"
#include "json_writer.h"
#include "core/property_catalogue.h"
#include "operands.h"

namespace qlx::tool {

// Operands. `index` counts from the first operand after the command's name.
std::u16string Utf16Operand(const std::string& text, const char* what, const Invocation& invocation);
std::u16string PortOperand(const Invocation& invocation, size_t index);
std::u16string KeyOperand(const Invocation& invocation, size_t index);
// A setting by name or number; an unknown one names the nearest catalogue names.
const PropertyEntry& SettingOperand(const Invocation& invocation, size_t index);
uint32_t NumberOperand(const std::string& text, const char* what, const Invocation& invocation);
std::string KindName(ValueKind kind);

// What a command was doing when the library answered, for the sentence of a failure.
struct Topic {
  enum Act { kRead, kWrite, kDelete, kList, kAdd, kDerive, kCapability };
  Act act;
  std::string port;
  std::string setting;
  std::string key;
  std::string kind;  // of a custom value: "string", "number" or "binary"
};

void Check(const Invocation& invocation, uint32_t code, const Topic& topic);
// The sentence that Check would throw for a result other than QLX_OK.
std::string Sentence(const Invocation& invocation, uint32_t code, const Topic& topic);
CClient ClientFor(const Invocation& invocation);
// Throws the failure of a missing port unless the port is listed under exactly this name.
void RequirePort(const Invocation& invocation, const CClient& client, const std::u16string& port);

// Text. Escaped() makes a value safe for a table cell: control characters, quotes and
// backslashes become escapes, so that a value from a file can neither break the table nor send
// control sequences to the terminal.
std::string Escaped(const std::string& utf8);
std::string Quoted(const std::string& utf8);
// Columns as wide as their widest cell (in characters), two spaces apart, one row a line.
std::string Table(const std::vector<std::vector<std::string>>& rows);
std::string Decimal(uint32_t value);
// A --json answer about one port: an object whose first member is "port".
CJsonWriter PortJson(const std::string& port);

// The data of the commands as values, read and checked as the commands read them (each throws
// what its command would); `--json` prints these values and the console sends them. A port or
// key comes as operand 0 or 1 of the invocation, as on the command line.
std::vector<std::u16string> ReadPortNames(const Invocation& invocation, const CClient& client);
nlohmann::ordered_json PortNamesValue(const std::vector<std::u16string>& names);  // {"ports": [...]}
std::string AddPort(const Invocation& invocation);  // the new port's name

// One setting of a port as `show` reads it.
struct SettingRow {
  const PropertyEntry* entry = nullptr;
  std::string source = "unset";  // or "stored", "default", "refused"
  bool hasNumber = false;
  uint32_t number = 0;
  bool hasText = false;
  std::string text;
};
struct PortSettings {
  std::vector<SettingRow> rows;  // the catalogue's order
  std::string notes;             // the remark `show` prints, "" or lines that end in "\n"
};
PortSettings ReadPortSettings(const Invocation& invocation);
nlohmann::ordered_json PortSettingsValue(const std::string& port, const std::vector<SettingRow>& rows);

// One custom value as it was read.
struct CustomValue {
  ValueKind kind = ValueKind::kString;
  bool found = false;  // false: no read of any kind gave it
  uint32_t number = 0;
  std::string text;   // UTF-8, for strings
  std::string bytes;  // for binary values
};
struct CustomEntry {
  std::u16string key;
  CustomValue value;
};
std::vector<CustomEntry> ReadCustomValues(const Invocation& invocation);
// {"port": ..., "values": [{"key": ..., "type": ..., "value": ...}, ...]}
nlohmann::ordered_json CustomValuesValue(const std::string& port, const std::vector<CustomEntry>& values);

// The changes kept, newest first: {"changes": [{"number": 1, "time": ..., ...}, ...]}, and the
// table `qlx history` prints.
nlohmann::ordered_json HistoryValue(const std::vector<config::HistoryEntry>& entries);
std::string HistoryTable(const std::vector<config::HistoryEntry>& entries);
// The change that `rollback [N]` names: operand 0, or 1 (the last one) without it.
size_t RollbackNumber(const Invocation& invocation);
// What apply and rollback print and exit with, once the plan has been made (and run).
void ReportApplied(const Invocation& invocation, const Applied& applied, Output& output);

// The commands, for the table in commands.cpp.
void RunPorts(const Invocation& invocation, Output& output);
void RunAdd(const Invocation& invocation, Output& output);
void RunDel(const Invocation& invocation, Output& output);
void RunShow(const Invocation& invocation, Output& output);
void RunGet(const Invocation& invocation, Output& output);
void RunSet(const Invocation& invocation, Output& output);
void RunUnset(const Invocation& invocation, Output& output);
void RunCaps(const Invocation& invocation, Output& output);
void RunCapValue(const Invocation& invocation, Output& output);
void RunCustomList(const Invocation& invocation, Output& output);
void RunCustomGet(const Invocation& invocation, Output& output);
void RunCustomSet(const Invocation& invocation, Output& output);
void RunCustomDel(const Invocation& invocation, Output& output);
void RunExport(const Invocation& invocation, Output& output);
void RunApply(const Invocation& invocation, Output& output);
void RunDiff(const Invocation& invocation, Output& output);
void RunHistory(const Invocation& invocation, Output& output);
void RunRollback(const Invocation& invocation, Output& output);
void RunCheck(const Invocation& invocation, Output& output);
void RunWhere(const Invocation& invocation, Output& output);
void RunUi(const Invocation& invocation, Output& output);
void RunWatch(const Invocation& invocation, Output& output);

}  // namespace qlx::tool
