// A small writer of JSON text for the tool's --json output, indented by two spaces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qlx::tool {

// Builds one JSON document. Calls must nest properly (every Begin has its End, a Key precedes
// each value inside an object); the writer does not check it. Strings are UTF-8 and are escaped
// as JSON requires: quotes, backslashes and every control character.
class CJsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);
  void String(std::string_view utf8);
  void Number(uint64_t value);
  void Null();
  void Bool(bool value);
  // A whole value, members in their order: strings, booleans, null, numbers from 0 up, and
  // arrays and objects of them.
  void Value(const nlohmann::ordered_json& value);

  // The document so far, followed by a line end once the outermost value is complete.
  const std::string& Text() const { return text_; }

 private:
  struct Level {
    bool object;
    size_t members;
  };
  void BeforeValue();
  void AfterValue();
  void End(char close);
  void NewLine();

  std::string text_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
};

// The document of one whole value, as CJsonWriter::Value writes it (with its line end).
std::string JsonText(const nlohmann::ordered_json& value);

// The JSON string literal of a UTF-8 text, quotes included.
std::string JsonQuote(std::string_view utf8);

}  // namespace qlx::tool
