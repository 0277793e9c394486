#include "json_reader.h"

#include <set>

#include "core/text.h"

namespace qlx::tool {

namespace {

// Deep enough for any configuration document; deeper nesting is refused, not followed.
constexpr size_t kMaxDepth = 64;

class CJsonParser {
 public:
  explicit CJsonParser(const std::string& text) : text_(text) {}

  JsonNode Document() {
    if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0) pos_ = 3;
    // Checked up front because String copies bytes from 0x80 up without looking at them again.
    if (!IsValidUtf8(text_)) Fail("the document is not valid UTF-8", 0);
    SkipSpace();
    JsonNode root = Value(0);
    SkipSpace();
    if (pos_ < text_.size()) Fail("unexpected text after the document", pos_);
    return root;
  }

 private:
  // Turns a byte offset into a line and column. UTF-8 continuation bytes (10xxxxxx) do not advance
  // the column, so a two-byte letter counts once. Since it never returns, callers need no code for
  // the case after a fault.
  [[noreturn]] void Fail(const std::string& message, size_t at) const {
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i < at && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
        ++column;
      }
    }
    throw JsonSyntaxError(message, line, column);
  }

  void SkipSpace() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Values begin in the order they are read, so each count of lines goes on from the last one.
  void Mark(JsonNode& node, size_t at) {
    for (; marked_ < at; ++marked_) {
      if (text_[marked_] == '\n') {
        ++markLine_;
        markLineStart_ = marked_ + 1;
      }
    }
    node.line = markLine_;
    node.column = at - markLineStart_ + 1;
  }

  // Moves the cursor just on a match, so the words can be tried in turn. What follows the word is
  // not examined: in "truex" the x is left for the caller, which refuses it.
  bool Literal(const char* word) {
    const std::string w(word);
    if (text_.compare(pos_, w.size(), w) != 0) return false;
    pos_ += w.size();
    return true;
  }

  JsonNode Value(size_t depth) {
    if (depth > kMaxDepth) Fail("the document is nested too deeply", pos_);
    JsonNode node;
    Mark(node, pos_);
    if (pos_ >= text_.size()) Fail("a value is missing", pos_);
    const char c = text_[pos_];
    if (c == '{') {
      node.kind = JsonNode::kObject;
      ++pos_;
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return node;
      }
      std::set<std::string> names;
      for (;;) {
        SkipSpace();
        if (pos_ >= text_.size() || text_[pos_] != '"') Fail("a member name in double quotes is expected", pos_);
        const size_t nameAt = pos_;
        std::string name = String();
        if (!names.insert(name).second) Fail("member \"" + name + "\" appears twice", nameAt);
        SkipSpace();
        if (pos_ >= text_.size() || text_[pos_] != ':') Fail("':' is expected after a member name", pos_);
        ++pos_;
        SkipSpace();
        node.members.emplace_back(std::move(name), Value(depth + 1));
        SkipSpace();
        if (pos_ < text_.size() && text_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < text_.size() && text_[pos_] == '}') {
          ++pos_;
          return node;
        }
        Fail("',' or '}' is expected", pos_);
      }
    }
    if (c == '[') {
      node.kind = JsonNode::kArray;
      ++pos_;
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return node;
      }
      for (;;) {
        SkipSpace();
        node.items.push_back(Value(depth + 1));
        SkipSpace();
        if (pos_ < text_.size() && text_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < text_.size() && text_[pos_] == ']') {
          ++pos_;
          return node;
        }
        Fail("',' or ']' is expected", pos_);
      }
    }
    if (c == '"') {
      node.kind = JsonNode::kString;
      node.text = String();
      return node;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      node.kind = JsonNode::kNumber;
      node.text = Number();
      return node;
    }
    if (Literal("true")) {
      node.kind = JsonNode::kBool;
      node.boolean = true;
      return node;
    }
    if (Literal("false")) {
      node.kind = JsonNode::kBool;
      return node;
    }
    if (Literal("null")) return node;
    Fail("a value is expected (an object, array, string, number, true, false or null)", pos_);
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Checks the form and returns the characters as written, so no precision is lost. After a
  // leading 0 no further digit is taken: "01" yields "0", and the caller then refuses the 1.
  std::string Number() {
    const size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (pos_ < text_.size() && IsDigit(text_[pos_])) {
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    } else {
      Fail("a number is malformed", start);
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (pos_ >= text_.size() || !IsDigit(text_[pos_])) Fail("a number is malformed", start);
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (pos_ >= text_.size() || !IsDigit(text_[pos_])) Fail("a number is malformed", start);
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }

  // Reads four digits without moving the cursor, which String advances itself. "00e9" gives 233.
  unsigned Hex4(size_t at) {
    if (at + 4 > text_.size()) Fail("a \\u escape needs four hexadecimal digits", at);
    unsigned value = 0;
    for (size_t i = at; i < at + 4; ++i) {
      const char c = text_[i];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        Fail("a \\u escape needs four hexadecimal digits", at);
      }
    }
    return value;
  }

  std::string String() {
    const size_t start = pos_;
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) Fail("a string is not closed", start);
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      // The cast matters where char is signed: without it, bytes from 0x80 up would be negative
      // and be taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20) Fail("a control character must be escaped in a string", pos_);
      if (c != '\\') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      const size_t escapeAt = pos_;
      if (++pos_ >= text_.size()) Fail("a string is not closed", start);
      const char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp = Hex4(pos_);
          pos_ += 4;
          // A high surrogate is half of a character and needs a second escape directly after it.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.compare(pos_, 2, "\\u") != 0) Fail("a surrogate \\u escape is not paired", escapeAt);
            const unsigned low = Hex4(pos_ + 2);
            if (low < 0xDC00 || low > 0xDFFF) Fail("a surrogate \\u escape is not paired", escapeAt);
            pos_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A low surrogate with no high one before it stands for no character and has no valid
            // UTF-8 form.
            Fail("a surrogate \\u escape is not paired", escapeAt);
          }
          AppendUtf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          Fail("unknown escape in a string", escapeAt);
      }
    }
  }

  const std::string& text_;
  size_t pos_ = 0;
  size_t marked_ = 0;  // Mark has counted the lines up to here
  size_t markLine_ = 1;
  size_t markLineStart_ = 0;
};

}  // namespace

// Searches in written order. A node that is not an object has no members and gives nullptr. The
// pointer refers into this node, so it must not be used after the node or its members change.
const JsonNode* JsonNode::Find(const std::string& name) const {
  for (const auto& member : members) {
    if (member.first == name) return &member.second;
  }
  return nullptr;
}

bool JsonNode::AsUnsigned32(uint32_t& value) const {
  // Ten digits are enough for 4294967295, and the length limit also keeps the 64-bit sum below
  // from overflowing.
  if (kind != kNumber || text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // Ten digits can still be too large: 4294967296 is refused here. The caller's value is written
  // on success alone.
  if (v > 0xFFFFFFFFull) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// The article is part of the result, so it can be placed straight into a sentence.
const char* JsonNode::KindName() const {
  switch (kind) {
    case kNull: return "null";
    case kBool: return "a boolean";
    case kNumber: return "a number";
    case kString: return "a string";
    case kArray: return "an array";
    case kObject: return "an object";
  }
  return "a value";
}

JsonNode ParseJsonDocument(const std::string& text) { return CJsonParser(text).Document(); }

}  // namespace qlx::tool
