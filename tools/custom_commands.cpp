// The custom values of a port: list, get, set and delete, as strings, numbers or binary data.
#include "command_support.h"
#include "core/text.h"
#include "json_writer.h"
#include "operands.h"

namespace qlx::tool {

namespace {

// The largest number that the property files give back unchanged; larger ones read as this.
constexpr uint32_t kLargestReadableNumber = 0x7FFFFFFF;

nlohmann::ordered_json ValueMembers(const CustomValue& value) {
  nlohmann::ordered_json members = {{"type", nullptr}, {"value", nullptr}};
  if (!value.found) return members;
  members["type"] = KindName(value.kind);
  if (value.kind == ValueKind::kNumber) {
    members["value"] = value.number;
  } else if (value.kind == ValueKind::kBinary) {
    members["value"] = FormatHexBytes(value.bytes);
  } else {
    members["value"] = value.text;
  }
  return members;
}

// Reads a custom value as the given kind; false when the port has no value of that kind there.
bool ReadCustom(const Invocation& invocation, const CClient& client, const std::u16string& port,
                const std::u16string& key, ValueKind kind, CustomValue& value) {
  uint32_t rc = QLX_OK;
  value.kind = kind;
  switch (kind) {
    case ValueKind::kNumber:
      rc = client.GetCustomNumber(port, key, value.number);
      break;
    case ValueKind::kBinary:
      rc = client.GetCustomBinary(port, key, value.bytes);
      break;
    case ValueKind::kString: {
      std::u16string text;
      rc = client.GetCustomString(port, key, text);
      value.text = Utf16ToUtf8(text);
      break;
    }
  }
  if (rc == QLX_ERR_CUSTOM_VALUE_NOT_FOUND) return false;
  Check(invocation, rc, Topic{Topic::kRead, Utf16ToUtf8(port), "", Utf16ToUtf8(key), KindName(kind)});
  value.found = true;
  return true;
}

std::string BinaryOperand(const Invocation& invocation, const std::string& text) {
  std::string bytes;
  if (!text.empty() && text[0] == '@') {
    std::string why;
    if (!ReadFileBytes(text.substr(1), bytes, why)) {
      throw UsageError{"cannot read '" + text.substr(1) + "': " + why, invocation.command, ""};
    }
  } else if (!ParseHexBytes(text, bytes)) {
    throw UsageError{"'" + text + "' is not a binary value: give pairs of hexadecimal digits, or @FILE",
                     invocation.command, ""};
  }
  if (bytes.empty()) throw UsageError{"a binary value holds at least one byte", invocation.command, ""};
  if (bytes.size() > 0xFFFFFFFFu) throw UsageError{"the binary value is too large", invocation.command, ""};
  return bytes;
}

}  // namespace

std::vector<CustomEntry> ReadCustomValues(const Invocation& invocation) {
  const std::u16string port = PortOperand(invocation, 0);
  const CClient client = ClientFor(invocation);
  std::vector<std::u16string> keys;
  Check(invocation, client.EnumCustomKeys(port, keys), Topic{Topic::kList, invocation.operands[0], "", "", ""});

  // The library lists the keys without their kinds, and a read succeeds only for the kind that
  // was stored. Strings come last: the string read takes every key that begins with
  // "PortConnector." for "PortConnector", and so could answer with another value.
  std::vector<CustomEntry> values;
  for (const auto& key : keys) {
    CustomValue value;
    for (ValueKind kind : {ValueKind::kNumber, ValueKind::kBinary, ValueKind::kString}) {
      if (ReadCustom(invocation, client, port, key, kind, value)) break;
    }
    values.push_back({key, value});
  }
  return values;
}

nlohmann::ordered_json CustomValuesValue(const std::string& port, const std::vector<CustomEntry>& values) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [key, value] : values) {
    nlohmann::ordered_json item = {{"key", Utf16ToUtf8(key)}};
    item.update(ValueMembers(value));
    list.push_back(item);
  }
  return {{"port", port}, {"values", list}};
}

void RunCustomList(const Invocation& invocation, Output& output) {
  const std::vector<CustomEntry> values = ReadCustomValues(invocation);
  if (invocation.json) {
    output.out = JsonText(CustomValuesValue(invocation.operands[0], values));
    return;
  }
  if (values.empty()) return;
  std::vector<std::vector<std::string>> table{{"Key", "Type", "Value"}};
  for (const auto& [key, value] : values) {
    std::string shown = "(unreadable)";
    if (value.found && value.kind == ValueKind::kNumber) shown = Decimal(value.number);
    if (value.found && value.kind == ValueKind::kBinary) shown = FormatHexBytes(value.bytes);
    if (value.found && value.kind == ValueKind::kString) shown = Quoted(value.text);
    table.push_back({Escaped(Utf16ToUtf8(key)), value.found ? KindName(value.kind) : "?", shown});
  }
  output.out = Table(table);
}

