// Ports, their settings and the capabilities. Each command checks all of its operands before its
// first call into the library, so that a wrong command line touches no file, and builds its
// whole output before anything is printed.
#include "command_support.h"
#include "config_data.h"
#include "core/text.h"
#include "json_writer.h"
#include "operands.h"
#include "value_check.h"

namespace qlx::tool {

namespace {

// The derived capability that `capvalue` asks for.
constexpr uint32_t kCapabilityValueId = 21;
// The largest number that the property files give back unchanged; larger ones read as this.
constexpr uint32_t kLargestReadableNumber = 0x7FFFFFFF;

const char* TypeName(const PropertyEntry& entry) { return IsNumberSetting(entry) ? "number" : "string"; }

// Reads one setting and sorts the library's answers into a source. Codes that merely describe the
// setting become part of the row; the remaining ones go to Check. noCapabilityFile is only ever
// set here, never cleared, so one variable collects the finding over all rows.
SettingRow ReadSettingRow(const Invocation& invocation, const CClient& client, const std::u16string& port,
                          const PropertyEntry& entry, bool& noCapabilityFile) {
  SettingRow row;
  row.entry = &entry;
  const Topic topic{Topic::kRead, invocation.operands[0], SettingName(entry), "", ""};
  if (IsNumberSetting(entry)) {
    uint32_t value = 0;
    const uint32_t rc = client.GetNumber(port, entry.id, value);
    // The row still says "unset" from its initializer.
    if (rc == QLX_ERR_VALUE_UNAVAILABLE) return row;
    // For a number this code is taken as the capability file being absent: the row stays unset and
    // the caller adds one note, instead of the whole listing failing.
    if (rc == QLX_ERR_FILE_NOT_FOUND) {
      noCapabilityFile = true;
      return row;
    }
    if (rc == QLX_ERR_UNKNOWN_PROPERTY) {
      row.source = "refused";
      return row;
    }
    // The lines after this use the value as read, so they count on Check not returning for a
    // failure.
    Check(invocation, rc, topic);
    row.hasNumber = true;
    row.number = value;
    row.source = "stored";
    // The library answers an unset number with its default and does not say which it gave; a
    // stored value equal to the default cannot be told from it and is shown as the default.
    uint32_t fallback = 0;
    const uint32_t dc = client.GetCapabilityDefault(entry.id, fallback);
    if (dc == QLX_OK) {
      // With 9600 stored or unset and a default of 9600 the row says "default"; with 19200 read it
      // stays "stored".
      if (fallback == value) row.source = "default";
    } else if (dc == QLX_ERR_FILE_NOT_FOUND) {
      // The value itself was read, so it stays in the row as "stored"; only the comparison with a
      // default was impossible. An unknown property in the next case means that this setting has
      // no default and is passed over silently.
      noCapabilityFile = true;
    } else if (dc != QLX_ERR_UNKNOWN_PROPERTY) {
      Check(invocation, dc, Topic{Topic::kCapability, "", SettingName(entry), "", ""});
    }
    return row;
  }
  std::u16string text;
  // Strings have no default to compare with, so an answer here is always "stored", even when it is
  // an empty text.
  const uint32_t rc = client.GetString(port, entry.id, text);
  if (rc == QLX_ERR_VALUE_UNAVAILABLE) return row;
  if (rc == QLX_ERR_UNKNOWN_PROPERTY) {
    row.source = "refused";
    return row;
  }
  Check(invocation, rc, topic);
  row.hasText = true;
  row.text = Utf16ToUtf8(text);
  row.source = "stored";
  return row;
}

std::string ShowTable(const std::vector<SettingRow>& rows) {
  std::vector<std::vector<std::string>> table{{"Id", "Setting", "Value"}};
  for (const auto& row : rows) {
    std::string value = "(unset)";
    // Must come before the test of hasNumber, because a default row has its number set as well and
    // would lose the "(default ...)" wording.
    if (row.source == "default") {
      value = "(default " + Decimal(row.number) + ")";
    } else if (row.hasNumber) {
      value = Decimal(row.number);
    } else if (row.hasText) {
      // The quotes keep an empty text, or one that reads "(unset)", apart from the markers in
      // parentheses.
      value = Quoted(row.text);
    } else if (row.source == "refused") {
      value = "(not a port setting)";
    }
    table.push_back({Decimal(row.entry->id), SettingName(*row.entry), value});
  }
  return Table(table);
}

}  // namespace

std::vector<std::u16string> ReadPortNames(const Invocation& invocation, const CClient& client) {
  std::vector<std::u16string> names;
  Check(invocation, client.EnumPortNames(names), Topic{Topic::kList, "", "", "", ""});
  return names;
}

nlohmann::ordered_json PortNamesValue(const std::vector<std::u16string>& names) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& name : names) list.push_back(Utf16ToUtf8(name));
  return {{"ports", list}};
}

