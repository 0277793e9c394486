// The state of a CXmlDocument, shared by xml_document.cpp (text, files, cursor) and
// xml_edit.cpp (the edits). Internal to src/xml.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "xml/xml_document.h"
#include "xml/xml_index.h"

namespace qlx::platform {
struct CodePage;
}

namespace qlx {

struct CXmlDocument::Impl {
  struct Cursor {
    int32_t parent = xml::kDocumentLevel;
    int32_t current = xml::kNoElement;
  };
  struct SavedPosition {
    std::u16string name;
    Cursor cursor;
  };

  // The large buffers go on to the next document when this one is destroyed (see
  // xml_spare_buffers.h).
  ~Impl();

  std::u16string text;
  std::vector<xml::XmlNode> nodes;
  DocumentEncoding encoding = DocumentEncoding::kUtf8;
  const platform::CodePage* codePage = nullptr;  // see CodePageName()
  bool textDamaged = false;                      // from decoding, until the text is replaced
  bool illFormed = false;                        // from the last ParseDocument
  Cursor cursor;
  std::vector<SavedPosition> saved;

  // ---- the tree over `nodes` ----
  int32_t FirstChild(int32_t parent) const;
  int32_t NextSibling(int32_t node) const;
  int32_t LastChild(int32_t parent) const;
  int32_t PreviousSibling(int32_t node) const;

  // ---- keeping the index in step with an edit ----
  // Replaces the nodes [first, first + removed) by `added` (offsets and indices final), moves
  // the nodes after them by `delta` text units and by the change in count, and moves the closing
  // offsets of `ancestor` and all its ancestors by `delta` (their subtrees by the count). Saved
  // positions and the cursor follow: a parent among the removed nodes forgets the position, a
  // current element among them becomes `currentForRemoved`.
  void Splice(size_t first, size_t removed, const xml::XmlNode* added, size_t addedCount, int64_t delta,
              int32_t ancestor, int32_t currentForRemoved);
};

}  // namespace qlx
