// The code-page table shared by the Windows and POSIX converters.
#include "platform/codepage.h"

#include <cstddef>

namespace qlx::platform {

namespace {

// Both finders hand out pointers into the static kCodePages, so a result is not to be freed and
// stays valid for the whole run. The row order carries meaning: DefaultAnsiCodePage takes row 0,
// and an alias or number found in two rows would resolve to the earlier one.
struct CodePageRow {
  CodePage codePage;
  // Every name the row answers to, normalised (lower case, no '-' or '_'), separated by spaces.
  const char* aliases;
};

// Only ASCII-compatible code pages: the markup of a document must read the same in all of them.
const CodePageRow kCodePages[] = {
    {{"windows-1252", 1252, "CP1252", true}, "windows1252 cp1252 xcp1252"},
    {{"windows-1250", 1250, "CP1250", true}, "windows1250 cp1250 xcp1250"},
    {{"windows-1251", 1251, "CP1251", true}, "windows1251 cp1251 xcp1251"},
    {{"windows-1253", 1253, "CP1253", true}, "windows1253 cp1253 xcp1253"},
    {{"windows-1254", 1254, "CP1254", true}, "windows1254 cp1254 xcp1254"},
    {{"windows-1255", 1255, "CP1255", true}, "windows1255 cp1255 xcp1255"},
    {{"windows-1256", 1256, "CP1256", true}, "windows1256 cp1256 xcp1256"},
    {{"windows-1257", 1257, "CP1257", true}, "windows1257 cp1257 xcp1257"},
    {{"windows-1258", 1258, "CP1258", true}, "windows1258 cp1258 xcp1258"},
    {{"windows-874", 874, "CP874", true}, "windows874 cp874"},
    {{"iso-8859-1", 28591, "ISO-8859-1", true}, "iso88591 latin1 l1 isoir100 cp819 ibm819"},
    {{"iso-8859-2", 28592, "ISO-8859-2", true}, "iso88592 latin2 l2"},
    {{"iso-8859-3", 28593, "ISO-8859-3", true}, "iso88593 latin3 l3"},
    {{"iso-8859-4", 28594, "ISO-8859-4", true}, "iso88594 latin4 l4"},
    {{"iso-8859-5", 28595, "ISO-8859-5", true}, "iso88595 cyrillic"},
    {{"iso-8859-6", 28596, "ISO-8859-6", true}, "iso88596 arabic"},
    {{"iso-8859-7", 28597, "ISO-8859-7", true}, "iso88597 greek"},
    {{"iso-8859-8", 28598, "ISO-8859-8", true}, "iso88598 hebrew"},
    {{"iso-8859-9", 28599, "ISO-8859-9", true}, "iso88599 latin5 l5"},
    {{"iso-8859-13", 28603, "ISO-8859-13", true}, "iso885913 latin7"},
    {{"iso-8859-15", 28605, "ISO-8859-15", true}, "iso885915 latin9"},
    {{"koi8-r", 20866, "KOI8-R", true}, "koi8r"},
    {{"koi8-u", 21866, "KOI8-U", true}, "koi8u"},
    {{"ibm437", 437, "CP437", true}, "ibm437 cp437"},
    {{"ibm850", 850, "CP850", true}, "ibm850 cp850"},
    {{"ibm866", 866, "CP866", true}, "ibm866 cp866"},
    {{"us-ascii", 20127, "ASCII", true}, "usascii ascii"},
    {{"shift_jis", 932, "CP932", false}, "shiftjis sjis mskanji windows31j cp932 xsjis"},
    {{"euc-jp", 20932, "EUC-JP", false}, "eucjp xeucjp"},
    {{"gbk", 936, "CP936", false}, "gbk gb2312 cp936 xgbk"},
    {{"big5", 950, "CP950", false}, "big5 cp950 csbig5"},
    {{"euc-kr", 949, "CP949", false}, "euckr ksc56011987 cp949 uhc"},
};

// Lower case without '-' and '_'; false when the name holds anything else than ASCII letters,
// digits and those separators (or is too long to be a code page name).
bool Normalise(std::string_view name, char (&out)[40], size_t& length) {
  // The result is no C string: out gets no terminator, and length alone marks its end. On false,
  // out and length may hold a partly built name.
  length = 0;
  for (char c : name) {
    if (c == '-' || c == '_') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Only kept characters count towards the limit: 40 fit, and the 41st makes the name fail
    // instead of being cut to something that might match an alias.
    if (!plain || length == sizeof(out)) return false;
    out[length++] = c;
  }
  // An empty name, or one of separators only such as "-_", has nothing left to look up and fails.
  return length > 0;
}

// Compares whole words, not substrings: in "iso88591 latin1 l1", a wanted "latin" matches nothing,
// while "l1" is found as a word of its own.
bool HasAlias(const char* aliases, std::string_view wanted) {
  const std::string_view list(aliases);
  size_t start = 0;
  while (start < list.size()) {
    size_t stop = list.find(' ', start);
    if (stop == std::string_view::npos) stop = list.size();
    if (list.substr(start, stop - start) == wanted) return true;
    // Steps over the space. After the last word stop is list.size(), so start lands one past the
    // end and the loop condition ends the search.
    start = stop + 1;
  }
  return false;
}

}  // namespace

// A name such as "ISO_8859-1" is reduced to "iso88591" and then looked for row by row. The
// canonical name field is not consulted, so a new row answers to its own name only if that is
// listed among its aliases.
const CodePage* FindCodePage(std::string_view name) {
  char normalised[40];
  size_t length = 0;
  if (!Normalise(name, normalised, length)) return nullptr;
  const std::string_view wanted(normalised, length);
  for (const CodePageRow& row : kCodePages) {
    if (HasAlias(row.aliases, wanted)) return &row.codePage;
  }
  return nullptr;
}

const CodePage* FindCodePageById(uint32_t windowsId) {
  for (const CodePageRow& row : kCodePages) {
    if (row.codePage.windowsId == windowsId) return &row.codePage;
  }
  return nullptr;
}

const CodePage& DefaultAnsiCodePage() { return kCodePages[0].codePage; }

}  // namespace qlx::platform
