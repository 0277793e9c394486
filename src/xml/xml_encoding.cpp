#include "xml/xml_encoding.h"

#include <cstdint>
#include <cstring>

#include "platform/codepage.h"
#include "xml/xml_index.h"

namespace qlx::xml {

namespace {

// ---- UTF-8 ---------------------------------------------------------------------------------

// Decodes into `out` (replaced); false when some byte began no valid sequence (it became
// U+FFFD and decoding went on with the next byte). The units go through a small buffer on the
// stack, so that the text is written once and never filled beforehand; ASCII runs go sixteen
// bytes at a time.
bool DecodeUtf8(std::string_view bytes, std::u16string& out) {
  out.clear();
  out.reserve(bytes.size());  // never more units than bytes (a no-op when the caller made room)
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  constexpr size_t kChunk = 2048;
  char16_t chunk[kChunk];
  bool valid = true;
  size_t i = 0;
  while (i < n) {
    char16_t* o = chunk;
    // Room for one more ASCII run of sixteen or one sequence of two units.
    char16_t* const limit = chunk + kChunk - 16;
    while (i < n && o < limit) {
      if (n - i >= 16) {
        uint64_t words[2];
        std::memcpy(words, s + i, 16);
        if (((words[0] | words[1]) & 0x8080808080808080ull) == 0) {
          for (int k = 0; k < 16; ++k) o[k] = s[i + k];
          o += 16;
          i += 16;
          continue;
        }
      }
      const unsigned b0 = s[i];
      if (b0 < 0x80) {
        *o++ = static_cast<char16_t>(b0);
        ++i;
        continue;
      }
      size_t length = 0;
      uint32_t cp = 0;
      uint32_t minimum = 0;
      if ((b0 & 0xE0) == 0xC0) {
        length = 2, cp = b0 & 0x1F, minimum = 0x80;
      } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, cp = b0 & 0x0F, minimum = 0x800;
      } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, cp = b0 & 0x07, minimum = 0x10000;
      }
      bool ok = length != 0 && n - i >= length;
      for (size_t k = 1; ok && k < length; ++k) {
        const unsigned b = s[i + k];
        ok = (b & 0xC0) == 0x80;
        cp = (cp << 6) | (b & 0x3F);
      }
      ok = ok && cp >= minimum && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
      if (!ok) {
        *o++ = u'\uFFFD';
        ++i;
        valid = false;
      } else if (cp < 0x10000) {
        *o++ = static_cast<char16_t>(cp);
        i += length;
      } else {
        cp -= 0x10000;
        *o++ = static_cast<char16_t>(0xD800 + (cp >> 10));
        *o++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        i += length;
      }
    }
    out.append(chunk, static_cast<size_t>(o - chunk));
  }
  return valid;
}

// A lone surrogate becomes U+FFFD (UTF-8 cannot hold it). Through a buffer on the stack, like
// the decoder, so that the output is written once; ASCII runs go sixteen units at a time.
void AppendUtf8(std::u16string_view text, std::string& out) {
  out.reserve(out.size() + text.size() + text.size() / 8);
  constexpr size_t kChunk = 4096;
  char chunk[kChunk];
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    char* o = chunk;
    char* const limit = chunk + kChunk - 16;  // room for an ASCII run of sixteen or the longest sequence
    while (i < n && o < limit) {
      if (n - i >= 16) {
        uint64_t units[4];
        std::memcpy(units, text.data() + i, sizeof(units));
        // Sixteen ASCII units, in either byte order.
        if (((units[0] | units[1] | units[2] | units[3]) & 0xFF80FF80FF80FF80ull) == 0) {
          for (int k = 0; k < 16; ++k) o[k] = static_cast<char>(text[i + k]);
          o += 16;
          i += 16;
          continue;
        }
      }
      uint32_t c = text[i++];
      if (c < 0x80) {
        *o++ = static_cast<char>(c);
        continue;
      }
      if (c >= 0xD800 && c <= 0xDFFF) {
        if (c <= 0xDBFF && i < n && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (text[i] - 0xDC00u);
          ++i;
        } else {
          c = 0xFFFD;
        }
      }
      if (c < 0x800) {
        *o++ = static_cast<char>(0xC0 | (c >> 6));
      } else if (c < 0x10000) {
        *o++ = static_cast<char>(0xE0 | (c >> 12));
        *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      } else {
        *o++ = static_cast<char>(0xF0 | (c >> 18));
        *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      }
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    out.append(chunk, static_cast<size_t>(o - chunk));
  }
}

