/*
 * Parses a JSON text in one pass by recursive descent into a tree of JsonValue. ParseJson builds a
 * Reader on the text and calls Document, which reads one value and refuses anything but blanks
 * after it. Value picks the kind from the next character and calls itself for members and items.
 * These steps share one offset, pos_, which moves forward and never passes the end of the text;
 * the first fault throws with that offset in the message.
 */
#include "json_reader.h"

#include <cstdlib>
#include <stdexcept>

namespace qlx::test {

namespace {

class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}

  JsonValue Document() {
    JsonValue value = Value();
    Blank();
    if (pos_ != text_.size()) Fail("text after the document");
    return value;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(pos_));
  }
  void Blank() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t')) {
      ++pos_;
    }
  }
  // Skips blanks even when it then returns false, so a failed Take may still move pos_.
  bool Take(char c) {
    Blank();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void Expect(char c) {
    if (!Take(c)) Fail(std::string("expected '") + c + "'");
  }
  // Unlike Take, skips no blanks and moves pos_ on a match only. Near the end compare sees a
  // shorter piece, so a final "nul" does not match "null".
  bool Word(const char* word) {
    const std::string w(word);
    if (text_.compare(pos_, w.size(), w) != 0) return false;
    pos_ += w.size();
    return true;
  }

  static void AppendUtf8(std::string& out, unsigned code) {
    // The leading byte tells the length and each later byte carries six bits: 0xE9 gives C3 A9,
    // and 0x30DD gives E3 83 9D.
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  unsigned Hex4() {
    if (pos_ + 4 > text_.size()) Fail("short \\u escape");
    const std::string digits = text_.substr(pos_, 4);
    char* end = nullptr;
    const unsigned long code = std::strtoul(digits.c_str(), &end, 16);
    // strtoul stops at the first character it cannot use, so "12G4" leaves end two characters in
    // and is refused.
    if (end != digits.c_str() + 4) Fail("bad \\u escape");
    pos_ += 4;
    return static_cast<unsigned>(code);
  }

  std::string String() {
    Expect('"');
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) Fail("unterminated string");
      const char c = text_[pos_++];
      if (c == '"') return out;
      // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and be
      // taken for a control character.
      if (static_cast<unsigned char>(c) < 0x20) Fail("raw control character in a string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) Fail("unterminated escape");
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          unsigned code = Hex4();
          if (code >= 0xD800 && code < 0xDC00 && Word("\\u")) {
            const unsigned low = Hex4();
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, code);
          break;
        }
        default:
          Fail("unknown escape");
      }
    }
  }

  JsonValue Value() {
    Blank();
    JsonValue value;
    if (pos_ >= text_.size()) Fail("missing value");
    // Looks at the character without taking it, as String expects its own opening quote.
    const char c = text_[pos_];
    if (c == '{') {
      ++pos_;
      value.kind = JsonValue::kObject;
      // The empty object is handled first because the loop asks for a name at once; for the same
      // reason a comma before the closing brace fails.
      if (Take('}')) return value;
      do {
        Blank();
        const std::string name = String();
        Expect(':');
        if (!value.members.emplace(name, Value()).second) Fail("duplicate member " + name);
      } while (Take(','));
      Expect('}');
    } else if (c == '[') {
      ++pos_;
      value.kind = JsonValue::kArray;
      if (Take(']')) return value;
      do {
        value.items.push_back(Value());
      } while (Take(','));
      Expect(']');
    } else if (c == '"') {
      value.kind = JsonValue::kString;
      value.text = String();
    } else if (Word("null")) {
      value.kind = JsonValue::kNull;
    } else if (Word("true")) {
      value.kind = JsonValue::kBool;
      value.boolean = true;
    } else if (Word("false")) {
      value.kind = JsonValue::kBool;
    } else {
      const char* start = text_.c_str() + pos_;
      char* end = nullptr;
      value.number = std::strtod(start, &end);
      if (end == start) Fail("unexpected character");
      value.kind = JsonValue::kNumber;
      // strtod reads as far as the number goes: for "12," it stops at the comma and pos_ moves by
      // 2.
      pos_ += static_cast<size_t>(end - start);
    }
    return value;
  }

  const std::string& text_;
  size_t pos_ = 0;
};

}  // namespace

const JsonValue& JsonValue::operator[](const std::string& name) const {
  const auto it = members.find(name);
  if (it == members.end()) throw std::runtime_error("JSON: no member " + name);
  return it->second;
}

JsonValue ParseJson(const std::string& text) { return Reader(text).Document(); }

}  // namespace qlx::test
