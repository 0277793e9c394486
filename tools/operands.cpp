#include "operands.h"

#include <algorithm>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/document.h"
#include "core/ip_text.h"
#include "core/text.h"

namespace qlx::tool {

namespace {

// Folds A to Z only and ignores the locale, so the bytes of a multi-byte UTF-8 character are
// compared as they are.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool ContainsIgnoringCase(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  // An empty needle matches at once, even in an empty haystack; SuggestSettings therefore asks for
  // a minimum length before it calls this.
  for (size_t start = 0; start + needle.size() <= haystack.size(); ++start) {
    if (EqualsIgnoringCase(haystack.substr(start, needle.size()), needle)) return true;
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool StartsWithHexPrefix(std::string_view text) {
  return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

}  // namespace

bool ParseUnsigned32(std::string_view text, uint32_t& value) {
  const bool hex = StartsWithHexPrefix(text);
  if (hex) text.remove_prefix(2);
  if (text.empty()) return false;
  const uint64_t base = hex ? 16 : 10;
  uint64_t result = 0;
  for (char c : text) {
    const int digit = HexDigit(c);
    // HexDigit knows a to f as well, so in a decimal number a letter gives 10 or more and is
    // refused by the comparison with the base.
    if (digit < 0 || static_cast<uint64_t>(digit) >= base) return false;
    result = result * base + static_cast<uint64_t>(digit);
    // Checked after every digit, so the 64-bit result is at most 0xFFFFFFFF before the next
    // multiplication and cannot wrap, however long the text is. "0x2580" runs 2, 37, 600, 9600.
    if (result > 0xFFFFFFFFull) return false;
  }
  value = static_cast<uint32_t>(result);
  return true;
}

bool ParseHexBytes(std::string_view text, std::string& bytes) {
  if (StartsWithHexPrefix(text)) text.remove_prefix(2);
  std::string out;
  // The first digit of a pair waits here; -1 means that no pair is open. "01:2" ends with 2 still
  // waiting and is refused after the loop.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-') {
      // A separator may stand between pairs only, never inside one.
      if (high >= 0) return false;
      continue;
    }
    const int digit = HexDigit(c);
    if (digit < 0) return false;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<char>((high << 4) | digit));
      high = -1;
    }
  }
  if (high >= 0) return false;
  bytes = std::move(out);
  return true;
}

std::string FormatHexBytes(std::string_view bytes) { return config::HexBytes(bytes); }

namespace {

bool CheckTargetPort(std::string_view port, std::string& error) {
  uint32_t number = 0;
  // Tested separately because ParseUnsigned32 would also take a port such as "0x50".
  const bool digitsOnly =
      !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digitsOnly || !ParseUnsigned32(port, number) || number < 1 || number > 65535) {
    error = "the port of the target must be a number from 1 to 65535";
    return false;
  }
  return true;
}

}  // namespace

bool CheckTarget(std::string_view target, std::string& error) {
  if (!target.empty() && target[0] == '[') {
    const size_t close = target.find(']');
    uint8_t bytes[16];
    // The bracket must be followed by ':'. In "[::1]:9100" it stands at 4, so the address is the 3
    // characters from 1 and the port starts at 6; "[::1]" ends at the bracket and is refused
    // before target[5] is read.
    if (close == std::string_view::npos || close + 1 >= target.size() || target[close + 1] != ':') {
      error = "an IPv6 target is [ADDRESS]:PORT, as in [::1]:9100";
      return false;
    }
    if (!ParseIpv6Text(Utf8ToUtf16(target.substr(1, close - 1)), bytes)) {
      error = "the address of the target in brackets is not a numeric IPv6 address";
      return false;
    }
    return CheckTargetPort(target.substr(close + 2), error);
  }
  const size_t colon = target.find(':');
  if (colon == std::string_view::npos) {
    error = "a target is HOST:PORT, [IPV6]:PORT, or ':' for the service on this machine";
    return false;
  }
  const std::string_view host = target.substr(0, colon);
  const std::string_view port = target.substr(colon + 1);
  // An IPv6 address without brackets ends up here: "::1" splits into an empty host and the port
  // ":1".
  if (port.find(':') != std::string_view::npos) {
    error = "a target holds one ':' only (write an IPv6 address in brackets: [::1]:9100)";
    return false;
  }
  if (host.size() > 255) {
    error = "the host name of the target is longer than 255 characters";
    return false;
  }
  for (char c : host) {
    // The cast keeps the bytes of non-ASCII UTF-8 characters from counting as less than a blank.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) {
      error = "the host name of the target holds a blank or a control character";
      return false;
    }
  }
  const bool digitsOnly =
      !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  // The local pipe takes no port: ':' alone, or with any number (":0"), names it.
  if (host.empty() && (port.empty() || digitsOnly)) return true;
  // Reached with an empty host too when the port is not a number, so ":abc" gets the message about
  // the port.
  return CheckTargetPort(port, error);
}

std::string SettingName(const PropertyEntry& entry) { return Utf16ToUtf8(entry.name); }

bool IsNumberSetting(const PropertyEntry& entry) { return std::u16string_view(entry.valueType) == u"number"; }

const PropertyEntry* FindSetting(std::string_view text) {
  uint32_t id = 0;
  // A leading digit settles that the text is an identifier: "21x" gives nullptr and is not looked
  // up as a name.
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
    return ParseUnsigned32(text, id) ? FindProperty(id) : nullptr;
  }
  for (const PropertyEntry* row = PropertyCatalogue; row->name[0] != u'\0'; ++row) {
    if (EqualsIgnoringCase(SettingName(*row), text)) return row;
  }
  return nullptr;
}