// ---- UTF-16 --------------------------------------------------------------------------------

// Decodes the units of `bytes` (no mark); false when an odd last byte or a lone surrogate
// was met. Every unit is kept as it stands, so the file writes back byte for byte.
bool DecodeUtf16(std::string_view bytes, bool bigEndian, std::u16string& out) {
  const size_t units = bytes.size() / 2;
  out.assign(units + (bytes.size() % 2), u'\0');
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < units; ++i) {
    const unsigned lo = s[2 * i + (bigEndian ? 1 : 0)];
    const unsigned hi = s[2 * i + (bigEndian ? 0 : 1)];
    out[i] = static_cast<char16_t>(lo | (hi << 8));
  }
  if (bytes.size() % 2 != 0) out[units] = u'\uFFFD';
  return bytes.size() % 2 == 0 && !HasLoneSurrogate(out);
}

// A lone surrogate becomes U+FFFD, as in UTF-8: written as it stands it would make the file fail
// to decode cleanly when it is read back, and a document that did is never saved again.
void AppendUtf16(std::u16string_view text, bool bigEndian, std::string& out) {
  const size_t start = out.size();
  out.resize(start + text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDFFF) {
      const bool paired = c <= 0xDBFF ? i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF
                                      : i > 0 && text[i - 1] >= 0xD800 && text[i - 1] <= 0xDBFF;
      if (!paired) c = 0xFFFD;
    }
    out[start + 2 * i + (bigEndian ? 1 : 0)] = static_cast<char>(c & 0xFF);
    out[start + 2 * i + (bigEndian ? 0 : 1)] = static_cast<char>(c >> 8);
  }
}

// ---- the declaration -----------------------------------------------------------------------

bool BeginsWithDeclaration(std::u16string_view text) { return text.size() >= 2 && text[0] == u'<' && text[1] == u'?'; }

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The "encoding" pseudo-attribute of an XML declaration that ends within the first 1024
// bytes (white space may precede it); false when there is none.
bool DeclaredEncoding(std::string_view bytes, std::string_view& name) {
  const std::string_view window = bytes.substr(0, 1024);
  size_t i = 0;
  while (i < window.size() && IsAsciiSpace(window[i])) ++i;
  if (window.substr(i, 5) != "<?xml") return false;
  i += 5;
  if (i >= window.size() || !IsAsciiSpace(window[i])) return false;
  const size_t close = window.find("?>", i);
  if (close == std::string_view::npos) return false;
  const std::string_view declaration = window.substr(0, close);
  while (i < declaration.size()) {
    while (i < declaration.size() && IsAsciiSpace(declaration[i])) ++i;
    const size_t nameStart = i;
    while (i < declaration.size() && declaration[i] != '=' && !IsAsciiSpace(declaration[i])) ++i;
    const std::string_view attribute = declaration.substr(nameStart, i - nameStart);
    while (i < declaration.size() && IsAsciiSpace(declaration[i])) ++i;
    if (attribute.empty() || i >= declaration.size() || declaration[i] != '=') return false;
    ++i;
    while (i < declaration.size() && IsAsciiSpace(declaration[i])) ++i;
    if (i >= declaration.size() || (declaration[i] != '"' && declaration[i] != '\'')) return false;
    const char quote = declaration[i++];
    const size_t valueEnd = declaration.find(quote, i);
    if (valueEnd == std::string_view::npos) return false;
    if (attribute == "encoding") {
      name = declaration.substr(i, valueEnd - i);
      return true;
    }
    i = valueEnd + 1;
  }
  return false;
}

// Lower case, without '-' and '_'.
std::string Simplified(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '-' || c == '_') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

bool IsUtf8Name(std::string_view name) {
  const std::string simple = Simplified(name);
  return simple == "utf8";
}

bool IsUtf16Name(std::string_view name) {
  const std::string simple = Simplified(name);
  return simple == "utf16" || simple == "utf16le" || simple == "utf16be" || simple == "ucs2" ||
         simple == "unicode" || simple == "iso10646ucs2";
}

bool StartsWith(std::string_view bytes, const char* prefix, size_t length) {
  return bytes.size() >= length && std::memcmp(bytes.data(), prefix, length) == 0;
}

