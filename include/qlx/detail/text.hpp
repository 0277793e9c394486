// Inside qlx/qlx.hpp: text between the caller's strings (std::u16string, std::wstring) and the
// library's UTF-16, and the buffer contract of the exports that return data. Not for callers.
#ifndef QLX_DETAIL_TEXT_HPP
#define QLX_DETAIL_TEXT_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../qlx.h"

namespace qlx {
namespace detail {

using native_string = std::basic_string<QLX_CHAR>;
static_assert(sizeof(QLX_CHAR) == 2, "the library's text is UTF-16");

// Text in the library's form. false for text that holds a NUL, which the library would cut.
// One code point as UTF-8, appended to `out`.
inline void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16 units of any 16-bit character type as UTF-8 (a lone surrogate becomes U+FFFD).
template <typename Unit>
std::string utf8_of_units(const std::basic_string<Unit>& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    uint32_t cp = static_cast<uint16_t>(units[i]);
    const uint32_t next = i + 1 < units.size() ? static_cast<uint16_t>(units[i + 1]) : 0;
    if (cp >= 0xD800 && cp < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    put_utf8(out, cp);
  }
  return out;
}

inline bool to_native(const std::u16string& in, native_string& out) {
  out.clear();
  out.reserve(in.size());
  for (char16_t unit : in) {
    if (unit == 0) return false;
    out.push_back(static_cast<QLX_CHAR>(unit));
  }
  return true;
}

inline bool to_native(const std::wstring& in, native_string& out) {
  out.clear();
  out.reserve(in.size());
  for (wchar_t c : in) {
    const uint32_t cp = static_cast<uint32_t>(c);
    if (cp == 0) return false;
    if (sizeof(wchar_t) == 2 || cp < 0x10000) {
      out.push_back(static_cast<QLX_CHAR>(cp));
    } else if (cp <= 0x10FFFF) {
      out.push_back(static_cast<QLX_CHAR>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<QLX_CHAR>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<QLX_CHAR>(0xFFFD));
    }
  }
  return true;
}

template <class String>
String from_native(const QLX_CHAR* text, std::size_t size);

template <>
inline std::u16string from_native<std::u16string>(const QLX_CHAR* text, std::size_t size) {
  std::u16string out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<char16_t>(text[i]));
  return out;
}

template <>
inline std::wstring from_native<std::wstring>(const QLX_CHAR* text, std::size_t size) {
  std::wstring out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    const uint32_t unit = static_cast<uint16_t>(text[i]);
    if (sizeof(wchar_t) != 2 && unit >= 0xD800 && unit < 0xDC00 && i + 1 < size) {
      const uint32_t low = static_cast<uint16_t>(text[i + 1]);
      if (low >= 0xDC00 && low < 0xE000) {
        out.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(unit));  // a lone surrogate stays as it is
  }
  return out;
}

// Calls call(&count, buffer) under the buffer contract: first without a buffer, then with the
// size the library named, again while the data keep growing between the two calls.
template <class Element, class Call>
uint32_t fetch(std::vector<Element>& buffer, uint32_t& size, Call call) {
  constexpr int kRounds = 8;
  buffer.clear();
  uint32_t capacity = 0;
  for (int round = 0; round < kRounds; ++round) {
    size = capacity;
    const uint32_t rc = call(&size, capacity != 0 ? buffer.data() : nullptr);
    if (rc == QLX_OK && size <= capacity) return QLX_OK;
    if (rc != QLX_OK && rc != QLX_ERR_BUFFER_TOO_SMALL) return rc;
    if (size == 0) {  // nothing to fetch (an empty list)
      buffer.clear();
      return QLX_OK;
    }
    if (size <= capacity) return QLX_ERR_BUFFER_TOO_SMALL;  // a peer that contradicts itself
    capacity = size;
    buffer.assign(capacity, Element());
  }
  return QLX_ERR_BUFFER_TOO_SMALL;
}

template <class String>
String text_of(const std::vector<QLX_CHAR>& units, uint32_t size) {
  std::size_t n = 0;
  const std::size_t limit = size < units.size() ? size : units.size();
  while (n < limit && units[n] != 0) ++n;
  return from_native<String>(units.data(), n);
}

// A name list: each name followed by a NUL, one more NUL after the last.
template <class String>
std::vector<String> names_of(const std::vector<QLX_CHAR>& units, uint32_t size) {
  std::vector<String> names;
  const std::size_t limit = size < units.size() ? size : units.size();
  std::size_t start = 0;
  for (std::size_t i = 0; i < limit; ++i) {
    if (units[i] != 0) continue;
    if (i == start) break;
    names.push_back(from_native<String>(units.data() + start, i - start));
    start = i + 1;
  }
  return names;
}

}  // namespace detail
}  // namespace qlx

#endif  // QLX_DETAIL_TEXT_HPP
