// CXmlDocument: the text-preserving XML engine of the property files.
//
// The document is its UTF-16 text plus an index of its elements. Every edit changes the text in
// place, so that whatever an edit does not touch (declaration, comments, foreign elements, white
// space, quoting) is written back byte for byte. A cursor (a current parent element, and among
// its children a current element or none) drives the lookups and edits; the parent may be the
// document level itself, above the root element.
//
// Malformed text never crashes or reads out of bounds: parsing marks the document ill-formed and
// keeps the elements that were whole before the first error (an element still open there is
// dropped with everything in it), so that an edit never lands in damaged text. Memory grows with
// the text only (no entity is expanded, nesting costs no stack). Not safe for concurrent use.
//
// Implementation: xml_document.cpp (text, files, cursor), xml_edit.cpp (edits), xml_parser.cpp
// (the index), xml_encoding.cpp (bytes), xml_entities.cpp (escaping), xml_base64.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qlx {

// How the text is written back (as it was read, except for the ANSI fallback).
enum class DocumentEncoding : uint8_t {
  // No byte-order mark: a new document, a file in UTF-8 without a mark, and a file that had
  // neither mark nor declaration and was read in the ANSI code page.
  kUtf8,
  kUtf8Bom,        // EF BB BF
  kUtf16LE,        // FF FE
  kUtf16BE,        // FE FF
  kCodePage,       // the code page named by the declaration (see CodePageName())
  kUtf16LENoMark,  // UTF-16LE without a mark, recognised by its declaration; written without one
  kUtf16BENoMark,  // the same, big-endian
};

class CXmlDocument {
 public:
  CXmlDocument();
  ~CXmlDocument();
  CXmlDocument(const CXmlDocument&) = delete;
  CXmlDocument& operator=(const CXmlDocument&) = delete;

  // ---- text and files ----
  // Reads a whole file (read sharing only), decodes it to UTF-16 and remembers its encoding; does
  // not parse. No error, or the error of reading it (platform/fs.h); on an error the document is
  // unchanged.
  platform::Error ReadDocumentFile(const std::u16string& path);
  // Decodes raw file bytes as ReadDocumentFile does (for tests and the fuzzers). Detection: a
  // byte-order mark; else UTF-16 without a mark when the bytes begin with "<?" in UTF-16; else the
  // encoding that an XML declaration in the first 1024 bytes names (UTF-8, or a code page of
  // platform/codepage.h); else UTF-8 when the first byte is '<' or the bytes are valid UTF-8;
  // else the ANSI code page. Bytes that form no character decode as U+FFFD (one per byte that
  // begins no valid UTF-8 sequence); they, and a lone surrogate in UTF-16, make the next
  // ParseDocument mark the document ill-formed. The index is emptied until ParseDocument.
  void LoadBytes(std::string_view bytes);
  // Builds the element index of the text; marks the document ill-formed when the text is not
  // well-formed XML (see xml_index.h) or its bytes did not decode cleanly. Several top-level
  // elements are not ill-formed, but fail CheckDocument. Resets the cursor to the document level
  // and forgets saved positions.
  void ParseDocument();
  bool IsIllFormed() const;
  // true when not ill-formed, a root element exists, and no element follows the root.
  bool CheckDocument() const;
  // The whole text in the encoding of Encoding() (UTF-8 with no mark for a new document). In a
  // code page, a character that it lacks becomes '?' (attribute values never hold one: see
  // SetAttribute). Empty when the platform cannot convert the code page any more.
  std::string EncodeDocument() const;
  // Hands EncodeDocument()'s bytes to `use` from a buffer that goes on to the next document once
  // `use` returns (see xml_spare_buffers.h): a save of a large file allocates and faults in no new
  // memory. false, without calling `use`, when the text cannot be encoded; otherwise what `use`
  // returns. The bytes are valid only while `use` runs.
  bool UseEncodedDocument(const std::function<bool(std::string_view bytes)>& use) const;
  // Writes EncodeDocument() to the path (created or truncated, no sharing, write-through). false,
  // and the file untouched, when the text cannot be encoded.
  bool WriteDocumentFile(const std::u16string& path) const;
  // Replaces the whole text and parses it; the remembered encoding stays.
  void SetDocumentText(std::u16string_view text);
  const std::u16string& DocumentText() const;
  DocumentEncoding Encoding() const;
  // The canonical name of the code page the text was decoded from ("windows-1252", "shift_jis"):
  // the declared one for kCodePage, the ANSI code page for a file read through the ANSI fallback;
  // empty for UTF-8 and UTF-16.
  std::string CodePageName() const;

