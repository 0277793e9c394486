// The element index of an XML text, the single-pass parser that builds it, and the small
// lexical helpers that the edits share with the parser. Internal to src/xml.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qlx::xml {

// The parent of a top-level element.
constexpr int32_t kDocumentLevel = -1;
// No element (the cursor's current element, a missing sibling).
constexpr int32_t kNoElement = -1;
// Offsets are 32-bit; a longer text is not indexed.
constexpr size_t kMaxTextUnits = 0x7FFFFFFF;

// One element, by offsets (UTF-16 units) into the text. Elements are kept in the order of their
// start tags, so the descendants of element i are exactly the elements i + 1 .. subtreeEnd - 1,
// its first child (if any) is i + 1, and the sibling after it is subtreeEnd (when that is still
// inside the parent).
struct XmlNode {
  uint32_t begin;        // the '<' of the start tag; the name starts at begin + 1
  uint32_t nameEnd;      // one past the name
  uint32_t startTagEnd;  // one past the '>' of the start tag
  uint32_t contentEnd;   // the '<' of the end tag; startTagEnd for an empty-element tag
  uint32_t end;          // one past the element's last '>'
  uint32_t subtreeEnd;   // index one past the last descendant
  int32_t parent;        // index of the parent element, or kDocumentLevel

  bool IsEmptyTag() const { return end == startTagEnd; }
  bool HasName(std::u16string_view text, std::u16string_view name) const;
  std::u16string_view Name(std::u16string_view text) const { return text.substr(begin + 1, nameEnd - begin - 1); }
};

enum class ParseMode {
  kDocument,  // a whole document: at least one element, only white space as text at the top
  kContent,   // the content of an element: any text, any number of elements
};

// Indexes `text` in one pass, appending its elements to `nodes` (offsets relative to `text`,
// parents kDocumentLevel at the top). Returns false at the first error, which is where the
// text stops being well-formed XML: a tag, reference, comment, processing instruction or CDATA
// section that is malformed or unterminated, an end tag that closes no open element or another
// one, an element left open at the end, non-white-space text beside the top-level elements, or
// (in kDocument mode) no element at all. On failure `nodes` keeps only the elements that were
// complete before the error and are not inside an element still open there, so that every
// indexed element spans a whole, well-formed piece of text. Several top-level elements are not
// an error. Iterative: nesting depth costs heap, never stack.
bool ParseMarkup(const std::u16string& text, ParseMode mode, std::vector<XmlNode>& nodes);

// Room for the elements of a text of `units` units that ParseMarkup reserves at once: enough for
// one element per 32 units (a property file has one per 50 or more), so that the index of such a
// file is never moved while it grows.
inline size_t ExpectedNodeCount(size_t units) { return units / 32 + 8; }

inline bool IsXmlSpace(char16_t c) { return c == u' ' || c == u'\n' || c == u'\r' || c == u'\t'; }

// One past the XML name that starts at `pos`, or `pos` when no name starts there.
size_t ScanName(std::u16string_view text, size_t pos);
// true when the whole of `name` is one XML name.
bool IsXmlName(std::u16string_view name);
// true when `text` holds a high surrogate not followed by a low one, or a lone low surrogate.
bool HasLoneSurrogate(std::u16string_view text);

// One attribute of a start tag: name [nameBegin, nameEnd), raw value [valueBegin, valueEnd)
// between the quotes.
struct AttributeSpan {
  uint32_t nameBegin;
  uint32_t nameEnd;
  uint32_t valueBegin;
  uint32_t valueEnd;
};

// The units of `a` and `b` are the same, for the short names and keys of the lookups (no call).
inline bool SameUnits(const char16_t* a, const char16_t* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

inline bool XmlNode::HasName(std::u16string_view text, std::u16string_view name) const {
  return nameEnd - begin - 1 == name.size() && SameUnits(text.data() + begin + 1, name.data(), name.size());
}

// FindAttributeValue's walk over the whole tag, attribute by attribute.
bool FindAttributeValueInTag(std::u16string_view text, const XmlNode& node, std::u16string_view name,
                             std::u16string_view& raw);

// The raw value (between the quotes) of the first attribute named `name` in the start tag of
// `node`; false when there is none. The lookup of every scan: one pass over the tag, nothing
// allocated. Never reads beyond the start tag. Inline for the case of every sibling of a scan:
// the attribute first in its tag, as the library writes it (one space, the name, '=' and the
// quote), where no name needs to be scanned; anything else takes the walk over the tag.
inline bool FindAttributeValue(std::u16string_view text, const XmlNode& node, std::u16string_view name,
                               std::u16string_view& raw) {
  const char16_t* const s = text.data();
  const size_t end = node.startTagEnd;
  const size_t i = node.nameEnd;
  const size_t length = name.size();
  if (end - i > length + 3 && s[i] == u' ' && s[i + 1 + length] == u'=' && SameUnits(s + i + 1, name.data(), length)) {
    const char16_t quote = s[i + 2 + length];
    if (quote == u'"' || quote == u'\'') {
      const size_t begin = i + 3 + length;
      size_t close = begin;
      while (close < end && s[close] != quote) ++close;
      if (close >= end) return false;
      raw = std::u16string_view(s + begin, close - begin);
      return true;
    }
  }
  return FindAttributeValueInTag(text, node, name, raw);
}

// Walks the attributes of the start tag of `node`: set `pos` to node.nameEnd, then each call
// stores the next attribute and returns true, or returns false after the last one. Never reads
// beyond the start tag.
bool NextAttribute(std::u16string_view text, const XmlNode& node, uint32_t& pos, AttributeSpan& attribute);

}  // namespace qlx::xml
