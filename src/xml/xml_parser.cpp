// The indexer: one pass over the UTF-16 text, no allocation per character, the elements in a
// flat vector. It checks well-formedness as far as the property files need it: tags, names,
// attribute syntax, references, comments, processing instructions, CDATA, a document type
// declaration. A few rules whose breach does no harm here are not enforced, so that a
// hand-edited file with such a slip stays usable: duplicate attributes (lookups take the first),
// "--" inside a comment, where the XML declaration stands, and undeclared entity names (an
// unknown named reference reads back as written).
//
// Most start tags of a property file repeat the layout of one before them with other values; the
// parser recognises such a repeat by comparing whole words of text and scans only the values
// (see "start tags that repeat an earlier layout").
//
// Sections: character classes, the parser, names and attributes for the edits.
#include <cstring>

#include "xml/xml_index.h"

namespace qlx::xml {

namespace {

// ---- character classes -------------------------------------------------------------------

enum : uint8_t { kNameStart = 1, kNameChar = 2 };

struct AsciiClasses {
  uint8_t bits[128] = {};
  constexpr AsciiClasses() {
    for (int c = 'A'; c <= 'Z'; ++c) bits[c] = kNameStart | kNameChar;
    for (int c = 'a'; c <= 'z'; ++c) bits[c] = kNameStart | kNameChar;
    bits[static_cast<int>('_')] = kNameStart | kNameChar;
    bits[static_cast<int>(':')] = kNameStart | kNameChar;
    for (int c = '0'; c <= '9'; ++c) bits[c] = kNameChar;
    bits[static_cast<int>('-')] = kNameChar;
    bits[static_cast<int>('.')] = kNameChar;
  }
};
constexpr AsciiClasses kAscii;

// The name-start ranges of XML 1.0 (fifth edition) in the BMP, surrogates aside.
bool IsWideNameStart(char16_t c) {
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD);
}

bool IsWideNameChar(char16_t c) {
  return IsWideNameStart(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Length of the name character at `i` (2 for a surrogate pair of U+10000..U+EFFFF), 0 for none.
size_t NameUnitLength(std::u16string_view text, size_t i, uint8_t wanted) {
  const char16_t c = text[i];
  if (c < 0x80) return (kAscii.bits[c] & wanted) != 0 ? 1 : 0;
  if (IsHighSurrogate(c)) {
    return c <= 0xDB7F && i + 1 < text.size() && IsLowSurrogate(text[i + 1]) ? 2 : 0;
  }
  if (IsLowSurrogate(c)) return 0;
  return (wanted == kNameStart ? IsWideNameStart(c) : IsWideNameChar(c)) ? 1 : 0;
}

bool IsDecimalDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsHexDigit(char16_t c) {
  return IsDecimalDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Bit c set for the characters below 64 that end a plain run of attribute value or text. The
// terminating NUL is one of them: the parser reads the text up to and including its terminator,
// so that the hot loops need no bounds test of their own (an embedded NUL is told from the
// terminator by its offset).
constexpr uint64_t Bit(char16_t c) { return uint64_t{1} << c; }
constexpr uint64_t kValueStops = Bit(u'\0') | Bit(u'"') | Bit(u'\'') | Bit(u'&') | Bit(u'<');
constexpr uint64_t kTextStops = Bit(u'\0') | Bit(u'&') | Bit(u'<');

template <uint64_t kStops>
inline bool IsPlain(char16_t c) {
  return c >= 64 || (kStops & Bit(c)) == 0;
}

constexpr uint64_t kSpaces = Bit(u' ') | Bit(u'\t') | Bit(u'\r') | Bit(u'\n');
inline bool IsSpace(char16_t c) { return c <= u' ' && (kSpaces & Bit(c)) != 0; }

inline bool IsAsciiNameChar(char16_t c) { return c < 0x80 && (kAscii.bits[c] & kNameChar) != 0; }

// Over plain characters, four at a time; stops at the first stop character (at the latest at
// the terminator, which each step reads only after a plain character before it).
template <uint64_t kStops>
inline size_t SkipPlain(const char16_t* s, size_t i) {
  for (;;) {
    if (!IsPlain<kStops>(s[i])) return i;
    if (!IsPlain<kStops>(s[i + 1])) return i + 1;
    if (!IsPlain<kStops>(s[i + 2])) return i + 2;
    if (!IsPlain<kStops>(s[i + 3])) return i + 3;
    i += 4;
  }
}

// The same units, compared eight or four at a time; the last step overlaps the one before it
// rather than ending unit by unit.
inline bool SameWord(const char16_t* a, const char16_t* b) {
  uint64_t x;
  uint64_t y;
  std::memcpy(&x, a, sizeof(x));
  std::memcpy(&y, b, sizeof(y));
  return x == y;
}

inline bool SameEight(const char16_t* a, const char16_t* b) {
  uint64_t x[2];
  uint64_t y[2];
  std::memcpy(x, a, sizeof(x));
  std::memcpy(y, b, sizeof(y));
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

inline bool SameUnitsWide(const char16_t* a, const char16_t* b, size_t count) {
  if (count >= 8) {
    const size_t last = count - 8;
    for (size_t k = 0; k < last; k += 8) {
      if (!SameEight(a + k, b + k)) return false;
    }
    return SameEight(a + last, b + last);
  }
  if (count >= 4) return SameWord(a, b) && SameWord(a + count - 4, b + count - 4);
  for (; count > 0; --count, ++a, ++b) {
    if (*a != *b) return false;
  }
  return true;
}

// ScanName for the common case, small enough to inline: an ASCII name followed by an ASCII
// character; anything else goes to the full ScanName. `s` is NUL-terminated.
inline size_t ScanNameFast(const char16_t* s, std::u16string_view text, size_t pos) {
  const char16_t first = s[pos];
  if (first < 0x80 && (kAscii.bits[first] & kNameStart) != 0) {
    size_t i = pos + 1;
    for (;; i += 4) {
      if (!IsAsciiNameChar(s[i])) break;
      if (!IsAsciiNameChar(s[i + 1])) {
        i += 1;
        break;
      }
      if (!IsAsciiNameChar(s[i + 2])) {
        i += 2;
        break;
      }
      if (!IsAsciiNameChar(s[i + 3])) {
        i += 3;
        break;
      }
    }
    if (s[i] < 0x80) return i;
  }
  return ScanName(text, pos);
}

// ---- the parser ----------------------------------------------------------------------------

class Parser {
 public:
  // `text` is followed by a NUL in memory (a std::u16string's terminator).
  Parser(const std::u16string& text, ParseMode mode, std::vector<XmlNode>& nodes)
      : text_(text), s_(text.c_str()), n_(text.size()), mode_(mode), nodes_(nodes) {}

  bool Run() {
    nodes_.reserve(ExpectedNodeCount(n_));
    size_t pos = 0;
    while (pos < n_) {
      // The line break between two tags is by far the most common text.
      while (IsSpace(s_[pos])) ++pos;
      if (pos >= n_) break;
      const bool ok = s_[pos] == u'<' ? Markup(pos) : Text(pos);
      if (!ok) return Fail();
    }
    if (!open_.empty()) return Fail();
    return mode_ == ParseMode::kContent || sawElement_;
  }

 private:
  bool Fail() {
    // Only whole elements stay: the outermost open one and everything after it go.
    if (!open_.empty()) nodes_.resize(open_.front());
    return false;
  }

  bool StartsWith(size_t pos, std::u16string_view literal) const {
    return n_ - pos >= literal.size() && std::memcmp(s_ + pos, literal.data(), literal.size() * 2) == 0;
  }

  // Text between markup: anything with well-formed references inside elements; white space
  // only beside the top-level elements of a document.
  bool Text(size_t& pos) {
    if (open_.empty() && mode_ == ParseMode::kDocument) {
      while (pos < n_ && s_[pos] != u'<') {
        if (!IsXmlSpace(s_[pos])) return false;
        ++pos;
      }
      return true;
    }
    for (;;) {
      pos = SkipPlain<kTextStops>(s_, pos);
      const char16_t c = s_[pos];
      if (c == u'<' || pos >= n_) return true;
      if (c == u'\0') {
        ++pos;  // an embedded NUL, not the terminator
      } else if (!SkipReference(pos)) {
        return false;
      }
    }
  }

  // "&name;", "&#digits;" or "&#xhex;"; the value is not checked here (see the decoder).
  bool SkipReference(size_t& pos) const {
    size_t i = pos + 1;
    if (i < n_ && s_[i] == u'#') {
      ++i;
      const bool hex = i < n_ && s_[i] == u'x';
      if (hex) ++i;
      const size_t digits = i;
      while (i < n_ && (hex ? IsHexDigit(s_[i]) : IsDecimalDigit(s_[i]))) ++i;
      if (i == digits) return false;
    } else {
      const size_t nameEnd = ScanNameFast(s_, text_, i);
      if (nameEnd == i) return false;
      i = nameEnd;
    }
    if (i >= n_ || s_[i] != u';') return false;
    pos = i + 1;
    return true;
  }

  bool Markup(size_t& pos) {
    // s_[pos + 1] is at worst the terminator, which no case accepts.
    switch (s_[pos + 1]) {
      case u'/':
        return EndTag(pos);
      case u'?':
        return ProcessingInstruction(pos);
      case u'!':
        return Declaration(pos);
      default:
        return StartTag(pos);
    }
  }

  bool StartTag(size_t& pos) {
    if (RepeatedStartTag(pos)) return true;
    const size_t nameEnd = ScanNameFast(s_, text_, pos + 1);
    if (nameEnd == pos + 1) return false;
    size_t i = nameEnd;
    bool empty = false;
    // Where the values begin (after their quote) and end (at their quote), for the layout.
    uint32_t valueBegin[kLayoutValues] = {};
    uint32_t valueEnd[kLayoutValues] = {};
    size_t values = 0;
    for (;;) {
      const size_t spaceStart = i;
      if (s_[i] == u' ') ++i;  // the usual single space before an attribute
      while (IsSpace(s_[i])) ++i;
      if (i >= n_) return false;
      const char16_t c = s_[i];
      if (c == u'>') {
        ++i;
        break;
      }
      if (c == u'/') {
        if (i + 1 >= n_ || s_[i + 1] != u'>') return false;
        i += 2;
        empty = true;
        break;
      }
      if (i == spaceStart) return false;  // attributes are separated by white space
      size_t begin = 0;
      if (!Attribute(i, begin)) return false;
      if (values < kLayoutValues) {
        valueBegin[values] = static_cast<uint32_t>(begin);
        valueEnd[values] = static_cast<uint32_t>(i - 1);
      }
      ++values;
    }
    if (values <= kLayoutValues) KeepLayout(pos, nameEnd, i, empty, values, valueBegin, valueEnd);
    AddStartTag(pos, nameEnd, i, empty);
    pos = i;
    return true;
  }

  void AddStartTag(size_t pos, size_t nameEnd, size_t tagEnd, bool empty) {
    const auto index = static_cast<uint32_t>(nodes_.size());
    const int32_t parent = open_.empty() ? kDocumentLevel : static_cast<int32_t>(open_.back());
    const auto end = static_cast<uint32_t>(tagEnd);
    nodes_.push_back(
        XmlNode{static_cast<uint32_t>(pos), static_cast<uint32_t>(nameEnd), end, end, end, index + 1, parent});
    if (!empty) open_.push_back(index);
    if (parent == kDocumentLevel) sawElement_ = true;
  }

  // ---- start tags that repeat an earlier layout ----
  // Most start tags of a property file repeat the layout of an earlier one with other values
  // (`<property id="..." valuetype="..." value="..."/>`). The parser keeps the layout of the last
  // few start tags that it checked character by character: the text between their attribute
  // values, as spans of the text. A tag that repeats such a layout unit for unit has names, white
  // space, '=' and quotes that are known to be well-formed, so only its values are scanned. A tag
  // that does not is checked character by character, with the same result.
  static constexpr size_t kLayoutValues = 4;
  static constexpr size_t kLayouts = 4;
  struct Layout {
    uint32_t nameLength = 0;  // 0: no layout
    char16_t first = 0;       // the first unit of the name
    uint32_t values = 0;
    bool empty = false;
    // Piece 0 runs from after the '<' to the quote that opens the first value (or to the end of
    // the tag); piece k from the quote that closes value k - 1 to the quote that opens value k;
    // the last one to the end of the tag.
    uint32_t pieceBegin[kLayoutValues + 1] = {};
    uint32_t pieceLength[kLayoutValues + 1] = {};
  };

  void KeepLayout(size_t pos, size_t nameEnd, size_t tagEnd, bool empty, size_t values, const uint32_t* valueBegin,
                  const uint32_t* valueEnd) {
    // The slot of a layout of the same name, or the next one in turn.
    const size_t nameLength = nameEnd - pos - 1;
    size_t slot = nextLayout_;
    for (size_t k = 0; k < kLayouts; ++k) {
      const Layout& layout = layouts_[k];
      if (layout.nameLength == nameLength && SameUnitsWide(s_ + layout.pieceBegin[0], s_ + pos + 1, nameLength)) {
        slot = k;
        break;
      }
    }
    if (slot == nextLayout_) nextLayout_ = (nextLayout_ + 1) % kLayouts;
    Layout& layout = layouts_[slot];
    layout.nameLength = static_cast<uint32_t>(nameLength);
    layout.first = s_[pos + 1];
    layout.values = static_cast<uint32_t>(values);
    layout.empty = empty;
    uint32_t from = static_cast<uint32_t>(pos + 1);
    for (size_t k = 0; k < values; ++k) {
      layout.pieceBegin[k] = from;
      layout.pieceLength[k] = valueBegin[k] - from;
      from = valueEnd[k];
    }
    layout.pieceBegin[values] = from;
    layout.pieceLength[values] = static_cast<uint32_t>(tagEnd) - from;
  }

  // true, with the element added and `pos` after its tag, when the tag at `pos` repeats a kept
  // layout; false, changing nothing, when it does not (or when a value is malformed: the
  // character-by-character check then reports it).
  bool RepeatedStartTag(size_t& pos) {
    const char16_t first = s_[pos + 1];
    for (const Layout& layout : layouts_) {
      if (layout.first != first || layout.nameLength == 0) continue;
      size_t i = pos + 1;
      if (!SamePiece(i, layout, 0)) continue;
      bool same = true;
      for (uint32_t k = 0; same && k < layout.values; ++k) {
        same = SkipValue(i, s_[i - 1]) && SamePiece(i, layout, k + 1);
      }
      if (!same) continue;
      AddStartTag(pos, pos + 1 + layout.nameLength, i, layout.empty);
      pos = i;
      return true;
    }
    return false;
  }

  bool SamePiece(size_t& i, const Layout& layout, size_t piece) const {
    const size_t length = layout.pieceLength[piece];
    if (n_ - i < length || !SameUnitsWide(s_ + i, s_ + layout.pieceBegin[piece], length)) return false;
    i += length;
    return true;
  }

  // name S? '=' S? quoted value, the value free of '<' and with well-formed references. `valueBegin`
  // gets the position after the opening quote.
  bool Attribute(size_t& i, size_t& valueBegin) const {
    const size_t nameEnd = ScanNameFast(s_, text_, i);
    if (nameEnd == i) return false;
    i = nameEnd;
    // name="value", without white space around the '=', is how attributes are written: that case
    // tests no white space at all.
    if (s_[i] != u'=') {
      while (IsSpace(s_[i])) ++i;
      if (s_[i] != u'=') return false;
    }
    ++i;
    if (s_[i] != u'"' && s_[i] != u'\'') {
      while (IsSpace(s_[i])) ++i;
      if (s_[i] != u'"' && s_[i] != u'\'') return false;
    }
    const char16_t quote = s_[i++];
    valueBegin = i;
    if (!SkipValue(i, quote)) return false;
    ++i;
    return true;
  }

  // Over an attribute value to its closing `quote` (not consumed).
  bool SkipValue(size_t& i, char16_t quote) const {
    for (;;) {
      i = SkipPlain<kValueStops>(s_, i);
      const char16_t c = s_[i];
      if (c == quote) return true;
      if (c == u'<' || i >= n_) return false;
      if (c == u'&') {
        if (!SkipReference(i)) return false;
      } else {
        ++i;  // the other quote character, or an embedded NUL
      }
    }
  }

  bool EndTag(size_t& pos) {
    if (open_.empty()) return false;
    XmlNode& node = nodes_[open_.back()];
    const size_t nameLength = node.nameEnd - node.begin - 1;
    size_t i = pos + 2;
    if (n_ - i < nameLength || !SameUnitsWide(s_ + i, s_ + node.begin + 1, nameLength)) return false;
    i += nameLength;
    while (i < n_ && IsXmlSpace(s_[i])) ++i;
    if (i >= n_ || s_[i] != u'>') return false;
    node.contentEnd = static_cast<uint32_t>(pos);
    node.end = static_cast<uint32_t>(i + 1);
    node.subtreeEnd = static_cast<uint32_t>(nodes_.size());
    open_.pop_back();
    pos = i + 1;
    return true;
  }

  bool ProcessingInstruction(size_t& pos) {
    const size_t target = ScanName(text_, pos + 2);
    if (target == pos + 2) return false;
    const size_t close = text_.find(u"?>", target);
    if (close == std::u16string_view::npos) return false;
    if (close != target && !IsXmlSpace(s_[target])) return false;
    pos = close + 2;
    return true;
  }

  bool Declaration(size_t& pos) {
    if (StartsWith(pos, u"<!--")) return SkipPast(pos, pos + 4, u"-->");
    if (StartsWith(pos, u"<![CDATA[")) {
      if (open_.empty() && mode_ == ParseMode::kDocument) return false;
      return SkipPast(pos, pos + 9, u"]]>");
    }
    if (StartsWith(pos, u"<!DOCTYPE")) {
      if (mode_ != ParseMode::kDocument || !open_.empty() || sawElement_ || sawDoctype_) return false;
      sawDoctype_ = true;
      return DocumentType(pos);
    }
    return false;
  }

  bool SkipPast(size_t& pos, size_t from, std::u16string_view terminator) const {
    const size_t found = text_.find(terminator, from);
    if (found == std::u16string_view::npos) return false;
    pos = found + terminator.size();
    return true;
  }

  // Skipped whole: external identifier, internal subset with its comments and processing
  // instructions. Nothing declared there is used (no entity is ever expanded).
  bool DocumentType(size_t& pos) const {
    size_t i = pos + 9;
    if (i >= n_ || !IsXmlSpace(s_[i])) return false;
    bool inSubset = false;
    while (i < n_) {
      const char16_t c = s_[i];
      if (inSubset && StartsWith(i, u"<!--")) {
        if (!SkipPast(i, i + 4, u"-->")) return false;
      } else if (inSubset && StartsWith(i, u"<?")) {
        if (!SkipPast(i, i + 2, u"?>")) return false;
      } else if (c == u'"' || c == u'\'') {
        const size_t close = text_.find(c, i + 1);
        if (close == std::u16string_view::npos) return false;
        i = close + 1;
      } else if (inSubset) {
        if (c == u']') inSubset = false;
        ++i;
      } else if (c == u'[') {
        inSubset = true;
        ++i;
      } else if (c == u'>') {
        pos = i + 1;
        return true;
      } else {
        ++i;
      }
    }
    return false;
  }

  std::u16string_view text_;
  const char16_t* s_;  // NUL-terminated
  size_t n_;
  ParseMode mode_;
  std::vector<XmlNode>& nodes_;
  std::vector<uint32_t> open_;
  Layout layouts_[kLayouts];
  size_t nextLayout_ = 0;
  bool sawElement_ = false;
  bool sawDoctype_ = false;
};

}  // namespace

// ---- names and attributes ------------------------------------------------------------------

size_t ScanName(std::u16string_view text, size_t pos) {
  const size_t n = text.size();
  if (pos >= n) return pos;
  size_t i = pos;
  char16_t c = text[i];
  if (c < 0x80) {
    if ((kAscii.bits[c] & kNameStart) == 0) return pos;
    ++i;
  } else {
    const size_t length = NameUnitLength(text, i, kNameStart);
    if (length == 0) return pos;
    i += length;
  }
  // ASCII runs by the table; the rest one character at a time.
  for (;;) {
    while (i < n && (c = text[i]) < 0x80) {
      if ((kAscii.bits[c] & kNameChar) == 0) return i;
      ++i;
    }
    if (i >= n) return i;
    const size_t length = NameUnitLength(text, i, kNameChar);
    if (length == 0) return i;
    i += length;
  }
}

bool IsXmlName(std::u16string_view name) { return !name.empty() && ScanName(name, 0) == name.size(); }

bool HasLoneSurrogate(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < 0xD800 || c > 0xDFFF) continue;
    if (IsLowSurrogate(c) || i + 1 >= text.size() || !IsLowSurrogate(text[i + 1])) return true;
    ++i;
  }
  return false;
}

bool ParseMarkup(const std::u16string& text, ParseMode mode, std::vector<XmlNode>& nodes) {
  nodes.clear();
  if (text.size() > kMaxTextUnits) return false;
  return Parser(text, mode, nodes).Run();
}

namespace {

// ScanName within a start tag, with the ASCII names that the property files use on a short path.
size_t ScanTagName(std::u16string_view tag, size_t pos) {
  if (pos >= tag.size() || tag[pos] >= 0x80 || (kAscii.bits[tag[pos]] & kNameStart) == 0) return ScanName(tag, pos);
  size_t i = pos + 1;
  while (i < tag.size() && IsAsciiNameChar(tag[i])) ++i;
  return i < tag.size() && tag[i] >= 0x80 ? ScanName(tag, pos) : i;
}

}  // namespace

bool FindAttributeValueInTag(std::u16string_view text, const XmlNode& node, std::u16string_view name,
                             std::u16string_view& raw) {
  const std::u16string_view tag = text.substr(0, node.startTagEnd);
  const char16_t* const s = tag.data();
  const size_t end = tag.size();
  size_t i = node.nameEnd;
  for (;;) {
    while (i < end && IsSpace(s[i])) ++i;
    if (i >= end || s[i] == u'>' || s[i] == u'/') return false;
    const size_t nameEnd = ScanTagName(tag, i);
    if (nameEnd == i) return false;
    const bool wanted = nameEnd - i == name.size() && SameUnits(s + i, name.data(), name.size());
    i = nameEnd;
    while (i < end && IsSpace(s[i])) ++i;
    if (i >= end || s[i] != u'=') return false;
    ++i;
    while (i < end && IsSpace(s[i])) ++i;
    if (i >= end || (s[i] != u'"' && s[i] != u'\'')) return false;
    const char16_t quote = s[i++];
    size_t close = i;
    while (close < end && s[close] != quote) ++close;
    if (close >= end) return false;
    if (wanted) {
      raw = tag.substr(i, close - i);
      return true;
    }
    i = close + 1;
  }
}

bool NextAttribute(std::u16string_view text, const XmlNode& node, uint32_t& pos, AttributeSpan& attribute) {
  const std::u16string_view tag = text.substr(0, node.startTagEnd);
  size_t i = pos;
  while (i < tag.size() && IsXmlSpace(tag[i])) ++i;
  if (i >= tag.size() || tag[i] == u'>' || tag[i] == u'/') return false;
  const size_t nameEnd = ScanTagName(tag, i);
  if (nameEnd == i) return false;
  attribute.nameBegin = static_cast<uint32_t>(i);
  attribute.nameEnd = static_cast<uint32_t>(nameEnd);
  i = nameEnd;
  while (i < tag.size() && IsXmlSpace(tag[i])) ++i;
  if (i >= tag.size() || tag[i] != u'=') return false;
  ++i;
  while (i < tag.size() && IsXmlSpace(tag[i])) ++i;
  if (i >= tag.size() || (tag[i] != u'"' && tag[i] != u'\'')) return false;
  const char16_t quote = tag[i++];
  const size_t close = tag.find(quote, i);
  if (close == std::u16string_view::npos) return false;
  attribute.valueBegin = static_cast<uint32_t>(i);
  attribute.valueEnd = static_cast<uint32_t>(close);
  pos = static_cast<uint32_t>(close + 1);
  return true;
}

}  // namespace qlx::xml
