/*
 * Turns the node tree of the tool's JSON parser into JsonValue, copying it from the root down, and
 * rethrows its syntax errors as std::runtime_error with the line and column in the message.
 */
#include "tool_json.h"

#include <cstdlib>
#include <stdexcept>

#include "json_reader.h"

namespace qlx::test {

namespace {

// From casts a kind by its number, which is right only while both enums agree.
static_assert(static_cast<int>(JsonValue::kObject) == static_cast<int>(tool::JsonNode::kObject) &&
                  static_cast<int>(JsonValue::kString) == static_cast<int>(tool::JsonNode::kString),
              "the kinds are listed in the same order");

JsonValue From(const tool::JsonNode& node) {
  JsonValue value;
  value.kind = static_cast<JsonValue::Kind>(node.kind);
  value.boolean = node.boolean;
  value.text = node.text;
  // A number node brings its digits as text: text keeps them as written and number gets the
  // converted value.
  if (node.kind == tool::JsonNode::kNumber) value.number = std::strtod(node.text.c_str(), nullptr);
  for (const tool::JsonNode& item : node.items) value.items.push_back(From(item));
  for (const auto& member : node.members) value.members.emplace(member.first, From(member.second));
  return value;
}

}  // namespace

const JsonValue& JsonValue::operator[](const std::string& name) const {
  const auto it = members.find(name);
  if (it == members.end()) throw std::runtime_error("JSON: no member \"" + name + "\"");
  return it->second;
}

JsonValue ParseJson(const std::string& text) {
  try {
    return From(tool::ParseJsonDocument(text));
  } catch (const tool::JsonSyntaxError& e) {
    throw std::runtime_error("JSON: " + std::string(e.what()) + " at line " + std::to_string(e.line) + ", column " +
                             std::to_string(e.column));
  }
}

}  // namespace qlx::test
