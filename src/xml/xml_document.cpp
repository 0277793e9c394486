// CXmlDocument: text and files, parsing, the cursor, and reading values. The edits are in
// xml_edit.cpp, base64 in xml_base64.cpp.
#include "xml/xml_document.h"

#include <algorithm>

#include "platform/codepage.h"
#include "platform/fs.h"
#include "xml/xml_document_impl.h"
#include "xml/xml_encoding.h"
#include "xml/xml_entities.h"
#include "xml/xml_spare_buffers.h"

namespace qlx {

using xml::kDocumentLevel;
using xml::kNoElement;
using xml::XmlNode;

// ---- the tree ---------------------------------------------------------------------------------

int32_t CXmlDocument::Impl::FirstChild(int32_t parent) const {
  // Nodes lie in document order, each parent before its content, and subtreeEnd is the index after
  // an element's last descendant. A first child is therefore the very next index, if that still
  // lies inside the parent's subtree.
  if (parent == kDocumentLevel) return nodes.empty() ? kNoElement : 0;
  const auto next = static_cast<uint32_t>(parent) + 1;
  return next < nodes[parent].subtreeEnd ? static_cast<int32_t>(next) : kNoElement;
}

int32_t CXmlDocument::Impl::NextSibling(int32_t node) const {
  // With a root 0 whose children are 1 (holding 2) and 3, subtreeEnd of 1 is 3, below the root's
  // 4, so 3 is the next sibling. For 3 it is 4, which ends the level.
  const uint32_t next = nodes[node].subtreeEnd;
  const int32_t parent = nodes[node].parent;
  const size_t limit = parent == kDocumentLevel ? nodes.size() : nodes[parent].subtreeEnd;
  return next < limit ? static_cast<int32_t>(next) : kNoElement;
}

int32_t CXmlDocument::Impl::LastChild(int32_t parent) const {
  int32_t last = kNoElement;
  for (int32_t child = FirstChild(parent); child != kNoElement; child = NextSibling(child)) last = child;
  return last;
}

int32_t CXmlDocument::Impl::PreviousSibling(int32_t node) const {
  int32_t previous = kNoElement;
  for (int32_t child = FirstChild(nodes[node].parent); child != kNoElement && child != node;
       child = NextSibling(child)) {
    previous = child;
  }
  return previous;
}

namespace {

void Move(uint32_t& offset, int64_t delta) { offset = static_cast<uint32_t>(static_cast<int64_t>(offset) + delta); }

}  // namespace

// Brings the index in line with a text edit; the text itself is not touched here. The added nodes
// are stored as given, so they must already carry their final offsets and indices, and the removed
// range must consist of whole subtrees, or nodes behind it would keep a parent that is gone.
// `ancestor` is the innermost element around the change, or kDocumentLevel.
void CXmlDocument::Impl::Splice(size_t first, size_t removed, const XmlNode* added, size_t addedCount,
                                int64_t delta, int32_t ancestor, int32_t currentForRemoved) {
  const auto firstIndex = static_cast<int32_t>(first);
  const auto oldTail = static_cast<int32_t>(first + removed);
  const int32_t countDelta = static_cast<int32_t>(addedCount) - static_cast<int32_t>(removed);

  if (removed == addedCount) {
    std::copy(added, added + addedCount, nodes.begin() + firstIndex);
  } else {
    nodes.erase(nodes.begin() + firstIndex, nodes.begin() + oldTail);
    nodes.insert(nodes.begin() + firstIndex, added, added + addedCount);
  }
  if (delta != 0 || countDelta != 0) {
    // Replacing 2 nodes at index 3 by 5 gives oldTail 5 and countDelta 3: the node at 7 with
    // parent 5 moves to 10, and its parent becomes 8. A parent in front of the change keeps its
    // index.
    for (size_t j = first + addedCount; j < nodes.size(); ++j) {
      XmlNode& node = nodes[j];
      Move(node.begin, delta);
      Move(node.nameEnd, delta);
      Move(node.startTagEnd, delta);
      Move(node.contentEnd, delta);
      Move(node.end, delta);
      node.subtreeEnd = static_cast<uint32_t>(static_cast<int64_t>(node.subtreeEnd) + countDelta);
      if (node.parent >= oldTail) node.parent += countDelta;
    }
  }
  // Ancestors begin before the change, so only their ends move; their indices, and with them the
  // parent links climbed here, stay as they are.
  for (int32_t a = ancestor; a != kDocumentLevel; a = nodes[a].parent) {
    Move(nodes[a].contentEnd, delta);
    Move(nodes[a].end, delta);
    nodes[a].subtreeEnd = static_cast<uint32_t>(static_cast<int64_t>(nodes[a].subtreeEnd) + countDelta);
  }

  // false: the position's parent is gone.
  const auto follow = [&](Cursor& position) {
    if (position.parent != kDocumentLevel) {
      if (position.parent >= firstIndex && position.parent < oldTail) return false;
      if (position.parent >= oldTail) position.parent += countDelta;
    }
    if (position.current != kNoElement) {
      // currentForRemoved is stored without a shift, so it must be an index that holds after the
      // change, or kNoElement.
      if (position.current >= firstIndex && position.current < oldTail) {
        position.current = currentForRemoved;
      } else if (position.current >= oldTail) {
        position.current += countDelta;
      }
    }
    return true;
  };
  // If its parent is gone, the live cursor falls back to its initial position, whereas a saved
  // position is dropped and RestorePosition then returns false for its name.
  if (!follow(cursor)) cursor = Cursor();
  saved.erase(std::remove_if(saved.begin(), saved.end(), [&](SavedPosition& entry) { return !follow(entry.cursor); }),
              saved.end());
}

// ---- text and files ---------------------------------------------------------------------------

CXmlDocument::Impl::~Impl() {
  xml::KeepSpare(text);
  xml::KeepSpare(nodes);
}

CXmlDocument::CXmlDocument() : impl_(std::make_unique<Impl>()) {}
CXmlDocument::~CXmlDocument() = default;

namespace {

// Room for the edits of one operation beyond the text as read (a port, a leaf, a binary value
// of the largest size), so that the first change does not move the whole text.
size_t TextRoom(size_t bytes) { return bytes + bytes / 64 + 8192; }

}  // namespace

platform::Error CXmlDocument::ReadDocumentFile(const std::u16string& path) {
  std::string bytes = xml::TakeSpareBytes();
  const platform::Error error = platform::ReadWholeFile(path, bytes);
  // The document is touched only after the file was read without error; the byte buffer is handed
  // back either way.
  if (error.ok()) LoadBytes(bytes);
  xml::KeepSpare(bytes);
  return error;
}

void CXmlDocument::LoadBytes(std::string_view bytes) {
  xml::DecodedDocument decoded;
  // No decoding makes more units than there are bytes.
  xml::ReserveWithSpare(decoded.text, TextRoom(bytes.size()));
  xml::DecodeDocumentBytes(bytes, decoded);
  Impl& d = *impl_;
  d.text.swap(decoded.text);
  xml::KeepSpare(decoded.text);
  d.encoding = decoded.encoding;
  d.codePage = decoded.codePage;
  d.textDamaged = decoded.damaged;
  d.illFormed = false;
  // Nodes hold offsets into the old text, and positions hold indices of those nodes, so all of
  // them must go with it.
  d.nodes.clear();
  d.cursor = Impl::Cursor();
  d.saved.clear();
}

void CXmlDocument::ParseDocument() {
  Impl& d = *impl_;
  xml::ReserveWithSpare(d.nodes, xml::ExpectedNodeCount(d.text.size()));
  const bool wellFormed = xml::ParseMarkup(d.text, xml::ParseMode::kDocument, d.nodes);
  // The parse alone would not show the damage, since replacement characters can stand in
  // well-formed text.
  d.illFormed = d.textDamaged || !wellFormed;
  d.cursor = Impl::Cursor();
  d.saved.clear();
}

bool CXmlDocument::IsIllFormed() const { return impl_->illFormed; }

bool CXmlDocument::CheckDocument() const {
  const Impl& d = *impl_;
  // The order counts: NextSibling(0) reads node 0, so it may run only once the index is known to
  // hold one.
  return !d.illFormed && !d.nodes.empty() && d.NextSibling(0) == kNoElement;
}

std::string CXmlDocument::EncodeDocument() const {
  std::string bytes;
  if (!xml::EncodeDocumentText(impl_->text, impl_->encoding, impl_->codePage, bytes)) bytes.clear();
  return bytes;
}

bool CXmlDocument::UseEncodedDocument(const std::function<bool(std::string_view bytes)>& use) const {
  std::string bytes = xml::TakeSpareBytes();
  const bool done = xml::EncodeDocumentText(impl_->text, impl_->encoding, impl_->codePage, bytes) && use(bytes);
  xml::KeepSpare(bytes);
  return done;
}

bool CXmlDocument::WriteDocumentFile(const std::u16string& path) const {
  return UseEncodedDocument([&](std::string_view bytes) {
    return platform::WriteWholeFile(path, bytes.data(), bytes.size()).ok();
  });
}

void CXmlDocument::SetDocumentText(std::u16string_view text) {
  impl_->text.assign(text.data(), text.size());
  impl_->textDamaged = xml::HasLoneSurrogate(impl_->text);
  ParseDocument();
}

const std::u16string& CXmlDocument::DocumentText() const { return impl_->text; }

DocumentEncoding CXmlDocument::Encoding() const { return impl_->encoding; }

std::string CXmlDocument::CodePageName() const {
  return impl_->codePage != nullptr ? std::string(impl_->codePage->name) : std::string();
}

namespace {

// true when the attribute `name` of `node` reads `value` (an absent one reads empty).
bool NodeAttributeEquals(std::u16string_view text, const XmlNode& node, std::u16string_view name,
                         std::u16string_view value) {
  std::u16string_view raw;
  if (!xml::FindAttributeValue(text, node, name, raw)) return value.empty();
  // A reference decodes to at least one unit and never to more than it is written with. So a raw
  // value shorter than `value` cannot match, and up to its first '&' the raw value is the decoded
  // one: a difference there decides, and so does a raw value that is longer without any '&'
  // among the units compared (what follows would decode to one unit or more).
  if (raw.size() < value.size()) return false;
  for (size_t i = 0; i < value.size(); ++i) {
    if (raw[i] == u'&') return xml::DecodeReferences(raw) == value;
    if (raw[i] != value[i]) return false;
  }
  return raw.size() == value.size();
}

}  // namespace

// ---- cursor -----------------------------------------------------------------------------------

bool CXmlDocument::FindElement(std::u16string_view name) {
  Impl& d = *impl_;
  // The walk of every lookup (a port among hundreds): the parent's bound taken once, each step one
  // load of the sibling's subtree end (FirstChild and NextSibling, unrolled).
  const int32_t parent = d.cursor.parent;
  const XmlNode* const nodes = d.nodes.data();
  const size_t limit = parent == kDocumentLevel ? d.nodes.size() : nodes[parent].subtreeEnd;
  size_t child = d.cursor.current != kNoElement ? nodes[d.cursor.current].subtreeEnd
                                                 : static_cast<size_t>(parent + 1);  // 0 at the document level
  for (; child < limit; child = nodes[child].subtreeEnd) {
    if (nodes[child].HasName(d.text, name)) {
      d.cursor.current = static_cast<int32_t>(child);
      return true;
    }
  }
  return false;
}

bool CXmlDocument::FindElementWithAttribute(std::u16string_view name, std::u16string_view attribute,
                                            std::u16string_view value) {
  Impl& d = *impl_;
  // FindElement and AttributeEquals in one walk (see FindElement).
  const int32_t parent = d.cursor.parent;
  const XmlNode* const nodes = d.nodes.data();
  const size_t limit = parent == kDocumentLevel ? d.nodes.size() : nodes[parent].subtreeEnd;
  size_t child = d.cursor.current != kNoElement ? nodes[d.cursor.current].subtreeEnd : static_cast<size_t>(parent + 1);
  for (; child < limit; child = nodes[child].subtreeEnd) {
    if (!nodes[child].HasName(d.text, name)) continue;
    d.cursor.current = static_cast<int32_t>(child);
    if (NodeAttributeEquals(d.text, nodes[child], attribute, value)) return true;
  }
  return false;
}

bool CXmlDocument::EnterElement() {
  Impl& d = *impl_;
  if (d.cursor.current == kNoElement) return false;
  // No method steps back out by one level: a caller that wants to return saves its position before
  // entering, or starts again with ResetToDocument.
  d.cursor.parent = d.cursor.current;
  d.cursor.current = kNoElement;
  return true;
}

void CXmlDocument::ResetLevel() { impl_->cursor.current = kNoElement; }

void CXmlDocument::ResetToDocument() { impl_->cursor = Impl::Cursor(); }

void CXmlDocument::SavePosition(std::u16string_view name) {
  Impl& d = *impl_;
  for (Impl::SavedPosition& entry : d.saved) {
    if (entry.name == name) {
      // Overwriting keeps one entry per name, which lets RestorePosition stop at the first match.
      // Restoring does not use the entry up.
      entry.cursor = d.cursor;
      return;
    }
  }
  d.saved.push_back(Impl::SavedPosition{std::u16string(name), d.cursor});
}

bool CXmlDocument::RestorePosition(std::u16string_view name) {
  Impl& d = *impl_;
  for (const Impl::SavedPosition& entry : d.saved) {
    if (entry.name == name) {
      d.cursor = entry.cursor;
      return true;
    }
  }
  return false;
}

bool CXmlDocument::HasCurrentElement() const { return impl_->cursor.current != kNoElement; }

// ---- reading ----------------------------------------------------------------------------------

std::u16string CXmlDocument::GetAttribute(std::u16string_view name) const {
  std::u16string value;
  GetAttribute(name, value);
  return value;
}

void CXmlDocument::GetAttribute(std::u16string_view name, std::u16string& out) const {
  const Impl& d = *impl_;
  // Cleared before the lookup, so that an absent attribute leaves it empty; `name` must therefore
  // not be a view of `out`.
  out.clear();
  std::u16string_view raw;
  if (d.cursor.current == kNoElement || !xml::FindAttributeValue(d.text, d.nodes[d.cursor.current], name, raw)) {
    return;
  }
  xml::AppendDecodedReferences(raw, out);
}

std::u16string_view CXmlDocument::AttributeView(std::u16string_view name, std::u16string& scratch) const {
  const Impl& d = *impl_;
  std::u16string_view raw;
  if (d.cursor.current == kNoElement || !xml::FindAttributeValue(d.text, d.nodes[d.cursor.current], name, raw)) {
    return std::u16string_view();
  }
  if (std::find(raw.begin(), raw.end(), u'&') == raw.end()) return raw;
  scratch.clear();
  xml::AppendDecodedReferences(raw, scratch);
  return scratch;
}


bool CXmlDocument::AttributeEquals(std::u16string_view name, std::u16string_view value) const {
  const Impl& d = *impl_;
  if (d.cursor.current == kNoElement) return value.empty();
  return NodeAttributeEquals(d.text, d.nodes[d.cursor.current], name, value);
}

std::u16string CXmlDocument::GetInnerMarkup() const {
  const Impl& d = *impl_;
  if (d.cursor.current == kNoElement) return std::u16string();
  const XmlNode& node = d.nodes[d.cursor.current];
  if (node.IsEmptyTag()) return std::u16string();
  // For an element a at offset 0 with the content xy, startTagEnd is 3 and contentEnd is 5, which
  // gives the 2 units between the tags.
  return d.text.substr(node.startTagEnd, node.contentEnd - node.startTagEnd);
}

bool CXmlDocument::IndexMatchesText() const {
  const Impl& d = *impl_;
  std::vector<XmlNode> fresh;
  // The parse result is not used: an ill-formed document keeps an index of its whole elements too,
  // and that has to match as well.
  xml::ParseMarkup(d.text, xml::ParseMode::kDocument, fresh);
  if (fresh.size() != d.nodes.size()) return false;
  for (size_t i = 0; i < fresh.size(); ++i) {
    const XmlNode& a = fresh[i];
    const XmlNode& b = d.nodes[i];
    if (a.begin != b.begin || a.nameEnd != b.nameEnd || a.startTagEnd != b.startTagEnd ||
        a.contentEnd != b.contentEnd || a.end != b.end || a.subtreeEnd != b.subtreeEnd || a.parent != b.parent) {
      return false;
    }
  }
  const auto valid = [&](const Impl::Cursor& position) {
    const auto count = static_cast<int32_t>(d.nodes.size());
    if (position.parent < kDocumentLevel || position.parent >= count) return false;
    if (position.current == kNoElement) return true;
    // The range is tested before the node is read. Current must be a direct child of the parent,
    // because FindElement goes on from it through its siblings.
    return position.current >= 0 && position.current < count && d.nodes[position.current].parent == position.parent;
  };
  if (!valid(d.cursor)) return false;
  return std::all_of(d.saved.begin(), d.saved.end(),
                     [&](const Impl::SavedPosition& entry) { return valid(entry.cursor); });
}

}  // namespace qlx
