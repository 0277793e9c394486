#include "json_writer.h"

#include <cstdio>

namespace qlx::tool {

std::string JsonQuote(std::string_view utf8) {
  std::string out = "\"";
  for (char c : utf8) {
    // Where char is signed, a UTF-8 byte above 0x7F would be negative and compare below 0x20.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(u));
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

void CJsonWriter::NewLine() {
  text_.push_back('\n');
  text_.append(levels_.size() * 2, ' ');
}

void CJsonWriter::BeforeValue() {
  // Key has already counted this member and written its comma.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  if (levels_.back().members++ > 0) text_.push_back(',');
  NewLine();
}

void CJsonWriter::AfterValue() {
  if (levels_.empty()) text_.push_back('\n');
}

void CJsonWriter::End(char close) {
  // Read before the pop; the closing bracket is indented for the parent level, and an empty
  // container closes at once as {} or [].
  const bool hadMembers = levels_.back().members > 0;
  levels_.pop_back();
  if (hadMembers) NewLine();
  text_.push_back(close);
  AfterValue();
}

void CJsonWriter::BeginObject() {
  BeforeValue();
  text_.push_back('{');
  levels_.push_back({true, 0});
}

void CJsonWriter::EndObject() { End('}'); }

void CJsonWriter::BeginArray() {
  BeforeValue();
  text_.push_back('[');
  levels_.push_back({false, 0});
}

void CJsonWriter::EndArray() { End(']'); }

void CJsonWriter::Key(std::string_view name) {
  // Needs an open level: back() of an empty stack is undefined.
  if (levels_.back().members++ > 0) text_.push_back(',');
  NewLine();
  text_ += JsonQuote(name);
  text_ += ": ";
  afterKey_ = true;
}

void CJsonWriter::String(std::string_view utf8) {
  BeforeValue();
  text_ += JsonQuote(utf8);
  AfterValue();
}

void CJsonWriter::Number(uint64_t value) {
  BeforeValue();
  text_ += std::to_string(value);
  AfterValue();
}

void CJsonWriter::Null() {
  BeforeValue();
  text_ += "null";
  AfterValue();
}

void CJsonWriter::Bool(bool value) {
  BeforeValue();
  text_ += value ? "true" : "false";
  AfterValue();
}

void CJsonWriter::Value(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object:
      BeginObject();
      for (const auto& [key, member] : value.items()) {
        Key(key);
        Value(member);
      }
      EndObject();
      break;
    case nlohmann::ordered_json::value_t::array:
      BeginArray();
      for (const auto& item : value) Value(item);
      EndArray();
      break;
    case nlohmann::ordered_json::value_t::string:
      String(value.get_ref<const std::string&>());
      break;
    case nlohmann::ordered_json::value_t::boolean:
      Bool(value.get<bool>());
      break;
    case nlohmann::ordered_json::value_t::number_unsigned:
    case nlohmann::ordered_json::value_t::number_integer:
      // The tool's data holds no negative number.
      Number(value.get<uint64_t>());
      break;
    default:
      Null();
      break;
  }
}

std::string JsonText(const nlohmann::ordered_json& value) {
  CJsonWriter json;
  json.Value(value);
  return json.Text();
}

}  // namespace qlx::tool
