// POSIX code-page conversions through iconv, with the Windows meaning of each table.
#include "platform/codepage.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstring>

namespace qlx::platform {

namespace {

// One conversion descriptor, closed on every path.
class IconvHandle {
 public:
  IconvHandle(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~IconvHandle() {
    if (Valid()) iconv_close(cd_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  bool Valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t Get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Windows gives the five bytes that windows-1252 leaves undefined the C1 controls of the same
// value, and so reads and writes them unchanged; glibc refuses them. Matching Windows keeps such
// bytes intact on Linux too.
bool IsUndefined1252(uint32_t value) {
  return value == 0x81 || value == 0x8D || value == 0x8F || value == 0x90 || value == 0x9D;
}

void AppendLE(std::string& out, char16_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

}  // namespace

bool DecodeCodePage(const CodePage& codePage, std::string_view bytes, std::u16string& out, bool& damaged) {
  IconvHandle cd("UTF-16LE", codePage.iconvName);
  if (!cd.Valid()) return false;
  damaged = false;
  // Every input byte gives at most one UTF-16 unit (a replacement included), and four bytes
  // at most two units, so twice the input always suffices.
  std::string wide(bytes.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char* outPtr = &wide[0];
  size_t outLeft = wide.size();
  while (inLeft > 0) {
    if (iconv(cd.Get(), &in, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1)) break;
    if (errno != EILSEQ && errno != EINVAL) return false;
    const auto byte = static_cast<unsigned char>(*in);
    char16_t replacement = u'\uFFFD';
    if (codePage.windowsId == 1252 && IsUndefined1252(byte)) {
      replacement = byte;
    } else {
      damaged = true;
    }
    if (outLeft < 2) return false;
    outPtr[0] = static_cast<char>(replacement & 0xFF);
    outPtr[1] = static_cast<char>(replacement >> 8);
    outPtr += 2;
    outLeft -= 2;
    ++in;
    --inLeft;
    iconv(cd.Get(), nullptr, nullptr, nullptr, nullptr);  // a new character starts in the initial state
  }
  const size_t units = (wide.size() - outLeft) / 2;
  std::u16string text(units, u'\0');
  for (size_t i = 0; i < units; ++i) {
    text[i] = static_cast<char16_t>(static_cast<unsigned char>(wide[2 * i]) |
                                    (static_cast<unsigned char>(wide[2 * i + 1]) << 8));
  }
  out.swap(text);
  return true;
}

bool EncodeCodePage(const CodePage& codePage, std::u16string_view text, std::string& out, bool& lossy) {
  IconvHandle cd(codePage.iconvName, "UTF-16LE");
  if (!cd.Valid()) return false;
  lossy = false;
  std::string wide;
  wide.reserve(text.size() * 2);
  for (char16_t unit : text) AppendLE(wide, unit);

  std::string bytes(text.size() * 2 + 16, '\0');
  char* in = &wide[0];
  size_t inLeft = wide.size();
  size_t used = 0;
  // The input first, then one call without input that closes any shift state.
  for (bool flushing = inLeft == 0;;) {
    char* outPtr = &bytes[used];
    size_t outLeft = bytes.size() - used;
    const size_t result = flushing ? iconv(cd.Get(), nullptr, nullptr, &outPtr, &outLeft)
                                   : iconv(cd.Get(), &in, &inLeft, &outPtr, &outLeft);
    const int error = result == static_cast<size_t>(-1) ? errno : 0;
    used = bytes.size() - outLeft;
    if (error == E2BIG) {
      bytes.resize(bytes.size() * 2);
      continue;
    }
    if (!flushing && (error == EILSEQ || error == EINVAL)) {
      // The unit at `in` (with its low surrogate, when it opens a pair) has no character here.
      const size_t offset = static_cast<size_t>(in - wide.data()) / 2;
      const char16_t unit = text[offset];
      size_t skip = 1;
      if (unit >= 0xD800 && unit <= 0xDBFF && offset + 1 < text.size() && text[offset + 1] >= 0xDC00 &&
          text[offset + 1] <= 0xDFFF) {
        skip = 2;
      }
      if (used == bytes.size()) bytes.resize(bytes.size() * 2);
      if (codePage.windowsId == 1252 && IsUndefined1252(unit)) {
        bytes[used++] = static_cast<char>(unit);
      } else {
        bytes[used++] = '?';
        lossy = true;
      }
      in += 2 * skip;
      inLeft -= 2 * skip;
      flushing = inLeft == 0;
      continue;
    }
    if (error != 0) return false;
    if (flushing) break;
    flushing = true;
  }
  bytes.resize(used);
  out.swap(bytes);
  return true;
}

const CodePage& AnsiCodePage() {
  // The locale is read once, without touching the process's own locale.
  static const CodePage* const ansi = [] {
    const CodePage* found = nullptr;
    locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (locale != static_cast<locale_t>(nullptr)) {
      const char* codeset = nl_langinfo_l(CODESET, locale);
      if (codeset != nullptr) found = FindCodePage(codeset);
      freelocale(locale);
    }
    if (found == nullptr || !found->singleByte || found->windowsId == 20127) found = &DefaultAnsiCodePage();
    return found;
  }();
  return *ansi;
}

}  // namespace qlx::platform