// No mark and no usable declaration.
void DecodeUndeclared(std::string_view bytes, DecodedDocument& out) {
  const bool valid = DecodeUtf8(bytes, out.text);
  if (valid || bytes[0] == '<') {
    out.encoding = DocumentEncoding::kUtf8;
    out.damaged = !valid;
    return;
  }
  const platform::CodePage& ansi = platform::AnsiCodePage();
  std::u16string text;
  bool damaged = false;
  if (platform::DecodeCodePage(ansi, bytes, text, damaged)) {
    out.text.swap(text);
    out.codePage = &ansi;
    out.damaged = damaged;
  } else {
    out.damaged = true;  // the UTF-8 reading with its replacements stands
  }
  out.encoding = DocumentEncoding::kUtf8;
}

}  // namespace

void DecodeDocumentBytes(std::string_view bytes, DecodedDocument& out) {
  out.text.clear();  // its capacity is used
  out.encoding = DocumentEncoding::kUtf8;
  out.codePage = nullptr;
  out.damaged = false;
  if (bytes.empty()) return;
  if (StartsWith(bytes, "\xEF\xBB\xBF", 3)) {
    out.encoding = DocumentEncoding::kUtf8Bom;
    out.damaged = !DecodeUtf8(bytes.substr(3), out.text);
    return;
  }
  if (StartsWith(bytes, "\xFF\xFE", 2) || StartsWith(bytes, "\xFE\xFF", 2)) {
    const bool bigEndian = bytes[0] == '\xFE';
    out.encoding = bigEndian ? DocumentEncoding::kUtf16BE : DocumentEncoding::kUtf16LE;
    out.damaged = !DecodeUtf16(bytes.substr(2), bigEndian, out.text);
    return;
  }
  if (StartsWith(bytes, "<\0?\0", 4) || StartsWith(bytes, "\0<\0?", 4)) {
    const bool bigEndian = bytes[0] == '\0';
    out.encoding = bigEndian ? DocumentEncoding::kUtf16BENoMark : DocumentEncoding::kUtf16LENoMark;
    out.damaged = !DecodeUtf16(bytes, bigEndian, out.text);
    return;
  }
  std::string_view declared;
  if (DeclaredEncoding(bytes, declared) && !IsUtf16Name(declared)) {
    if (IsUtf8Name(declared)) {
      out.encoding = DocumentEncoding::kUtf8;
      out.damaged = !DecodeUtf8(bytes, out.text);
      return;
    }
    const platform::CodePage* codePage = platform::FindCodePage(declared);
    bool damaged = false;
    if (codePage != nullptr && platform::DecodeCodePage(*codePage, bytes, out.text, damaged)) {
      out.encoding = DocumentEncoding::kCodePage;
      out.codePage = codePage;
      out.damaged = damaged;
      return;
    }
  }
  DecodeUndeclared(bytes, out);
}

bool EncodeDocumentText(std::u16string_view text, DocumentEncoding encoding, const platform::CodePage* codePage,
                        std::string& out) {
  out.clear();
  switch (encoding) {
    case DocumentEncoding::kUtf8:
      AppendUtf8(text, out);
      return true;
    case DocumentEncoding::kUtf8Bom:
      out = "\xEF\xBB\xBF";
      AppendUtf8(text, out);
      return true;
    case DocumentEncoding::kUtf16LE:
      out = "\xFF\xFE";
      AppendUtf16(text, false, out);
      return true;
    case DocumentEncoding::kUtf16BE:
      out = "\xFE\xFF";
      AppendUtf16(text, true, out);
      return true;
    // Without a mark only the declaration at the very start tells UTF-16 when the file is read
    // back: a text that no longer begins with one (replaced as a whole) is written with the mark.
    case DocumentEncoding::kUtf16LENoMark:
      if (!BeginsWithDeclaration(text)) out = "\xFF\xFE";
      AppendUtf16(text, false, out);
      return true;
    case DocumentEncoding::kUtf16BENoMark:
      if (!BeginsWithDeclaration(text)) out = "\xFE\xFF";
      AppendUtf16(text, true, out);
      return true;
    case DocumentEncoding::kCodePage: {
      bool lossy = false;
      return codePage != nullptr && platform::EncodeCodePage(*codePage, text, out, lossy);
    }
  }
  return false;
}

}  // namespace qlx::xml
