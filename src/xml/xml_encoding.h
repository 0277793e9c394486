// Bytes of a property file to UTF-16 and back. Internal to src/xml.
#pragma once

#include <string>
#include <string_view>

#include "xml/xml_document.h"

namespace qlx::platform {
struct CodePage;
}

namespace qlx::xml {

struct DecodedDocument {
  std::u16string text;
  DocumentEncoding encoding = DocumentEncoding::kUtf8;
  // The code page the bytes were read in (declared, or the ANSI fallback); nullptr for UTF.
  const platform::CodePage* codePage = nullptr;
  // Some bytes formed no character (each became U+FFFD), or UTF-16 held a lone surrogate.
  bool damaged = false;
};

// Detection, in this order:
// 1. a byte-order mark: EF BB BF (UTF-8), FF FE (UTF-16LE), FE FF (UTF-16BE);
// 2. UTF-16 without a mark, recognised by the XML declaration that begins it (3C 00 3F 00 or
//    00 3C 00 3F);
// 3. the encoding named by an XML declaration within the first 1024 bytes: a UTF-8 name, or a
//    code page that the platform table knows (a UTF-16 name on 8-bit bytes, or an unknown name,
//    counts as no declaration);
// 4. UTF-8 when the first byte is '<' or the bytes are valid UTF-8;
// 5. the ANSI code page; such a file is written back in UTF-8.
// Invalid UTF-8 decodes one U+FFFD per byte that begins no valid sequence (overlong forms and
// encoded surrogates included) and marks the result damaged; UTF-16 keeps every unit as it is
// (a lone surrogate marks it damaged); an odd last byte of UTF-16 becomes U+FFFD.
void DecodeDocumentBytes(std::string_view bytes, DecodedDocument& out);

// The text in `encoding` (with the code page for kCodePage) into `out`; false when the code
// page cannot be converted. A lone surrogate becomes U+FFFD in UTF-8; a character that the code
// page lacks becomes its default character.
bool EncodeDocumentText(std::u16string_view text, DocumentEncoding encoding, const platform::CodePage* codePage,
                        std::string& out);

}  // namespace qlx::xml
