// The edits of CXmlDocument. Each one changes the text in place and then brings the index into
// step with Impl::Splice, so that no edit re-reads the document: the text outside the edit stays
// as it was, and the cost is one pass over the offsets of the elements that follow.
#include "platform/codepage.h"
#include "xml/xml_document.h"
#include "xml/xml_document_impl.h"
#include "xml/xml_entities.h"

namespace qlx {

using xml::kDocumentLevel;
using xml::kNoElement;
using xml::XmlNode;

namespace {

// Both AddElement branches put this pair after a new element, so its size enters their offsets as
// well as their text.
constexpr std::u16string_view kLineBreak = u"\r\n";

// Each edit asks this before it changes text or index, so a refusal leaves the document as it was.
// `removed` units must lie within the text, or the unsigned subtraction would wrap.
bool RoomFor(const std::u16string& text, size_t removed, size_t added) {
  return text.size() - removed + added <= xml::kMaxTextUnits;
}

// An empty-element tag `<name/>` at `begin`, as element `index` under `parent`.
XmlNode EmptyElementAt(size_t begin, size_t nameLength, int32_t index, int32_t parent) {
  // With begin 10 and a name of 4 units, nameEnd is 15 and end is 17. There is no content, so
  // startTagEnd and contentEnd equal end, and subtreeEnd is index + 1.
  const auto start = static_cast<uint32_t>(begin);
  const auto nameEnd = static_cast<uint32_t>(begin + 1 + nameLength);
  const uint32_t end = nameEnd + 2;
  return XmlNode{start, nameEnd, end, end, end, static_cast<uint32_t>(index) + 1, parent};
}

}  // namespace

// Puts an empty element after the current one, or after the parent's last child when none is
// current, and makes it current. False means that nothing was changed.
bool CXmlDocument::AddElement(std::u16string_view name) {
  Impl& d = *impl_;
  if (!xml::IsXmlName(name)) return false;
  const int32_t parent = d.cursor.parent;
  if (parent == kDocumentLevel && d.illFormed) return false;
  const int32_t after = d.cursor.current != kNoElement ? d.cursor.current : d.LastChild(parent);

  if (after == kNoElement && parent != kDocumentLevel && d.nodes[parent].IsEmptyTag()) {
    // `<p .../>` becomes `<p ...>` CR LF `<name/>` CR LF `</p>`: only the "/>" is replaced, so
    // whatever followed the parent stays after its end tag.
    XmlNode p = d.nodes[parent];
    const std::u16string parentName(p.Name(d.text));
    const size_t slash = p.end - 2;
    std::u16string insert;
    insert.append(u">").append(kLineBreak).append(u"<").append(name).append(u"/>").append(kLineBreak);
    insert.append(u"</").append(parentName).append(u">");
    if (!RoomFor(d.text, 2, insert.size())) return false;
    const int32_t index = parent + 1;
    // Offsets are those of the text after the edit, as Splice expects. For `<p/>` at 0 and the
    // name `a`, slash is 2, the new element spans 5 to 9, and the parent's contentEnd becomes 11
    // and its end 15.
    const XmlNode added = EmptyElementAt(slash + 1 + kLineBreak.size(), name.size(), index, parent);
    p.startTagEnd = static_cast<uint32_t>(slash + 1);
    p.contentEnd = added.end + static_cast<uint32_t>(kLineBreak.size());
    p.end = p.contentEnd + static_cast<uint32_t>(parentName.size() + 3);
    p.subtreeEnd += 1;
    d.text.replace(slash, 2, insert);
    d.nodes[parent] = p;
    // The parent's entry was already corrected by hand, so Splice starts from the grandparent;
    // given the parent, it would move those closing offsets twice.
    d.Splice(static_cast<size_t>(index), 0, &added, 1, static_cast<int64_t>(insert.size()) - 2, p.parent,
             kNoElement);
    d.cursor.current = index;
    return true;
  }

  size_t point = 0;
  int32_t index = 0;
  if (after != kNoElement) {
    // After the sibling, and over the white space that leads to the next markup: in the files
    // the library writes, that is the start of the following line.
    point = d.nodes[after].end;
    size_t next = point;
    while (next < d.text.size() && xml::IsXmlSpace(d.text[next])) ++next;
    // An end tag counts as markup too, so a last child is followed by the new line just before
    // `</p>`. If character data or the end of the text comes next, the point stays right behind
    // the sibling.
    if (next < d.text.size() && d.text[next] == u'<') point = next;
    // Nodes stand in document order and subtreeEnd is one past the last descendant, so the new
    // node comes after the sibling's whole subtree.
    index = static_cast<int32_t>(d.nodes[after].subtreeEnd);
  } else if (parent == kDocumentLevel) {
    point = d.text.size();  // no element at all: after whatever the text holds
    index = 0;
  } else {
    // The parent has an end tag but no child elements; character data it holds stays ahead of the
    // new element.
    point = d.nodes[parent].contentEnd;
    index = parent + 1;
  }
  // Avoids a blank line when the point already follows white space, and a leading break in an
  // empty text.
  const bool breakFirst = point > 0 && !xml::IsXmlSpace(d.text[point - 1]);
  std::u16string insert;
  if (breakFirst) insert.append(kLineBreak);
  insert.append(u"<").append(name).append(u"/>").append(kLineBreak);
  if (!RoomFor(d.text, 0, insert.size())) return false;
  const XmlNode added = EmptyElementAt(point + (breakFirst ? kLineBreak.size() : 0), name.size(), index, parent);
  d.text.insert(point, insert);
  // Unlike in the empty-tag case, the parent's own entry is untouched here, so Splice starts from
  // the parent and moves its closing offsets and subtree end.
  d.Splice(static_cast<size_t>(index), 0, &added, 1, static_cast<int64_t>(insert.size()), parent, kNoElement);
  d.cursor.current = index;
  return true;
}

bool CXmlDocument::RemoveElement() {
  Impl& d = *impl_;
  const int32_t current = d.cursor.current;
  if (current == kNoElement) return false;
  const XmlNode node = d.nodes[current];
  // Looked up while the index still describes the tree. A previous sibling has a lower index, so
  // the removal does not shift it.
  const int32_t previous = d.PreviousSibling(current);
  const size_t from = node.begin;
  size_t to = node.end;
  size_t next = to;
  while (next < d.text.size() && xml::IsXmlSpace(d.text[next])) ++next;
  // White space goes with the element only when markup or the end of the text follows; before
  // character data it is part of that text and stays.
  if (next == d.text.size() || d.text[next] == u'<') to = next;
  d.text.erase(from, to - from);
  // The whole subtree leaves the index: with current 3 and subtreeEnd 6, nodes 3, 4 and 5 go.
  d.Splice(static_cast<size_t>(current), node.subtreeEnd - static_cast<uint32_t>(current), nullptr, 0,
           -static_cast<int64_t>(to - from), node.parent, previous);
  return true;
}

bool CXmlDocument::SetAttribute(std::u16string_view name, std::u16string_view value) {
  Impl& d = *impl_;
  const int32_t current = d.cursor.current;
  if (current == kNoElement || !xml::IsXmlName(name)) return false;
  // The encoding decides, not the pointer: DecodeUndeclared can report a code page together with
  // kUtf8.
  const platform::CodePage* codePage = d.encoding == DocumentEncoding::kCodePage ? d.codePage : nullptr;
  const std::u16string escaped = xml::EscapeAttributeValue(value, codePage);

  XmlNode node = d.nodes[current];
  // This view is valid only until the replace below, which may reallocate the text.
  const std::u16string_view text = d.text;
  uint32_t pos = node.nameEnd;
  xml::AttributeSpan attribute{};
  bool found = false;
  while (xml::NextAttribute(text, node, pos, attribute)) {
    if (text.substr(attribute.nameBegin, attribute.nameEnd - attribute.nameBegin) == name) {
      found = true;
      break;
    }
  }
  size_t from = pos;  // after the last attribute, or after the name when there is none
  size_t to = pos;
  std::u16string appended;
  if (found) {
    // The span excludes the quotes, so those in the text remain and only the escaped value is
    // exchanged.
    from = attribute.valueBegin;
    to = attribute.valueEnd;
  } else {
    appended.append(u" ").append(name).append(u"=\"").append(escaped).append(u"\"");
  }
  const std::u16string& insert = found ? escaped : appended;
  if (!RoomFor(d.text, to - from, insert.size())) return false;
  // Changing `12` to `7` gives -1; appending ` b="7"` gives 6.
  const int64_t delta = static_cast<int64_t>(insert.size()) - static_cast<int64_t>(to - from);
  d.text.replace(from, to - from, insert);
  node.startTagEnd = static_cast<uint32_t>(node.startTagEnd + delta);
  node.contentEnd = static_cast<uint32_t>(node.contentEnd + delta);
  node.end = static_cast<uint32_t>(node.end + delta);
  d.nodes[current] = node;
  // Nothing is removed, but the descendants lie behind the start tag and must move too, so Splice
  // begins at the node after the current one.
  d.Splice(static_cast<size_t>(current) + 1, 0, nullptr, 0, delta, node.parent, kNoElement);
  return true;
}

bool CXmlDocument::SetInnerMarkup(std::u16string_view markup) {
  Impl& d = *impl_;
  const int32_t current = d.cursor.current;
  if (current == kNoElement || xml::HasLoneSurrogate(markup)) return false;
  std::vector<XmlNode> fragment;
  // Parsed apart from the document, so markup that fails leaves text and index alone. The
  // resulting offsets and indices count from 0.
  if (!xml::ParseMarkup(std::u16string(markup), xml::ParseMode::kContent, fragment)) return false;

  XmlNode node = d.nodes[current];
  // Counts all descendants, not just direct children: current 2 with subtreeEnd 5 gives 2.
  const size_t oldChildren = node.subtreeEnd - static_cast<uint32_t>(current) - 1;
  size_t from = node.startTagEnd;
  size_t to = node.contentEnd;
  // Measured rather than derived from the name, because an end tag such as `</c >` may hold white
  // space and is kept as written.
  size_t endTagLength = node.end - node.contentEnd;
  std::u16string insert;
  if (node.IsEmptyTag()) {
    // `<c .../>` becomes `<c ...>` markup `</c>`.
    const std::u16string name(node.Name(d.text));
    from = node.end - 2;
    to = node.end;
    endTagLength = name.size() + 3;
    insert.append(u">").append(markup).append(u"</").append(name).append(u">");
  } else {
    insert.assign(markup.data(), markup.size());
  }
  if (!RoomFor(d.text, to - from, insert.size())) return false;
  // For `<c/>` at 10, from is 12 and the content begins at 13, behind the inserted `>`.
  const size_t contentBegin = node.IsEmptyTag() ? from + 1 : from;
  const auto firstChild = static_cast<uint32_t>(current) + 1;
  for (XmlNode& child : fragment) {
    const auto base = static_cast<int64_t>(contentBegin);
    child.begin = static_cast<uint32_t>(child.begin + base);
    child.nameEnd = static_cast<uint32_t>(child.nameEnd + base);
    child.startTagEnd = static_cast<uint32_t>(child.startTagEnd + base);
    child.contentEnd = static_cast<uint32_t>(child.contentEnd + base);
    child.end = static_cast<uint32_t>(child.end + base);
    child.subtreeEnd += firstChild;
    // Top-level nodes of the fragment become children of the current element; the others keep
    // their parent, shifted. With current 4, fragment parent 0 becomes 5.
    child.parent = child.parent == kDocumentLevel ? current : child.parent + static_cast<int32_t>(firstChild);
  }
  const int64_t delta = static_cast<int64_t>(insert.size()) - static_cast<int64_t>(to - from);
  d.text.replace(from, to - from, insert);
  node.startTagEnd = static_cast<uint32_t>(contentBegin);
  node.contentEnd = static_cast<uint32_t>(contentBegin + markup.size());
  node.end = static_cast<uint32_t>(node.contentEnd + endTagLength);
  // Empty markup gives current + 1, an element without descendants.
  node.subtreeEnd = firstChild + static_cast<uint32_t>(fragment.size());
  d.nodes[current] = node;
  // The current element itself survives, so the cursor stays on it; a saved position whose current
  // element was one of the replaced children is left with none.
  d.Splice(firstChild, oldChildren, fragment.data(), fragment.size(), delta, node.parent, kNoElement);
  return true;
}

}  // namespace qlx