size_t EditDistance(std::string_view a, std::string_view b) {
  // Only two rows of the distance table are kept. previous[j] is the distance between the letters
  // of a handled so far and the first j letters of b; it starts as j, the insertions that build b
  // from nothing.
  std::vector<size_t> previous(b.size() + 1);
  std::vector<size_t> current(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t substitution = previous[j - 1] + (Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    // The finished row becomes previous, which is why the result is read from there, also when a
    // is empty and the loop never ran.
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::vector<std::string> NearestNames(std::string_view text, const std::vector<std::string>& names) {
  // A third of the word may be wrong, and at least two letters of it.
  const size_t allowed = std::max<size_t>(2, text.size() / 3);
  std::vector<std::string> nearest;
  size_t best = static_cast<size_t>(-1);
  for (const std::string& name : names) {
    // The distance is at least the difference in length: a name farther than that is never
    // suggested, and a long text costs nothing.
    const size_t apart = text.size() > name.size() ? text.size() - name.size() : name.size() - text.size();
    if (apart > allowed) continue;
    const size_t distance = EditDistance(text, name);
    if (distance < best) {
      best = distance;
      nearest.clear();
    }
    if (distance == best) nearest.push_back(name);
  }
  if (best <= allowed && nearest.size() <= 3) return nearest;
  return {};
}

std::string JoinAlternatives(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += (i + 1 == names.size()) ? " or " : ", ";
    out += names[i];
  }
  return out;
}

std::vector<std::string> SuggestSettings(std::string_view text) {
  std::vector<std::string> names;
  for (const PropertyEntry* row = PropertyCatalogue; row->name[0] != u'\0'; ++row) names.push_back(SettingName(*row));
  std::vector<std::string> nearest = NearestNames(text, names);
  if (!nearest.empty()) return nearest;

  std::vector<std::string> containing;
  if (text.size() >= 3) {
    for (const PropertyEntry* row = PropertyCatalogue; row->name[0] != u'\0'; ++row) {
      const std::string name = SettingName(*row);
      if (ContainsIgnoringCase(name, text)) containing.push_back(name);
    }
  }
  return containing;
}

namespace {

struct NamedValue {
  const char* name;
  uint32_t value;
};
const NamedValue kParity[] = {{"none", 0}, {"odd", 1}, {"even", 2}};
const NamedValue kFlowControl[] = {{"none", 0}, {"xon-xoff", 1}, {"rts-cts", 2}, {"dtr-dsr", 3}};
const NamedValue kSwitch[] = {{"off", 0}, {"on", 1}};

struct NamedValues {
  const NamedValue* begin;
  const NamedValue* end;
};

// The pair is a half-open range. Two null pointers make an empty one, so callers loop without
// asking whether the setting has names.
NamedValues NamesOf(const PropertyEntry& entry) {
  const std::string name = SettingName(entry);
  if (name == "Parity") return {std::begin(kParity), std::end(kParity)};
  if (name == "FlowControl" || name == "FlowControl.DM") return {std::begin(kFlowControl), std::end(kFlowControl)};
  if (name == "KeepaliveEnable" || name == "UseGetCount") return {std::begin(kSwitch), std::end(kSwitch)};
  return {nullptr, nullptr};
}

}  // namespace

bool ParseSettingNumber(const PropertyEntry& entry, std::string_view text, uint32_t& value) {
  // Numbers come first and are not checked against the names: 7 is accepted for Parity.
  if (ParseUnsigned32(text, value)) return true;
  const NamedValues names = NamesOf(entry);
  for (const NamedValue* v = names.begin; v != names.end; ++v) {
    if (EqualsIgnoringCase(text, v->name)) {
      value = v->value;
      return true;
    }
  }
  return false;
}

std::string ValueNames(const PropertyEntry& entry) {
  std::string out;
  const NamedValues names = NamesOf(entry);
  for (const NamedValue* v = names.begin; v != names.end; ++v) {
    if (!out.empty()) out += ", ";
    out += std::string(v->name) + " " + std::to_string(v->value);
  }
  return out;
}

std::vector<std::string> SuggestValueNames(const PropertyEntry& entry, std::string_view text) {
  std::vector<std::string> names;
  const NamedValues values = NamesOf(entry);
  for (const NamedValue* v = values.begin; v != values.end; ++v) names.push_back(v->name);
  return NearestNames(text, names);
}

const char* ValueName(const PropertyEntry& entry, uint32_t value) {
  const NamedValues names = NamesOf(entry);
  for (const NamedValue* v = names.begin; v != names.end; ++v) {
    if (v->value == value) return v->name;
  }
  return nullptr;
}

bool ReadFileBytes(const std::string& path, std::string& bytes, std::string& error) {
  // u8path: the operand is UTF-8 on every system, and on Windows the file name is wide.
  const std::filesystem::path file = std::filesystem::u8path(path);
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) {
    error = "it is a folder";
    return false;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // The second look at the file only chooses the wording; the failure itself is already certain.
    error = std::filesystem::exists(file, ec) ? "it cannot be opened" : "it does not exist";
    return false;
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) {
    error = "reading it failed";
    return false;
  }
  bytes = content.str();
  return true;
}

}  // namespace qlx::tool
