// CXmlDocument: the text-preserving XML engine of the property files.
//
// The document is its UTF-16 text plus an index of its elements. Every edit changes the text in
// place, so that whatever an edit does not touch (declaration, comments, foreign elements, white
// space, quoting) is written back byte for byte. A cursor (a current parent element, and among
// its children a current element or none) drives the lookups and edits; the parent may be the
// document level itself, above the root element.
//
// Malformed text never crashes or reads out of bounds: parsing marks the document ill-formed and
// keeps the elements it could index. Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qlx {

// How the file was encoded, and so how it is written back.
enum class DocumentEncoding : uint8_t {
  kUtf8,      // no byte-order mark (also for a new document)
  kUtf8Bom,   // EF BB BF
  kUtf16LE,   // FF FE
  kUtf16BE,   // FE FF
  kCodePage,  // the code page named by the declaration, or the ANSI code page when undeclared
};

class CXmlDocument {
 public:
  CXmlDocument();
  ~CXmlDocument();
  CXmlDocument(const CXmlDocument&) = delete;
  CXmlDocument& operator=(const CXmlDocument&) = delete;

  // ---- text and files ----
  // Reads a whole file (read sharing only), decodes it to UTF-16 and remembers its encoding; does
  // not parse. 0, or the Win32-style error of opening it (2, 3, 5, 32, others).
  uint32_t ReadDocumentFile(const std::u16string& path);
  // Decodes raw file bytes as ReadDocumentFile does (for tests and the fuzzers).
  void LoadBytes(std::string_view bytes);
  // Builds the element index of the text; marks the document ill-formed when the text is not
  // well-formed XML. Resets the cursor to the document level and forgets saved positions.
  void ParseDocument();
  bool IsIllFormed() const;
  // true when not ill-formed, a root element exists, and no element follows the root.
  bool CheckDocument() const;
  // The whole text in the remembered encoding (UTF-8 with no mark for a new document).
  std::string EncodeDocument() const;
  // Writes EncodeDocument() to the path (created or truncated, no sharing, write-through).
  bool WriteDocumentFile(const std::u16string& path) const;
  // Replaces the whole text and parses it; the remembered encoding stays.
  void SetDocumentText(std::u16string_view text);
  const std::u16string& DocumentText() const;
  DocumentEncoding Encoding() const;

  // ---- cursor ----
  // Among the children of the current parent that follow the current element (all of them when
  // there is none), the first element named `name` becomes current. false changes nothing.
  bool FindElement(std::u16string_view name);
  // The current element becomes the parent, with no current element. false without one.
  bool EnterElement();
  // No current element: the next FindElement starts at the parent's first child.
  void ResetLevel();
  // The document level becomes the parent, with no current element.
  void ResetToDocument();
  void SavePosition(std::u16string_view name);
  bool RestorePosition(std::u16string_view name);
  bool HasCurrentElement() const;

  // ---- edits (laid out as the property files are: one element per line, CR LF, no indent) ----
  // Inserts an empty element after the current element, or after the last child of the parent
  // when there is none; the new element becomes current.
  bool AddElement(std::u16string_view name);
  // Removes the current element with its content and the white space after it (when that white
  // space is followed by '<' or ends the text); the preceding sibling, or none, becomes current.
  bool RemoveElement();
  // The decoded value of an attribute of the current element; empty when absent or no element.
  std::u16string GetAttribute(std::u16string_view name) const;
  // Replaces the value in place, or appends ` name="value"` at the end of the start tag.
  bool SetAttribute(std::u16string_view name, std::u16string_view value);
  // The raw text between the current element's start and end tags; empty for an empty-element
  // tag or without a current element.
  std::u16string GetInnerMarkup() const;
  // Replaces the current element's content by markup (parsed), adding no line breaks.
  bool SetInnerMarkup(std::u16string_view markup);

  // ---- values ----
  // Base64 in lines: CR LF first, CR LF after every 64 characters, and after the last group only
  // when it holds padding or completes a line. Empty data is CR LF alone.
  static std::u16string EncodeBase64(const uint8_t* data, size_t size);
  // Skips CR and LF; empty when the data would exceed 4092 bytes.
  static std::vector<uint8_t> DecodeBase64(std::u16string_view text);
  static constexpr size_t kMaxBinaryBytes = 4092;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qlx
