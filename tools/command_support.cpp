#include "command_support.h"

#include <algorithm>
#include <cstdio>

#include "core/result_codes.h"
#include "core/text.h"
#include "operands.h"

namespace qlx::tool {

namespace {

// A target that starts with ':' names this machine's service, so it is worded like an empty one
// instead of being printed as an address.
std::string ServiceName(const Invocation& invocation) {
  if (invocation.target.empty() || invocation.target[0] == ':') return "the local service";
  return "the service at " + invocation.target;
}

// The sentence for the codes that mean one thing whatever the command.
std::string CommonSentence(const Invocation& invocation, uint32_t code) {
  switch (code) {
    case QLX_ERR_NO_FREE_PORT_NAME:
      return "no free port name is left (LMVPRT001 to LMVPRT999 are all in use)";
    case QLX_ERR_FILE_BUSY:
      return "the property file is in use by another process; try again";
    case QLX_ERR_FILE_ACCESS_DENIED:
      return "access to the property file was denied";
    case QLX_ERR_CONNECT_FAILED:
      return ServiceName(invocation) + " could not be reached";
    case QLX_ERR_SEND_FAILED:
      return "the request could not be sent to " + ServiceName(invocation);
    case QLX_ERR_NOT_CONNECTED:
      return "there is no connection to " + ServiceName(invocation);
    case QLX_ERR_TIMEOUT:
      return ServiceName(invocation) + " did not answer in time";
    default:
      // Empty tells Sentence to build the generic wording instead.
      return "";
  }
}

const char kInstallHint[] =
    " ('qlx where' shows where it belongs; 'qlxd install' installs the default one)";

// The sentence for the codes whose meaning depends on what was asked.
std::string TopicSentence(uint32_t code, const Topic& topic) {
  // Built before the switch because several cases share it. It reads badly when topic.setting is
  // empty, which is why the read cases test that field first.
  const std::string setting = "setting " + topic.setting + (topic.port.empty() ? "" : " of port " + topic.port);
  switch (code) {
    case QLX_ERR_PORT_NOT_FOUND:
      if (!topic.port.empty()) return "port " + topic.port + " does not exist";
      break;
    case QLX_ERR_UNKNOWN_PROPERTY:
      // Tested before the setting, because a capability topic names a setting too and would
      // otherwise get the sentence about ports.
      if (topic.act == Topic::kCapability) return "the capability file holds nothing for setting " + topic.setting;
      if (!topic.setting.empty()) return "setting " + topic.setting + " cannot be used this way on a port";
      break;
    case QLX_ERR_VALUE_UNAVAILABLE:
      if (topic.act == Topic::kWrite) return setting + " could not be written";
      if (topic.act == Topic::kDerive) return "no capability value is known for the type of port " + topic.port;
      if (!topic.setting.empty()) return setting + " is not set and has no default";
      break;
    case QLX_ERR_CUSTOM_VALUE_NOT_FOUND:
      return "port " + topic.port + " has no " + topic.kind + " custom value " + topic.key;
    case QLX_ERR_INVALID_ARGUMENT:
      // The library refuses a binary value that it could not hand back whole.
      if (topic.act == Topic::kWrite && topic.kind == "binary") {
        return "the value is refused: it would not read back whole (a binary value holds at most 4092 bytes)";
      }
      break;
    case QLX_ERR_FILE_NOT_FOUND:
      // Only the read of a setting falls back on a default, so only there does a missing file mean
      // a missing default. A write that gets this code falls through to the generic sentence.
      if (topic.act == Topic::kRead && !topic.setting.empty()) {
        return setting + " is not set, and there is no capability file to give its default" + kInstallHint;
      }
      if (topic.act == Topic::kCapability) return std::string("the capability file does not exist") + kInstallHint;
      break;
    default:
      break;
  }
  return "";
}

// "reading setting BaudRate of port LMVPRT001": what failed, when no better sentence is known.
std::string Action(const Topic& topic) {
  const std::string setting = "setting " + topic.setting + (topic.port.empty() ? "" : " of port " + topic.port);
  const std::string custom = "custom value " + topic.key + " of port " + topic.port;
  // A non-empty key means a custom value, otherwise the topic is about a setting. Deletes are
  // tested from the narrowest to the widest, key, setting, port, since the narrower topics can
  // carry the port name as well.
  switch (topic.act) {
    case Topic::kRead:
      return "reading " + (topic.key.empty() ? setting : custom);
    case Topic::kWrite:
      return "writing " + (topic.key.empty() ? setting : custom);
    case Topic::kDelete:
      if (!topic.key.empty()) return "deleting " + custom;
      if (!topic.setting.empty()) return "removing " + setting;
      return "deleting port " + topic.port;
    case Topic::kList:
      return topic.port.empty() ? "listing the ports" : "listing the custom values of port " + topic.port;
    case Topic::kAdd:
      return "adding a port";
    case Topic::kDerive:
      return "deriving the capability value of port " + topic.port;
    case Topic::kCapability:
      break;
  }
  return "reading the capabilities of setting " + topic.setting;
}

// Example: "é" is the bytes C3 A9; C3 masked with C0 gives C0 and counts, A9 gives 80 and does
// not, so the result is 1.
size_t Columns(const std::string& utf8) {
  // Characters, not bytes: UTF-8 continuation bytes take no column.
  return static_cast<size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::u16string Utf16Operand(const std::string& text, const char* what, const Invocation& invocation) {
  if (!IsValidUtf8(text)) throw UsageError{std::string(what) + " is not valid UTF-8", invocation.command, ""};
  // The library reads its text up to the first NUL: the rest would be dropped without a word.
  if (text.find('\0') != std::string::npos) {
    throw UsageError{std::string(what) + " holds a NUL character, which the property files cannot keep",
                     invocation.command, ""};
  }
  return Utf8ToUtf16(text);
}

std::u16string PortOperand(const Invocation& invocation, size_t index) {
  // The index must be below the operand count: at() throws std::out_of_range otherwise, which is
  // not a UsageError.
  const std::string& text = invocation.operands.at(index);
  if (text.empty()) throw UsageError{"the port name is empty", invocation.command, ""};
  return Utf16Operand(text, "the port name", invocation);
}

std::u16string KeyOperand(const Invocation& invocation, size_t index) {
  const std::string& text = invocation.operands.at(index);
  if (text.empty()) throw UsageError{"the key is empty", invocation.command, ""};
  return Utf16Operand(text, "the key", invocation);
}

const PropertyEntry& SettingOperand(const Invocation& invocation, size_t index) {
  const std::string& text = invocation.operands.at(index);
  // The caller gets a reference to the catalogue entry itself, not a copy.
  if (const PropertyEntry* entry = FindSetting(text)) return *entry;
  std::string message = "unknown setting '" + text + "'";
  const std::vector<std::string> nearest = SuggestSettings(text);
  if (!nearest.empty()) message += "; did you mean " + JoinAlternatives(nearest) + "?";
  throw UsageError{message, invocation.command, "'qlx settings' lists every setting with its number"};
}

uint32_t NumberOperand(const std::string& text, const char* what, const Invocation& invocation) {
  uint32_t value = 0;
  if (!ParseUnsigned32(text, value)) {
    throw UsageError{std::string(what) + " '" + text + "' is not a number from 0 to 4294967295", invocation.command,
                     ""};
  }
  return value;
}

// These words also go into Topic::kind, which TopicSentence compares with "binary", so changing
// one here changes which sentence is chosen.
std::string KindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kNumber:
      return "number";
    case ValueKind::kBinary:
      return "binary";
    case ValueKind::kString:
      break;
  }
  return "string";
}

std::string Sentence(const Invocation& invocation, uint32_t code, const Topic& topic) {
  // The order matters: the most specific wording wins. A timeout while reading has no topic
  // sentence and gets the common one; a missing file while writing has neither and becomes
  // "writing setting X of port Y failed", followed by the text of ResultText if there is one.
  std::string sentence = TopicSentence(code, topic);
  if (sentence.empty()) sentence = CommonSentence(invocation, code);
  if (sentence.empty()) {
    const char* text = ResultText(code);
    sentence = Action(topic) + " failed" + (text != nullptr ? std::string(": ") + text : std::string());
  }
  return sentence;
}

void Check(const Invocation& invocation, uint32_t code, const Topic& topic) {
  if (code == QLX_OK) return;
  OperationError error{code, Sentence(invocation, code, topic)};
  // Marks failures of calls that were meant to change something, so that the handler of the error
  // can tell them from failed reads.
  error.write = topic.act == Topic::kWrite || topic.act == Topic::kDelete || topic.act == Topic::kAdd;
  // A setting that has no value is not there to be read.
  if (code == QLX_ERR_VALUE_UNAVAILABLE && topic.act == Topic::kRead) error.status = kExitNotFound;
  throw error;
}

// An empty target is passed on as it is, since CClient takes it to mean the local files.
CClient ClientFor(const Invocation& invocation) {
  return CClient(Utf16Operand(invocation.target, "the target", invocation));
}

// The library's deletes succeed for a port that does not exist, and its port delete reads a
// name with a '/' as a path, deleting the port named before the '/'. The tool deletes only
// under a name that is listed exactly as given, and says so when there is none.
void RequirePort(const Invocation& invocation, const CClient& client, const std::u16string& port) {
  std::vector<std::u16string> names;
  Check(invocation, client.EnumPortNames(names), Topic{Topic::kList, "", "", "", ""});
  // The comparison is exact, letter case included: "lmvprt001" does not match a listed
  // "LMVPRT001". The error is thrown directly because the listing itself succeeded and there is no
  // failing code to hand to Check.
  if (std::find(names.begin(), names.end(), port) == names.end()) {
    throw OperationError{QLX_ERR_PORT_NOT_FOUND, "port " + Utf16ToUtf8(port) + " does not exist"};
  }
}

std::string Escaped(const std::string& utf8) {
  std::string out;
  for (char c : utf8) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test below 0x20; as
    // unsigned they are copied unchanged and multi-byte characters stay whole.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      // The longest result is four characters and the terminator, such as \x1b for byte 27, so
      // eight bytes are enough.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(u));
      out += escaped;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Quoted(const std::string& utf8) { return "\"" + Escaped(utf8) + "\""; }

std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length; the list of widths only grows, and new columns start at 0.
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Columns(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      // The first pass made widths[i] at least as large as this cell, so the unsigned subtraction
      // cannot wrap. With a widest cell of 3, "Id" is followed by 3 - 2 + 2 = 3 spaces. The last
      // cell of a row is not padded, which avoids trailing blanks.
      if (i + 1 < row.size()) out.append(widths[i] - Columns(row[i]) + 2, ' ');
    }
    out += "\n";
  }
  return out;
}

std::string Decimal(uint32_t value) { return std::to_string(value); }

CJsonWriter PortJson(const std::string& port) {
  CJsonWriter json;
  json.BeginObject();
  json.Key("port");
  json.String(port);
  return json;
}

}  // namespace qlx::tool
