// A strict reader of JSON documents for `qlx apply` and `qlx diff`: one value, members kept in
// the order written, a duplicate member name refused, and every fault reported with the line and
// column where it stands. Numbers keep their text; AsUnsigned32 reads the integers the tool needs.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qlx::tool {

struct JsonNode {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = kNull;
  bool boolean = false;
  std::string text;  // a string's UTF-8, or a number as written
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;
  size_t line = 0;  // where the value begins, from 1
  size_t column = 0;

  // The member of an object, or nullptr.
  const JsonNode* Find(const std::string& name) const;
  // A number written as an integer from 0 to 4294967295 (no fraction, no exponent, no sign).
  bool AsUnsigned32(uint32_t& value) const;
  const char* KindName() const;
};

// A document that is not JSON: `line` and `column` (from 1) point at the fault.
struct JsonSyntaxError : std::runtime_error {
  JsonSyntaxError(const std::string& message, size_t line, size_t column)
      : std::runtime_error(message), line(line), column(column) {}
  size_t line;
  size_t column;
};

// Parses one whole document (white space around it, and a UTF-8 byte-order mark, allowed).
// Throws JsonSyntaxError.
JsonNode ParseJsonDocument(const std::string& text);

}  // namespace qlx::tool
