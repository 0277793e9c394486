/*
 * Converts attribute values between their raw markup form and plain UTF-16 text. Decoding copies
 * the runs between ampersands whole and tries each '&' as a numeric reference or as a name from
 * two constant tables; what is not recognised stays as written instead of failing. Escaping
 * replaces the five markup characters by entities and, when given a code page, writes the
 * characters it cannot hold as hexadecimal references, which the decoder reads back. Nothing is
 * kept between calls, and both directions go through the input once from left to right.
 */
#include "xml/xml_entities.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/codepage.h"

namespace qlx::xml {

namespace {

// HTML 4 names of U+00A0..U+00FF, in code point order.
const char* const kLatin1Names[96] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",
    "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",
    "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave",
    "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",
    "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",
    "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute",
    "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
    "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
};

// The value is a single UTF-16 unit, so a character above U+FFFF cannot be entered here.
struct NamedReference {
  const char* name;
  char16_t value;
};

// The XML five, the HTML 4 special set, and the four symbols that complete windows-1252.
const NamedReference kOtherNames[] = {
    {"amp", u'&'},       {"lt", u'<'},        {"gt", u'>'},        {"apos", u'\''},     {"quot", u'"'},
    {"OElig", 0x0152},   {"oelig", 0x0153},   {"Scaron", 0x0160},  {"scaron", 0x0161},  {"Yuml", 0x0178},
    {"fnof", 0x0192},    {"circ", 0x02C6},    {"tilde", 0x02DC},   {"ensp", 0x2002},    {"emsp", 0x2003},
    {"thinsp", 0x2009},  {"zwnj", 0x200C},    {"zwj", 0x200D},     {"lrm", 0x200E},     {"rlm", 0x200F},
    {"ndash", 0x2013},   {"mdash", 0x2014},   {"lsquo", 0x2018},   {"rsquo", 0x2019},   {"sbquo", 0x201A},
    {"ldquo", 0x201C},   {"rdquo", 0x201D},   {"bdquo", 0x201E},   {"dagger", 0x2020},  {"Dagger", 0x2021},
    {"bull", 0x2022},    {"hellip", 0x2026},  {"permil", 0x2030},  {"lsaquo", 0x2039},  {"rsaquo", 0x203A},
    {"euro", 0x20AC},    {"trade", 0x2122},
};

// Case matters, since "Auml" and "auml" are different characters. The final length test rejects a
// name that merely begins with the entry, such as "ltx" against "lt".
bool NameEquals(std::u16string_view name, const char* ascii) {
  size_t i = 0;
  for (; ascii[i] != '\0'; ++i) {
    if (i >= name.size() || name[i] != static_cast<char16_t>(ascii[i])) return false;
  }
  return i == name.size();
}

bool LookUpName(std::u16string_view name, char16_t& value) {
  for (const NamedReference& entry : kOtherNames) {
    if (NameEquals(name, entry.name)) {
      value = entry.value;
      return true;
    }
  }
  for (size_t i = 0; i < 96; ++i) {
    if (NameEquals(name, kLatin1Names[i])) {
      // The position in the table is the offset from U+00A0, so its order must not change: "copy"
      // at index 9 gives U+00A9.
      value = static_cast<char16_t>(0xA0 + i);
      return true;
    }
  }
  return false;
}

// The characters XML 1.0 allows. Zero, most control characters, surrogates, U+FFFE and U+FFFF are
// excluded, so "&#0;" and "&#xD800;" are left undecoded.
bool IsXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The -1 for a non-digit is what ends the digit loop in DecodeOne.
int DigitValue(char16_t c, bool hex) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (hex && c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (hex && c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Expects at most 0x10FFFF, which IsXmlChar has ensured. U+1F600 less 0x10000 is 0xF600, giving
// the pair D83D DE00.
void AppendCodePoint(std::u16string& out, uint32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

bool IsAsciiAlphanumeric(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// Decodes the reference at raw[pos] ('&') into `out`; returns its length, or 0 when it is to
// stay as written. Scans only as far as the reference can reach, so that decoding stays linear.
size_t DecodeOne(std::u16string_view raw, size_t pos, std::u16string& out) {
  size_t i = pos + 1;
  if (i < raw.size() && raw[i] == u'#') {
    ++i;
    // Only a lower-case 'x' starts a hexadecimal reference; "&#X41;" has no decimal digit after
    // '#' and stays as written.
    const bool hex = i < raw.size() && raw[i] == u'x';
    if (hex) ++i;
    const size_t first = i;
    uint32_t value = 0;
    int digit = 0;
    while (i < raw.size() && (digit = DigitValue(raw[i], hex)) >= 0) {
      // Saturates above the last code point, so that long digit runs cannot overflow.
      value = value > 0x10FFFF ? value : value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
      ++i;
    }
    // Every refusal comes before anything is appended, because the caller then writes the '&'
    // itself. A saturated value is refused by IsXmlChar.
    if (i == first || i >= raw.size() || raw[i] != u';' || !IsXmlChar(value)) return 0;
    AppendCodePoint(out, value);
    return i + 1 - pos;
  }
  // Every name of the tables is ASCII letters and digits; anything else is unknown anyway.
  const size_t first = i;
  while (i < raw.size() && i - first <= 8 && IsAsciiAlphanumeric(raw[i])) ++i;
  // The scan takes at most nine characters and the longest table name has six, so a longer run can
  // be given up without looking for its end.
  if (i >= raw.size() || raw[i] != u';') return 0;
  char16_t value = 0;
  if (!LookUpName(raw.substr(first, i - first), value)) return 0;
  out.push_back(value);
  return i + 1 - pos;
}

bool IsSurrogatePair(std::u16string_view text, size_t i) {
  return text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
         text[i + 1] <= 0xDFFF;
}

// Digits come out lowest first and are appended in reverse: 0x20AC yields C, A, 0, 2 and is
// written "&#x20AC;".
void AppendHexReference(std::u16string& out, uint32_t c) {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  char16_t digits[8];
  size_t count = 0;
  do {
    digits[count++] = kHex[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out.append(u"&#x");
  while (count > 0) out.push_back(digits[--count]);
  out.push_back(u';');
}

// true when the character (one unit, or a surrogate pair) survives the code page.
bool CodePageHolds(const platform::CodePage& codePage, std::u16string_view character) {
  std::string bytes;
  bool lossy = false;
  // A conversion that fails outright counts like a lossy one.
  return platform::EncodeCodePage(codePage, character, bytes, lossy) && !lossy;
}

// The reference an attribute value writes for a character of the markup, or nullptr.
const char16_t* MarkupReference(char16_t c) {
  // Both kinds of quote are escaped, so the result fits an attribute delimited by either.
  switch (c) {
    case u'&': return u"&amp;";
    case u'<': return u"&lt;";
    case u'>': return u"&gt;";
    case u'\'': return u"&apos;";
    case u'"': return u"&quot;";
    default: return nullptr;
  }
}

}  // namespace

// With a null code page only markup is escaped. In a code page without the euro sign, "a<€"
// becomes "a&lt;&#x20AC;".
std::u16string EscapeAttributeValue(std::u16string_view value, const platform::CodePage* codePage) {
  // Character by character only when the value as a whole does not survive the code page.
  if (codePage != nullptr) {
    const bool ascii = std::all_of(value.begin(), value.end(), [](char16_t c) { return c < 0x80; });
    // Clearing the pointer switches off the costly test per character in the loop below.
    if (ascii || CodePageHolds(*codePage, value)) codePage = nullptr;
  }
  std::u16string out;
  out.reserve(value.size() + 8);
  for (size_t i = 0; i < value.size(); ++i) {
    const char16_t c = value[i];
    if (const char16_t* reference = MarkupReference(c)) {
      out.append(reference);
      continue;
    }
    if (codePage == nullptr || c < 0x80) {
      out.push_back(c);
      continue;
    }
    // A surrogate pair is tested and written as one character, since neither half means anything
    // alone.
    const size_t length = IsSurrogatePair(value, i) ? 2 : 1;
    const std::u16string_view character = value.substr(i, length);
    if (CodePageHolds(*codePage, character)) {
      out.append(character);
    } else if (length == 2) {
      AppendHexReference(out, 0x10000 + ((static_cast<uint32_t>(c) - 0xD800) << 10) + (value[i + 1] - 0xDC00));
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out.push_back(c);  // a lone surrogate has no reference either; the encoder replaces it
    } else {
      AppendHexReference(out, c);
    }
    // The loop's own increment passes the first unit; this passes the second of a pair.
    i += length - 1;
  }
  return out;
}

// Appends without clearing `out`. With no '&' the first append copies everything and the loop does
// not run.
void AppendDecodedReferences(std::u16string_view raw, std::u16string& out) {
  size_t pos = raw.find(u'&');
  out.append(raw.substr(0, pos));
  while (pos < raw.size()) {
    const size_t decoded = DecodeOne(raw, pos, out);
    if (decoded == 0) {
      // Only the '&' is given up; the text after it is copied as usual, so "&foo&lt;" gives
      // "&foo<".
      out.push_back(u'&');
      ++pos;
    } else {
      // Decoded output is not scanned again: "&amp;lt;" gives "&lt;", not "<".
      pos += decoded;
    }
    const size_t next = raw.find(u'&', pos);
    const size_t stop = next == std::u16string_view::npos ? raw.size() : next;
    out.append(raw.substr(pos, stop - pos));
    pos = stop;
  }
}

std::u16string DecodeReferences(std::u16string_view raw) {
  std::u16string out;
  // Enough room for any result, as a reference is always longer than the one or two units it
  // decodes to.
  out.reserve(raw.size());
  AppendDecodedReferences(raw, out);
  return out;
}

}  // namespace qlx::xml
