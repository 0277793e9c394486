// Base64 of "binary" values, in the line layout of the property files.
#include <cstdint>
#include <string>
#include <vector>

#include "xml/xml_document.h"

namespace qlx {

namespace {

const char16_t kAlphabet[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 64 digits are 16 groups, or 48 bytes. It must stay a multiple of 4, because the encoder counts
// in fours and tests for equality.
constexpr size_t kLineDigits = 64;

// Alphabet characters give their value; everything else counts as a digit of value 0.
uint32_t DigitValue(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<uint32_t>(c - u'A');
  if (c >= u'a' && c <= u'z') return static_cast<uint32_t>(c - u'a' + 26);
  if (c >= u'0' && c <= u'9') return static_cast<uint32_t>(c - u'0' + 52);
  if (c == u'+') return 62;
  if (c == u'/') return 63;
  return 0;
}

}  // namespace

std::u16string CXmlDocument::EncodeBase64(const uint8_t* data, size_t size) {
  std::u16string out(u"\r\n");
  if (data == nullptr) size = 0;
  const size_t groups = (size + 2) / 3;
  out.reserve(2 + groups * 4 + (groups * 4 / kLineDigits + 1) * 2);
  size_t onLine = 0;
  for (size_t i = 0; i < size; i += 3) {
    const size_t left = size - i;
    // Missing bytes count as zero bits. The single byte 0x4D gives 0x4D0000, whose first two
    // digits are 19 and 16, written as TQ==.
    const uint32_t bits = (uint32_t{data[i]} << 16) | (left > 1 ? uint32_t{data[i + 1]} << 8 : 0) |
                          (left > 2 ? uint32_t{data[i + 2]} : 0);
    out.push_back(kAlphabet[(bits >> 18) & 0x3F]);
    out.push_back(kAlphabet[(bits >> 12) & 0x3F]);
    out.push_back(left > 1 ? kAlphabet[(bits >> 6) & 0x3F] : u'=');
    out.push_back(left > 2 ? kAlphabet[bits & 0x3F] : u'=');
    onLine += 4;
    // A padded group that also fills the line, as with 46 bytes, takes this branch and so gets one
    // CR LF, not two.
    if (onLine == kLineDigits) {
      out.append(u"\r\n");
      onLine = 0;
    } else if (left < 3) {
      out.append(u"\r\n");  // a padded last group closes its line
    }
  }
  return out;
}

std::vector<uint8_t> CXmlDocument::DecodeBase64(std::u16string_view text) {
  // Counted first, so that an oversized value allocates nothing.
  size_t digits = 0;
  size_t padding = 0;
  for (char16_t c : text) {
    if (c == u'\r' || c == u'\n') continue;
    ++digits;
    // Any other character resets the run, so a '=' in the middle is not padding but a digit of
    // value 0.
    padding = c == u'=' ? padding + 1 : 0;
  }
  // TQ== has 4 digits, 2 of them padding: 2 * 6 / 8 = 1 byte, and the 4 bits left over are
  // dropped.
  const size_t size = (digits - padding) * 6 / 8;
  std::vector<uint8_t> out;
  if (size == 0 || size > kMaxBinaryBytes) return out;
  out.reserve(size);
  uint32_t bits = 0;
  int pending = 0;
  size_t seen = 0;
  for (char16_t c : text) {
    if (c == u'\r' || c == u'\n') continue;
    if (seen++ == digits - padding) break;
    // Used bits may fall off the top, as at most 6 are still pending here. The digits 19 and 16
    // make 1232; shifted right by the 4 spare bits that is 77, or 0x4D.
    bits = (bits << 6) | DigitValue(c);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<uint8_t>((bits >> pending) & 0xFF));
    }
  }
  out.resize(size);
  return out;
}

}  // namespace qlx