void RunCustomGet(const Invocation& invocation, Output& output) {
  const std::u16string port = PortOperand(invocation, 0);
  const std::u16string key = KeyOperand(invocation, 1);
  const CClient client = ClientFor(invocation);
  CustomValue value;
  if (!ReadCustom(invocation, client, port, key, invocation.kind, value)) {
    Check(invocation, QLX_ERR_CUSTOM_VALUE_NOT_FOUND,
          Topic{Topic::kRead, invocation.operands[0], "", invocation.operands[1], KindName(invocation.kind)});
  }
  if (invocation.json) {
    nlohmann::ordered_json shown = {{"port", invocation.operands[0]}, {"key", invocation.operands[1]}};
    shown.update(ValueMembers(value));
    output.out = JsonText(shown);
    return;
  }
  switch (value.kind) {
    case ValueKind::kNumber:
      output.out = Decimal(value.number) + "\n";
      break;
    case ValueKind::kBinary:
      output.out = FormatHexBytes(value.bytes) + "\n";
      break;
    case ValueKind::kString:
      output.out = value.text + "\n";
      break;
  }
}

// A store refused with QLX_ERR_FAILED: the library does not overwrite a value of another type.
// Throws the failure with the type found there, or returns when the key holds none.
void ExplainRefusedStore(const Invocation& invocation, const CClient& client, const std::u16string& port,
                         const std::u16string& key, uint32_t rc) {
  if (rc != QLX_ERR_FAILED) return;
  for (ValueKind kind : {ValueKind::kNumber, ValueKind::kBinary, ValueKind::kString}) {
    if (kind == invocation.kind) continue;
    CustomValue existing;
    bool found = false;
    try {
      found = ReadCustom(invocation, client, port, key, kind, existing);
    } catch (const OperationError&) {
      found = false;
    }
    if (found) {
      throw OperationError{rc, "custom value " + invocation.operands[1] + " of port " + invocation.operands[0] +
                                   " holds a " + KindName(kind) + ", not a " + KindName(invocation.kind) +
                                   "; store it with --" + KindName(kind) + ", or delete it first ('qlx custom del " +
                                   invocation.operands[0] + " " + invocation.operands[1] + "')"};
    }
  }
}

void RunCustomSet(const Invocation& invocation, Output& output) {
  const std::u16string port = PortOperand(invocation, 0);
  const std::u16string key = KeyOperand(invocation, 1);
  // The library reads a '/' in a key as a path into the port and stores the value one level
  // down, where listing the port's custom values never shows it.
  if (key.find(u'/') != std::u16string::npos) {
    throw UsageError{"a key may not hold '/'", invocation.command, ""};
  }
  const std::string& text = invocation.operands[2];
  const Topic topic{Topic::kWrite, invocation.operands[0], "", invocation.operands[1], KindName(invocation.kind)};
  switch (invocation.kind) {
    case ValueKind::kNumber: {
      const uint32_t value = NumberOperand(text, "the value", invocation);
      const CClient client = ClientFor(invocation);
      const uint32_t rc = client.SetCustomNumber(port, key, value);
      ExplainRefusedStore(invocation, client, port, key, rc);
      Check(invocation, rc, topic);
      if (value > kLargestReadableNumber) {
        output.notes = "qlx: note: numbers above 2147483647 are stored, but read back as 2147483647\n";
      }
      break;
    }
    case ValueKind::kBinary: {
      const std::string bytes = BinaryOperand(invocation, text);
      const CClient client = ClientFor(invocation);
      const uint32_t rc = client.SetCustomBinary(port, key, bytes);
      ExplainRefusedStore(invocation, client, port, key, rc);
      Check(invocation, rc, topic);
      break;
    }
    case ValueKind::kString: {
      const std::u16string value = Utf16Operand(text, "the value", invocation);
      const CClient client = ClientFor(invocation);
      const uint32_t rc = client.SetCustomString(port, key, value);
      ExplainRefusedStore(invocation, client, port, key, rc);
      Check(invocation, rc, topic);
      if (key.compare(0, 14, u"PortConnector.") == 0) {
        output.notes =
            "qlx: note: string values under keys that begin with 'PortConnector.' are stored as 'PortConnector'\n";
      }
      break;
    }
  }
}

void RunCustomDel(const Invocation& invocation, Output&) {
  const std::u16string port = PortOperand(invocation, 0);
  const std::u16string key = KeyOperand(invocation, 1);
  const CClient client = ClientFor(invocation);
  RequirePort(invocation, client, port);
  Check(invocation, client.DelCustom(port, key),
        Topic{Topic::kDelete, invocation.operands[0], "", invocation.operands[1], ""});
}

}  // namespace qlx::tool
