// Inside qlx/qlx.hpp and the library's own file check (diagnosis/failure_reason.h): the first
// place where a property file's text stops being one well-formed XML document, in the words and
// with the line that the qlx tool names. Not for callers.
#ifndef QLX_DETAIL_XML_CHECK_HPP
#define QLX_DETAIL_XML_CHECK_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qlx {
namespace detail {

inline bool is_xml_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool is_name_start(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}
inline bool is_name_char(unsigned char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The first place where the text (UTF-8) stops being one well-formed XML document, in the words
// of the tool's check, with its line in `line`; empty when none is found.
inline std::string first_fault(const std::string& t, uint32_t& line) {
  size_t i = 0;
  const size_t n = t.size();
  const auto line_at = [&](size_t at) {
    uint32_t l = 1;
    for (size_t k = 0; k < at && k < n; ++k) l += t[k] == '\n' ? 1u : 0u;
    return l;
  };
  const auto fault = [&](size_t at, const std::string& what) {
    line = line_at(at);
    return what;
  };
  const auto starts = [&](size_t at, const char* s) { return t.compare(at, std::strlen(s), s) == 0; };
  const auto name_at = [&](size_t& at) {
    const size_t begin = at;
    if (at < n && is_name_start(static_cast<unsigned char>(t[at]))) {
      while (at < n && is_name_char(static_cast<unsigned char>(t[at]))) ++at;
    }
    return t.substr(begin, at - begin);
  };
  std::vector<std::pair<std::string, size_t>> open;
  bool root_seen = false;
  while (i < n) {
    const char c = t[i];
    if (c == '<') {
      if (starts(i, "<?")) {
        const size_t end = t.find("?>", i + 2);
        if (end == std::string::npos) return fault(i, "a processing instruction is not closed");
        i = end + 2;
      } else if (starts(i, "<!--")) {
        const size_t end = t.find("-->", i + 4);
        if (end == std::string::npos) return fault(i, "a comment is not closed");
        i = end + 3;
      } else if (starts(i, "<![CDATA[")) {
        if (open.empty()) return fault(i, "a CDATA section outside the root element");
        const size_t end = t.find("]]>", i + 9);
        if (end == std::string::npos) return fault(i, "a CDATA section is not closed");
        i = end + 3;
      } else if (starts(i, "<!")) {
        const size_t end = t.find('>', i + 2);
        if (end == std::string::npos) return fault(i, "a declaration is not closed");
        i = end + 1;
      } else if (starts(i, "</")) {
        const size_t at = i;
        i += 2;
        const std::string name = name_at(i);
        while (i < n && is_xml_space(static_cast<unsigned char>(t[i]))) ++i;
        if (name.empty() || i >= n || t[i] != '>') return fault(at, "a malformed end tag");
        if (open.empty()) return fault(at, "end tag </" + name + "> closes no element");
        if (open.back().first != name) {
          return fault(at, "end tag </" + name + "> does not close <" + open.back().first + "> (line " +
                               std::to_string(line_at(open.back().second)) + ")");
        }
        open.pop_back();
        ++i;
      } else {
        const size_t at = i;
        ++i;
        const std::string name = name_at(i);
        if (name.empty()) return fault(at, "a '<' that begins no tag");
        if (open.empty() && root_seen) return fault(at, "a second top-level element <" + name + ">");
        bool empty = false;
        for (;;) {
          const size_t before = i;
          while (i < n && is_xml_space(static_cast<unsigned char>(t[i]))) ++i;
          if (i >= n) return fault(at, "tag <" + name + "> is not closed");
          if (t[i] == '>') {
            ++i;
            break;
          }
          if (starts(i, "/>")) {
            i += 2;
            empty = true;
            break;
          }
          if (i == before) return fault(i, "a malformed attribute in <" + name + ">");
          const std::string attribute = name_at(i);
          while (i < n && is_xml_space(static_cast<unsigned char>(t[i]))) ++i;
          if (attribute.empty() || i >= n || t[i] != '=') return fault(i, "a malformed attribute in <" + name + ">");
          ++i;
          while (i < n && is_xml_space(static_cast<unsigned char>(t[i]))) ++i;
          if (i >= n || (t[i] != '"' && t[i] != '\'')) {
            return fault(i, "attribute " + attribute + " has no quoted value");
          }
          const size_t close = t.find(t[i], i + 1);
          const size_t lt = t.find('<', i + 1);
          if (close == std::string::npos || (lt != std::string::npos && lt < close)) {
            return fault(i, "the value of attribute " + attribute + " is not closed");
          }
          i = close + 1;
        }
        if (open.empty()) root_seen = true;
        if (!empty) open.emplace_back(name, at);
      }
    } else if (c == '&') {
      const size_t end = t.find(';', i);
      if (end == std::string::npos || end == i + 1 || end - i > 12) return fault(i, "a '&' that begins no reference");
      i = end + 1;
    } else {
      if (open.empty() && !is_xml_space(static_cast<unsigned char>(c))) return fault(i, "text outside the root element");
      ++i;
    }
  }
  if (!open.empty()) return fault(open.back().second, "element <" + open.back().first + "> is never closed");
  if (!root_seen) {
    line = 0;
    return "no root element";
  }
  return "";
}

}  // namespace detail
}  // namespace qlx

#endif  // QLX_DETAIL_XML_CHECK_HPP
