/*
 * Turns JSON text into a tree of JsonValue nodes, using nlohmann-json for the parsing. ParseJson
 * hands the parser a callback that refuses a repeated member name while the text is being read,
 * before the finished tree could hide it. From then copies the tree node by node, and lookups by
 * name on the result throw when nothing is found. Failures reach the caller as std::runtime_error.
 */
#include "tool_json.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace qlx::test {

namespace {

JsonValue From(const nlohmann::json& node) {
  JsonValue value;
  switch (node.type()) {
    case nlohmann::json::value_t::null:
      value.kind = JsonValue::kNull;
      break;
    case nlohmann::json::value_t::boolean:
      value.kind = JsonValue::kBool;
      value.boolean = node.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      value.kind = JsonValue::kNumber;
      value.number = node.get<double>();
      // The written form is kept beside the double, which cannot hold every integer above 2^53
      // exactly.
      value.text = node.dump();
      break;
    case nlohmann::json::value_t::string:
      value.kind = JsonValue::kString;
      value.text = node.get<std::string>();
      break;
    case nlohmann::json::value_t::array:
      value.kind = JsonValue::kArray;
      for (const auto& item : node) value.items.push_back(From(item));
      break;
    case nlohmann::json::value_t::object:
      value.kind = JsonValue::kObject;
      for (const auto& [name, member] : node.items()) value.members.emplace(name, From(member));
      break;
    default:
      throw std::runtime_error("JSON: a value of a kind the tool never writes");
  }
  return value;
}

// Refuses a member named twice in one object, which a map would hide.
bool NoDuplicates(int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed,
                  std::vector<std::vector<std::string>>& keys) {
  (void)depth;
  switch (event) {
    case nlohmann::json::parse_event_t::object_start:
      // Each open object has its own list of names, so {"a":{"a":1}} passes while {"a":1,"a":2} is
      // refused.
      keys.emplace_back();
      break;
    case nlohmann::json::parse_event_t::object_end:
      keys.pop_back();
      break;
    case nlohmann::json::parse_event_t::key: {
      const std::string name = parsed.get<std::string>();
      for (const auto& seen : keys.back()) {
        if (seen == name) throw std::runtime_error("JSON: member \"" + name + "\" is written twice");
      }
      keys.back().push_back(name);
      break;
    }
    default:
      break;
  }
  return true;
}

}  // namespace

const JsonValue& JsonValue::operator[](const std::string& name) const {
  const auto it = members.find(name);
  if (it == members.end()) throw std::runtime_error("JSON: no member \"" + name + "\"");
  return it->second;
}

JsonValue ParseJson(const std::string& text) {
  std::vector<std::vector<std::string>> keys;
  try {
    return From(nlohmann::json::parse(text, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
      // The callback's own std::runtime_error is no nlohmann exception, so it passes the catch
      // below unchanged.
      return NoDuplicates(depth, event, parsed, keys);
    }));
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("JSON: ") + e.what());
  }
}

}  // namespace qlx::test
