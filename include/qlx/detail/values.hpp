// Inside qlx/qlx.hpp: the check of BasicClient::set. Setting values as people write them, and the
// words of a refusal: the same as those of the qlx command line and of the Python package
// (tests/data/value_refusals.tsv holds them). Not for callers.
#ifndef QLX_DETAIL_VALUES_HPP
#define QLX_DETAIL_VALUES_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../catalogue.hpp"
#include "text.hpp"

namespace qlx {
namespace detail {

struct value_name {
  const char* name;
  uint32_t value;
};
struct value_names {
  const value_name* begin;
  const value_name* end;
};

// The names of the values of the enumerated settings.
inline value_names value_names_of(uint32_t id) noexcept {
  static constexpr value_name parity[] = {{"none", 0}, {"odd", 1}, {"even", 2}};
  static constexpr value_name flow[] = {{"none", 0}, {"xon-xoff", 1}, {"rts-cts", 2}, {"dtr-dsr", 3}};
  static constexpr value_name on_off[] = {{"off", 0}, {"on", 1}};
  switch (id) {
    case setting::Parity:
      return {parity, parity + 3};
    case setting::FlowControl:
    case setting::FlowControl_DM:
      return {flow, flow + 4};
    case setting::KeepaliveEnable:
    case setting::UseGetCount:
      return {on_off, on_off + 2};
    default:
      return {nullptr, nullptr};
  }
}

inline char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool equal_ignoring_case(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return i == a.size() && b[i] == '\0';
}

// Text of the library's form as UTF-8 (a lone surrogate becomes U+FFFD).
inline std::string utf8_of(const native_string& units) { return utf8_of_units(units); }

// Decimal ("9600") or hexadecimal after "0x" ("0x2580"); no sign, no blanks, at most 4294967295.
inline bool parse_unsigned32(const std::string& text, uint32_t& value) {
  std::size_t i = 0;
  uint64_t base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    i = 2;
    base = 16;
  }
  if (i == text.size()) return false;
  uint64_t result = 0;
  for (; i < text.size(); ++i) {
    const char c = ascii_lower(text[i]);
    uint64_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else {
      return false;
    }
    result = result * base + digit;
    if (result > 0xFFFFFFFFull) return false;
  }
  value = static_cast<uint32_t>(result);
  return true;
}

// A number as parse_unsigned32 reads it, or a name of the setting's values in any letter case.
inline bool parse_setting_number(uint32_t id, const std::string& text, uint32_t& value) {
  if (parse_unsigned32(text, value)) return true;
  const value_names names = value_names_of(id);
  for (const value_name* v = names.begin; v != names.end; ++v) {
    if (equal_ignoring_case(text, v->name)) {
      value = v->value;
      return true;
    }
  }
  return false;
}

inline std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitution = previous[j - 1] + (ascii_lower(a[i - 1]) == ascii_lower(b[j - 1]) ? 0 : 1);
      std::size_t best = previous[j] + 1 < current[j - 1] + 1 ? previous[j] + 1 : current[j - 1] + 1;
      current[j] = substitution < best ? substitution : best;
    }
    previous.swap(current);
  }
  return previous[b.size()];
}

// "; did you mean even?": the value names at the smallest edit distance when it is at most a
// third of the text (and at least 2) and when there are at most three of them.
inline std::string suggestion(uint32_t id, const std::string& text) {
  const value_names names = value_names_of(id);
  std::vector<std::string> nearest;
  std::size_t best = static_cast<std::size_t>(-1);
  for (const value_name* v = names.begin; v != names.end; ++v) {
    const std::size_t distance = edit_distance(text, v->name);
    if (distance < best) {
      best = distance;
      nearest.clear();
    }
    if (distance == best) nearest.emplace_back(v->name);
  }
  const std::size_t allowed = text.size() / 3 > 2 ? text.size() / 3 : 2;
  if (nearest.empty() || best > allowed || nearest.size() > 3) return "";
  std::string out = "; did you mean ";
  for (std::size_t i = 0; i < nearest.size(); ++i) {
    if (i > 0) out += (i + 1 == nearest.size()) ? " or " : ", ";
    out += nearest[i];
  }
  return out + "?";
}

// "none 0, odd 1, even 2"; empty for a setting without names.
inline std::string value_names_text(uint32_t id) {
  std::string out;
  const value_names names = value_names_of(id);
  for (const value_name* v = names.begin; v != names.end; ++v) {
    if (!out.empty()) out += ", ";
    out += std::string(v->name) + " " + std::to_string(v->value);
  }
  return out;
}

// What the capability file says of one setting.
struct capability_info {
  bool file = true;
  bool has_list = false;
  std::vector<uint32_t> list;
  bool has_range = false;
  uint32_t minimum = 0;
  uint32_t maximum = 0;
};

inline std::string joined(const std::vector<uint32_t>& values) {
  std::string out;
  for (uint32_t v : values) out += (out.empty() ? "" : ", ") + std::to_string(v);
  return out;
}

inline std::string value_text_problem(const std::string& name, uint32_t id, const std::string& text,
                                      const capability_info* capability) {
  std::string takes;
  if (capability != nullptr && capability->has_list) {
    takes = capability->list.empty() ? "no value (the capability file's list is empty)" : "one of " + joined(capability->list);
  } else if (capability != nullptr && capability->has_range) {
    takes = "a number from " + std::to_string(capability->minimum) + " to " + std::to_string(capability->maximum);
  } else {
    takes = "a number from 0 to 4294967295";
  }
  const std::string names = value_names_text(id);
  if (!names.empty()) takes += " or a name (" + names + ")";
  return name + " takes " + takes + ", not '" + text + "'" + suggestion(id, text);
}

inline std::string number_value_problem(const std::string& name, uint32_t id, uint32_t value,
                                        const capability_info& capability) {
  if (capability.has_list) {
    bool listed = false;
    for (uint32_t v : capability.list) listed = listed || v == value;
    if (!listed) {
      std::string allowed = joined(capability.list);
      const std::string names = value_names_text(id);
      if (!names.empty()) allowed += " (" + names + ")";
      return std::to_string(value) + " is not an allowed value of " + name + "; the capability file allows " +
             (allowed.empty() ? "none" : allowed);
    }
  } else if (capability.has_range && (value < capability.minimum || value > capability.maximum)) {
    return std::to_string(value) + " is outside the range of " + name + ", " + std::to_string(capability.minimum) +
           " to " + std::to_string(capability.maximum);
  }
  if (value > 0x7FFFFFFFu) return std::to_string(value) + " is above 2147483647 and would read back as 2147483647";
  return "";
}

inline std::string no_capability_file_problem(const std::string& name) {
  return "there is no capability file, so the values that " + name +
         " allows are not known ('qlxd install' puts the file in place)";
}

inline std::string not_a_port_setting_problem(const std::string& name) {
  return name +
         " is a row of the capability file (the baud rates a port may be given), not a port setting: no port stores "
         "or reads it ('qlx caps " +
         name + "' shows it)";
}

constexpr const char* stored_anyway = "; nothing was stored (qlx::force stores it anyway)";
constexpr const char* nul_in_value = "the value holds a NUL character, which the property files cannot keep";

}  // namespace detail
}  // namespace qlx

#endif  // QLX_DETAIL_VALUES_HPP