  // ---- cursor ----
  // Among the children of the current parent that follow the current element (all of them when
  // there is none), the first element named `name` becomes current. false changes nothing.
  bool FindElement(std::u16string_view name);
  // FindElement(name) until the current element's AttributeEquals(attribute, value): true at the
  // first such element; false when none follows, with the cursor where that loop leaves it (at
  // the last element named `name`, or unchanged when there is none). One walk without a call per
  // sibling: the lookup of a port among hundreds.
  bool FindElementWithAttribute(std::u16string_view name, std::u16string_view attribute, std::u16string_view value);
  // The current element becomes the parent, with no current element. false without one.
  bool EnterElement();
  // No current element: the next FindElement starts at the parent's first child.
  void ResetLevel();
  // The document level becomes the parent, with no current element.
  void ResetToDocument();
  // Keeps the cursor under `name` (replacing what was kept under it) until the next parse.
  void SavePosition(std::u16string_view name);
  // The cursor kept under `name`; false, with the cursor unchanged, when nothing is kept there.
  bool RestorePosition(std::u16string_view name);
  bool HasCurrentElement() const;

  // ---- edits (laid out as the property files are: one element per line, CR LF, no indent) ----
  // Every edit changes only the text it names; the index, the cursor and the saved positions
  // follow it. A false result changes nothing.
  //
  // Inserts an empty element `<name/>` followed by CR LF after the current element, or after the
  // last child element of the parent when there is none. The insertion point is the end of that
  // sibling, moved over white space when '<' follows it. Into a parent without child elements
  // it goes at the end of the content; an empty-element parent is split into start tag, CR LF,
  // the new line and the end tag (whatever followed the parent stays after its end tag). A CR LF
  // goes first when the point does not follow white space, so that the element begins its line
  // (this also gives `<p>` CR LF `<name/>` CR LF `</p>` for a parent written as `<p></p>`).
  // At the document level with no element it goes at the end of the text ("<xmlroot/>\r\n" for
  // an empty document). The new element becomes current. false for a name that is no XML name,
  // and at the document level of an ill-formed document, where it could only follow damage.
  bool AddElement(std::u16string_view name);
  // Removes the current element with its content and the white space after it (when that white
  // space is followed by '<' or ends the text); the preceding sibling, or none, becomes current.
  // A saved position inside the removed element is forgotten; one at the removed element moves
  // to the preceding sibling, as the cursor does.
  bool RemoveElement();
  // The decoded value of an attribute of the current element (the first of that name); empty
  // when absent or no element. See xml_entities.h for the references that are decoded.
  std::u16string GetAttribute(std::u16string_view name) const;
  // The same value into `out` (replaced), reusing its room: the form for loops over many elements.
  void GetAttribute(std::u16string_view name, std::u16string& out) const;
  // The same value as a view: of the document's text when the raw value holds no reference,
  // otherwise of `scratch`, into which it is decoded. Valid until the next edit of the document or
  // the next use of `scratch`.
  std::u16string_view AttributeView(std::u16string_view name, std::u16string& scratch) const;
  // true when GetAttribute(name) would equal `value`; allocates nothing unless the raw value holds
  // a reference.
  bool AttributeEquals(std::u16string_view name, std::u16string_view value) const;
  // Replaces the value in place (keeping its quotes), or appends ` name="value"` after the last
  // attribute of the start tag. The value is escaped ('&' '<' '>' '\'' '"' as entities, all else
  // as it is); in a code-page document a character that the code page lacks is written as a
  // character reference. false without a current element or for a name that is no XML name.
  bool SetAttribute(std::u16string_view name, std::u16string_view value);
  // The raw text between the current element's start and end tags; empty for an empty-element
  // tag or without a current element.
  std::u16string GetInnerMarkup() const;
  // Replaces the current element's content by markup (parsed as element content), adding no line
  // breaks; an empty-element tag becomes a start and an end tag even for empty markup. false,
  // changing nothing, when the markup is not well-formed content (or holds a lone surrogate).
  // Saved positions inside the old content are forgotten.
  bool SetInnerMarkup(std::u16string_view markup);

  // A self-check for tests and fuzzers: true when the index is exactly what parsing the current
  // text afresh would build, and the cursor and every saved position name elements of it.
  bool IndexMatchesText() const;

  // ---- values ----
  // Base64 in lines: CR LF first, CR LF after every 64 characters, and after the last group only
  // when it holds padding or completes a line. Empty data is CR LF alone.
  static std::u16string EncodeBase64(const uint8_t* data, size_t size);
  // Skips CR and LF; every other character is one digit ('=' padding; a character outside the
  // alphabet counts as a digit of value 0). Trailing '=' end the data; a last group of two or
  // three digits gives one or two bytes. Empty when the data would exceed 4092 bytes.
  static std::vector<uint8_t> DecodeBase64(std::u16string_view text);
  static constexpr size_t kMaxBinaryBytes = 4092;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qlx
