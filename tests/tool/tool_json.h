// The tool's --json output as the tests look at it: read by nlohmann-json directly (never by
// anything of the tool's, so that a fault its writer and reader shared would not pass unseen),
// a member written twice refused, with members by name and numbers as numbers.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qlx::test {

struct JsonValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;  // UTF-8
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  // The member of an object; throws when there is none.
  const JsonValue& operator[](const std::string& name) const;
  const JsonValue& operator[](size_t index) const { return items.at(index); }
  bool Has(const std::string& name) const { return members.count(name) != 0; }
};

// Parses one whole document; throws std::runtime_error naming the line and column of the first
// fault.
JsonValue ParseJson(const std::string& text);

}  // namespace qlx::test
