#include "platform/ipv6_text.h"

#include <cstring>

namespace qlx {

namespace {

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// "a.b.c.d" with each part 0 to 255 and no leading zeros.
bool ParseDotted(std::u16string_view text, uint8_t out[4]) {
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != u'.') return false;
      ++at;
    }
    const size_t start = at;
    uint32_t value = 0;
    while (at < text.size() && text[at] >= u'0' && text[at] <= u'9' && at - start < 3) {
      value = value * 10 + static_cast<uint32_t>(text[at] - u'0');
      ++at;
    }
    if (at == start || value > 255 || (at - start > 1 && text[start] == u'0')) return false;
    out[i] = static_cast<uint8_t>(value);
  }
  return at == text.size();
}

}  // namespace

bool ParseIpv6Text(std::u16string_view text, uint8_t bytes[16]) {
  uint8_t result[16] = {};
  int filled = 0;      // bytes written so far
  int gap = -1;        // where "::" stands, in bytes
  size_t at = 0;
  if (text.size() >= 2 && text[0] == u':' && text[1] == u':') {
    gap = 0;
    at = 2;
  } else if (!text.empty() && text[0] == u':') {
    return false;
  }
  while (at < text.size()) {
    if (filled == 16) return false;
    // An embedded IPv4 address ends the text and fills the last four bytes.
    const size_t nextColon = text.find(u':', at);
    const std::u16string_view piece = text.substr(at, nextColon == std::u16string_view::npos ? nextColon : nextColon - at);
    if (nextColon == std::u16string_view::npos && piece.find(u'.') != std::u16string_view::npos) {
      if (filled > 12 || !ParseDotted(piece, result + filled)) return false;
      filled += 4;
      at = text.size();
      break;
    }
    if (piece.empty() || piece.size() > 4) return false;
    uint32_t group = 0;
    for (char16_t c : piece) {
      const int d = HexDigit(c);
      if (d < 0) return false;
      group = group * 16 + static_cast<uint32_t>(d);
    }
    result[filled++] = static_cast<uint8_t>(group >> 8);
    result[filled++] = static_cast<uint8_t>(group);
    at += piece.size();
    if (at == text.size()) break;
    ++at;  // the ':'
    if (at < text.size() && text[at] == u':') {
      if (gap >= 0) return false;  // a second "::"
      gap = filled;
      ++at;
    } else if (at == text.size()) {
      return false;  // a single ':' at the end
    }
  }
  if (gap < 0) {
    if (filled != 16) return false;
  } else {
    if (filled == 16) return false;  // "::" must stand for at least one group
    const int tail = filled - gap;
    std::memmove(result + 16 - tail, result + gap, static_cast<size_t>(tail));
    std::memset(result + gap, 0, static_cast<size_t>(16 - tail - gap));
  }
  std::memcpy(bytes, result, 16);
  return true;
}

std::u16string FormatIpv6Text(const uint8_t bytes[16]) {
  uint32_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint32_t>(bytes[2 * i]) << 8 | bytes[2 * i + 1];
  int bestStart = -1;
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  static const char16_t kDigits[] = u"0123456789abcdef";
  std::u16string text;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += u"::";
      i += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != u':') text.push_back(u':');
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const uint32_t d = (groups[i] >> shift) & 0xF;
      if (d != 0 || started || shift == 0) {
        text.push_back(kDigits[d]);
        started = true;
      }
    }
  }
  return text;
}

}  // namespace qlx