std::string AddPort(const Invocation& invocation) {
  const CClient client = ClientFor(invocation);
  std::u16string name;
  const uint32_t rc = client.AddPort(name);
  if (rc == QLX_ERR_BUFFER_TOO_SMALL && !invocation.target.empty()) {
    // The service has added the port already; only its name did not fit.
    throw OperationError{rc, "the service added a port whose name is too long to show; 'qlx ports' lists it"};
  }
  Check(invocation, rc, Topic{Topic::kAdd, "", "", "", ""});
  return Utf16ToUtf8(name);
}

PortSettings ReadPortSettings(const Invocation& invocation) {
  const std::u16string port = PortOperand(invocation, 0);
  const CClient client = ClientFor(invocation);
  PortSettings settings;
  bool noCapabilityFile = false;
  for (const PropertyEntry* entry = PropertyCatalogue; entry->name[0] != u'\0'; ++entry) {
    settings.rows.push_back(ReadSettingRow(invocation, client, port, *entry, noCapabilityFile));
  }
  if (noCapabilityFile) settings.notes = "qlx: note: there is no capability file, so no default is known\n";
  return settings;
}

nlohmann::ordered_json PortSettingsValue(const std::string& port, const std::vector<SettingRow>& rows) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    nlohmann::ordered_json value;  // null when unset or refused
    if (row.hasNumber) value = row.number;
    if (row.hasText) value = row.text;
    list.push_back({{"id", row.entry->id},
                    {"name", SettingName(*row.entry)},
                    {"type", TypeName(*row.entry)},
                    {"source", row.source},
                    {"value", value}});
  }
  return {{"port", port}, {"settings", list}};
}

void RunPorts(const Invocation& invocation, Output& output) {
  const std::vector<std::u16string> names = ReadPortNames(invocation, ClientFor(invocation));
  if (invocation.json) {
    output.out = JsonText(PortNamesValue(names));
    return;
  }
  for (const auto& name : names) output.out += Utf16ToUtf8(name) + "\n";
}

void RunAdd(const Invocation& invocation, Output& output) {
  const std::string name = AddPort(invocation);
  if (invocation.json) {
    output.out = JsonText({{"port", name}});
  } else {
    output.out = name + "\n";
  }
}

void RunDel(const Invocation& invocation, Output&) {
  const std::u16string port = PortOperand(invocation, 0);
  const CClient client = ClientFor(invocation);
  RequirePort(invocation, client, port);
  Check(invocation, client.DelPort(port), Topic{Topic::kDelete, invocation.operands[0], "", "", ""});
}

void RunShow(const Invocation& invocation, Output& output) {
  const PortSettings settings = ReadPortSettings(invocation);
  if (invocation.json) {
    output.out = JsonText(PortSettingsValue(invocation.operands[0], settings.rows));
  } else {
    output.out = ShowTable(settings.rows);
  }
  output.notes = settings.notes;
}

namespace {

// The settings that a port stores; BaudRate.RP, which only the capability file holds, is refused
// with the reason before anything is asked of the library.
const PropertyEntry& PortSettingOperand(const Invocation& invocation, size_t index) {
  const PropertyEntry& entry = SettingOperand(invocation, index);
  const std::string problem = NotAPortSettingProblem(entry);
  if (!problem.empty()) throw UsageError{problem, invocation.command, ""};
  return entry;
}

}  // namespace

void RunGet(const Invocation& invocation, Output& output) {
  const std::u16string port = PortOperand(invocation, 0);
  const PropertyEntry& entry = PortSettingOperand(invocation, 1);
  const CClient client = ClientFor(invocation);
  const Topic topic{Topic::kRead, invocation.operands[0], SettingName(entry), "", ""};
  CJsonWriter json = PortJson(invocation.operands[0]);
  json.Key("setting");
  json.String(SettingName(entry));
  json.Key("id");
  json.Number(entry.id);
  json.Key("type");
  json.String(TypeName(entry));
  json.Key("value");
  if (IsNumberSetting(entry)) {
    uint32_t value = 0;
    Check(invocation, client.GetNumber(port, entry.id, value), topic);
    json.Number(value);
    output.out = Decimal(value) + "\n";
  } else {
    std::u16string value;
    Check(invocation, client.GetString(port, entry.id, value), topic);
    json.String(Utf16ToUtf8(value));
    output.out = Utf16ToUtf8(value) + "\n";
  }
  json.EndObject();
  if (invocation.json) output.out = json.Text();
}

