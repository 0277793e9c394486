// The XML engine on arbitrary bytes: decode and parse, then every kind of edit on each element
// (up to a limit), each on a fresh copy; after each edit the index must match the text, the bytes
// outside the edited element must be those of before, and the text must survive being written in
// the document's encoding and read back. A well-formed document stays well-formed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "xml/xml_document.h"
#include "xml/xml_index.h"

namespace {

using qlx::CXmlDocument;
using qlx::xml::XmlNode;

constexpr size_t kMaxEditedElements = 48;


enum class Edit {
  kAttributeExisting,  // replace the value of the element's first attribute
  kAttributeNew,       // append an attribute
  kAddSibling,         // a new element after it
  kAddChild,           // a new element as its last child
  kRemove,
  kInnerMarkup,
};
constexpr Edit kEdits[] = {Edit::kAttributeExisting, Edit::kAttributeNew, Edit::kAddSibling,
                           Edit::kAddChild,          Edit::kRemove,       Edit::kInnerMarkup};

// Values with everything that needs escaping, a non-ASCII letter, a pair and a lone surrogate.
const std::u16string kValues[] = {u"plain", u"<&>\"'", u"Caf\u00e9 \u20ac", u"\U0001F600", std::u16string(1, u'\xD800'), u""};

std::vector<XmlNode> Index(const std::u16string& text) {
  std::vector<XmlNode> nodes;
  (void)qlx::xml::ParseMarkup(text, qlx::xml::ParseMode::kDocument, nodes);
  return nodes;
}

// Makes element `target` the current one, by names and positions among same-named siblings.
bool GoTo(CXmlDocument& document, const std::u16string& text, const std::vector<XmlNode>& nodes, size_t target) {
  std::vector<size_t> chain;
  for (int32_t at = static_cast<int32_t>(target); at != qlx::xml::kDocumentLevel; at = nodes[at].parent) {
    chain.insert(chain.begin(), static_cast<size_t>(at));
  }
  document.ResetToDocument();
  for (size_t step = 0; step < chain.size(); ++step) {
    const size_t node = chain[step];
    const std::u16string_view name = nodes[node].Name(text);
    size_t before = 0;
    for (size_t other = 0; other < node; ++other) {
      if (nodes[other].parent == nodes[node].parent && nodes[other].Name(text) == name) ++before;
    }
    document.ResetLevel();
    for (size_t k = 0; k <= before; ++k) {
      if (!document.FindElement(name)) return false;
    }
    if (step + 1 < chain.size() && !document.EnterElement()) return false;
  }
  return true;
}

bool FirstAttributeName(const std::u16string& text, const XmlNode& node, std::u16string& name) {
  uint32_t pos = node.nameEnd;
  qlx::xml::AttributeSpan attribute{};
  if (!qlx::xml::NextAttribute(text, node, pos, attribute)) return false;
  name = text.substr(attribute.nameBegin, attribute.nameEnd - attribute.nameBegin);
  return true;
}

bool Preserved(const std::u16string& before, const std::u16string& after, size_t prefix, size_t suffixFrom) {
  const size_t suffix = before.size() - suffixFrom;
  return after.size() >= prefix + suffix && after.compare(0, prefix, before, 0, prefix) == 0 &&
         after.compare(after.size() - suffix, suffix, before, suffixFrom, suffix) == 0;
}

void Reopen(const std::string& bytes, CXmlDocument& document) {
  document.LoadBytes(bytes);
  document.ParseDocument();
}

void EditOne(const std::string& bytes, size_t target, Edit edit, size_t variant) {
  CXmlDocument document;
  Reopen(bytes, document);
  const std::u16string before = document.DocumentText();
  const bool wellFormed = !document.IsIllFormed();
  const std::vector<XmlNode> nodes = Index(before);
  if (target >= nodes.size() || !GoTo(document, before, nodes, target)) return;
  const XmlNode node = nodes[target];
  const std::u16string& value = kValues[variant % (sizeof(kValues) / sizeof(kValues[0]))];

  bool done = false;
  size_t prefix = node.begin;  // what must stay in front of the edit
  size_t suffixFrom = node.end;
  std::u16string attribute;
  switch (edit) {
    case Edit::kAttributeExisting:
      if (!FirstAttributeName(before, node, attribute)) return;
      done = document.SetAttribute(attribute, value);
      suffixFrom = node.startTagEnd;
      break;
    case Edit::kAttributeNew:
      attribute = u"qlx-new";
      done = document.SetAttribute(attribute, value);
      suffixFrom = node.startTagEnd;
      break;
    case Edit::kAddSibling:
      done = document.AddElement(u"added");
      // It goes somewhere in the white space after the element.
      prefix = node.end;
      while (suffixFrom < before.size() && qlx::xml::IsXmlSpace(before[suffixFrom])) ++suffixFrom;
      break;
    case Edit::kAddChild:
      done = document.EnterElement() && document.AddElement(u"added");
      break;
    case Edit::kRemove:
      done = document.RemoveElement();
      // The white space after the element goes with it when markup or the end follows.
      while (suffixFrom < before.size() && qlx::xml::IsXmlSpace(before[suffixFrom])) ++suffixFrom;
      if (suffixFrom < before.size() && before[suffixFrom] != u'<') suffixFrom = node.end;
      break;
    case Edit::kInnerMarkup:
      done = document.SetInnerMarkup(variant % 2 == 0 ? u"<a b=\"c\"/>text<d></d>" : u"");
      break;
  }
  FUZZ_CHECK(document.IndexMatchesText());
  const std::u16string& after = document.DocumentText();
  if (!done) {
    FUZZ_CHECK(after == before);
    return;
  }
  // Only the edited element (or, for an insertion, the white space behind it) may differ.
  if (!Preserved(before, after, prefix, suffixFrom)) {
    std::fprintf(stderr, "edit %d on element %zu [%u, %u) of a text of %zu units\n", static_cast<int>(edit), target,
                 node.begin, node.end, before.size());
    FUZZ_CHECK(Preserved(before, after, prefix, suffixFrom));
  }
  if (edit == Edit::kRemove) {
    FUZZ_CHECK(after.size() == before.size() - (suffixFrom - prefix));
    FUZZ_CHECK(Index(after).size() == nodes.size() - (node.subtreeEnd - target));
  } else if (edit == Edit::kAddSibling || edit == Edit::kAddChild) {
    FUZZ_CHECK(Index(after).size() == nodes.size() + 1);
  } else if (edit == Edit::kAttributeExisting || edit == Edit::kAttributeNew) {
    FUZZ_CHECK(document.HasCurrentElement());
    const std::u16string read = document.GetAttribute(attribute);
    FUZZ_CHECK(qlx::xml::HasLoneSurrogate(value) || read == value);
  }
  // A document whose last element was removed is no document any more.
  if (!wellFormed || Index(after).empty()) return;

  // Written in the document's encoding and read back, the text is the same and well-formed.
  const std::string written = document.EncodeDocument();
  if (written.empty() && !after.empty()) return;  // the code page can no longer be converted
  CXmlDocument reread;
  Reopen(written, reread);
  if (reread.IsIllFormed()) {
    std::fprintf(stderr, "edit %d variant %zu on element %zu, encoding %d, written %zu bytes\n", static_cast<int>(edit),
                 variant, target, static_cast<int>(document.Encoding()), written.size());
  }
  FUZZ_CHECK(!reread.IsIllFormed());
  if (!qlx::xml::HasLoneSurrogate(after)) FUZZ_CHECK(reread.DocumentText() == after);
  FUZZ_CHECK(reread.IndexMatchesText());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  CXmlDocument document;
  Reopen(bytes, document);
  FUZZ_CHECK(document.IndexMatchesText());
  const std::vector<XmlNode> nodes = Index(document.DocumentText());
  const size_t edited = nodes.size() < kMaxEditedElements ? nodes.size() : kMaxEditedElements;
  for (size_t target = 0; target < edited; ++target) {
    for (size_t e = 0; e < sizeof(kEdits) / sizeof(kEdits[0]); ++e) EditOne(bytes, target, kEdits[e], target + e);
  }
  // The untouched document, too, survives a write and a read.
  if (!document.IsIllFormed()) {
    CXmlDocument reread;
    Reopen(document.EncodeDocument(), reread);
    FUZZ_CHECK(!reread.IsIllFormed());
  }
  return 0;
}