void RunSet(const Invocation& invocation, Output& output) {
  const std::u16string port = PortOperand(invocation, 0);
  const PropertyEntry& entry = PortSettingOperand(invocation, 1);
  const std::string& text = invocation.operands[2];
  const Topic topic{Topic::kWrite, invocation.operands[0], SettingName(entry), "", ""};
  if (IsNumberSetting(entry)) {
    uint32_t value = 0;
    const bool parsed = ParseSettingNumber(entry, text, value);
    const CClient client = ClientFor(invocation);
    if (!parsed) {
      // The message names what the capability file allows; when it cannot be read, what any
      // number setting takes.
      bool capabilityFile = true;
      SettingCapability capability;
      try {
        capability = ReadSettingCapability(invocation, client, entry, capabilityFile);
      } catch (const OperationError&) {
        capabilityFile = false;
      }
      throw UsageError{ValueTextProblem(entry, text, capabilityFile ? &capability : nullptr), invocation.command, ""};
    }
    if (!invocation.force) {
      // The library stores any number; the capability file says which ones the port accepts.
      bool capabilityFile = true;
      const SettingCapability capability = ReadSettingCapability(invocation, client, entry, capabilityFile);
      if (!capabilityFile) {
        output.notes = "qlx: " + NoCapabilityFileProblem(entry) + kStoredAnyway + "\n";
        output.status = kExitNotFound;
        return;
      }
      const std::string problem = NumberValueProblem(entry, value, &capability);
      if (!problem.empty()) {
        output.notes = "qlx: " + problem + kStoredAnyway + "\n";
        output.status = kExitNotAllowed;
        return;
      }
    }
    Check(invocation, client.SetNumber(port, entry.id, value), topic);
    if (value > kLargestReadableNumber) {
      output.notes = "qlx: note: numbers above 2147483647 are stored, but read back as 2147483647\n";
    }
    return;
  }
  const std::u16string value = Utf16Operand(text, "the value", invocation);
  const CClient client = ClientFor(invocation);
  Check(invocation, client.SetString(port, entry.id, value), topic);
}

void RunUnset(const Invocation& invocation, Output&) {
  const std::u16string port = PortOperand(invocation, 0);
  const PropertyEntry& entry = PortSettingOperand(invocation, 1);
  const CClient client = ClientFor(invocation);
  RequirePort(invocation, client, port);
  Check(invocation, client.DelSetting(port, entry.id),
        Topic{Topic::kDelete, invocation.operands[0], SettingName(entry), "", ""});
}

void RunCaps(const Invocation& invocation, Output& output) {
  const PropertyEntry& entry = SettingOperand(invocation, 0);
  const CClient client = ClientFor(invocation);
  const Topic topic{Topic::kCapability, "", SettingName(entry), "", ""};
  // Each part may be missing from the capability file on its own; that is no failure.
  auto present = [&](uint32_t rc) {
    if (rc == QLX_ERR_UNKNOWN_PROPERTY) return false;
    Check(invocation, rc, topic);
    return true;
  };
  std::vector<uint32_t> list;
  const bool hasList = present(client.EnumCapabilityValues(entry.id, list));
  uint32_t minValue = 0;
  uint32_t maxValue = 0;
  const bool hasRange = present(client.GetCapabilityRange(entry.id, minValue, maxValue));
  uint32_t fallback = 0;
  const bool hasDefault = present(client.GetCapabilityDefault(entry.id, fallback));

  if (invocation.json) {
    CJsonWriter json;
    json.BeginObject();
    json.Key("setting");
    json.String(SettingName(entry));
    json.Key("id");
    json.Number(entry.id);
    json.Key("port_setting");
    json.Bool(!IsCapabilityRow(entry));
    json.Key("list");
    if (hasList) {
      json.BeginArray();
      for (uint32_t value : list) json.Number(value);
      json.EndArray();
    } else {
      json.Null();
    }
    json.Key("min");
    hasRange ? json.Number(minValue) : json.Null();
    json.Key("max");
    hasRange ? json.Number(maxValue) : json.Null();
    json.Key("default");
    hasDefault ? json.Number(fallback) : json.Null();
    json.EndObject();
    output.out = json.Text();
    return;
  }
  std::string allowed = hasList ? "" : "(none)";
  for (uint32_t value : list) allowed += (allowed.empty() ? "" : " ") + Decimal(value);
  if (hasList && list.empty()) allowed = "(empty list)";
  output.out = Table({
      {"Setting", SettingName(entry) + " (" + Decimal(entry.id) + ", " + TypeName(entry) +
                      (IsCapabilityRow(entry) ? "; a capability row, not a port setting" : "") + ")"},
      {"Allowed", allowed},
      {"Range", hasRange ? Decimal(minValue) + " to " + Decimal(maxValue) : "(none)"},
      {"Default", hasDefault ? Decimal(fallback) : "(none)"},
  });
}

void RunCapValue(const Invocation& invocation, Output& output) {
  const std::u16string port = PortOperand(invocation, 0);
  const uint32_t selector =
      invocation.operands.size() > 1 ? NumberOperand(invocation.operands[1], "the selector", invocation) : 0;
  const CClient client = ClientFor(invocation);
  uint32_t value = 0;
  Check(invocation, client.GetCapabilityValue(port, kCapabilityValueId, selector, value),
        Topic{Topic::kDerive, invocation.operands[0], "", "", ""});
  if (invocation.json) {
    CJsonWriter json = PortJson(invocation.operands[0]);
    json.Key("capability");
    json.Number(kCapabilityValueId);
    json.Key("selector");
    json.Number(selector);
    json.Key("value");
    json.Number(value);
    json.EndObject();
    output.out = json.Text();
  } else {
    output.out = Decimal(value) + "\n";
  }
}

}  // namespace qlx::tool
