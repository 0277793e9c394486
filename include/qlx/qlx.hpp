// qlx for C++17: the 21 functions of qlx.h with C++ types. Header-only; link the qlx library.
//
//   qlx::Client local;                                   // this machine's property files
//   std::u16string port = local.add_port();              // u"LMVPRT001"
//   local.set(port, qlx::setting::BaudRate, 19200);      // checked against the capability file
//   local.set(port, qlx::setting::Parity, u"even");      // names of enumerated values
//   uint32_t baud = local.get_number(port, qlx::setting::BaudRate);
//   qlx::Client remote(qlx::Target(u"127.0.0.1:9100"));   // the same through the service
//
//   std::error_code ec;                                  // or without exceptions:
//   auto names = remote.ports(ec);                       // ec holds the result, names {} on error
//
// Text goes in and out as std::u16string (qlx::Client) or std::wstring (qlx::WClient), on every
// system; the header converts to the library's UTF-16 where the two differ. The buffer contract
// is handled inside: every call that returns data asks for the size, allocates and fetches,
// again when the data grew in between. A result other than QLX_OK throws qlx::error (a
// std::system_error with the code, its name and the function), or, in the overloads that take a
// std::error_code&, is stored there (category qlx::result_category(), value the code's 32 bits).
// Those overloads throw nothing: an allocation that fails is reported as QLX_ERR_FAILED.
//
// A Client is a target and nothing else: it holds no connection and no file; every call builds
// its own. It may be used from several threads at once.
#ifndef QLX_QLX_HPP
#define QLX_QLX_HPP

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qlx.h"

namespace qlx {

// ---- result codes ------------------------------------------------------------------------------

// The result codes of qlx.h as an enumeration that converts to std::error_code.
enum class errc : uint32_t {
  ok = QLX_OK,
  failed = QLX_ERR_FAILED,
  invalid_argument = QLX_ERR_INVALID_ARGUMENT,
  not_connected = QLX_ERR_NOT_CONNECTED,
  buffer_too_small = QLX_ERR_BUFFER_TOO_SMALL,
  connect_failed = QLX_ERR_CONNECT_FAILED,
  send_failed = QLX_ERR_SEND_FAILED,
  timeout = QLX_ERR_TIMEOUT,
  no_free_port_name = QLX_ERR_NO_FREE_PORT_NAME,
  file_access_denied = QLX_ERR_FILE_ACCESS_DENIED,
  file_busy = QLX_ERR_FILE_BUSY,
  file_not_found = QLX_ERR_FILE_NOT_FOUND,
  path_not_found = QLX_ERR_PATH_NOT_FOUND,
  unknown_property = QLX_ERR_UNKNOWN_PROPERTY,
  custom_value_not_found = QLX_ERR_CUSTOM_VALUE_NOT_FOUND,
  value_unavailable = QLX_ERR_VALUE_UNAVAILABLE,
  port_not_found = QLX_ERR_PORT_NOT_FOUND,
};

// The name of a code as qlx.h spells it ("QLX_ERR_PORT_NOT_FOUND"), nullptr outside the table.
inline const char* result_name(uint32_t code) noexcept {
  switch (code) {
#define QLX_HPP_NAME(c) \
  case c:               \
    return #c;
    QLX_HPP_NAME(QLX_OK)
    QLX_HPP_NAME(QLX_ERR_FAILED)
    QLX_HPP_NAME(QLX_ERR_INVALID_ARGUMENT)
    QLX_HPP_NAME(QLX_ERR_NOT_CONNECTED)
    QLX_HPP_NAME(QLX_ERR_BUFFER_TOO_SMALL)
    QLX_HPP_NAME(QLX_ERR_CONNECT_FAILED)
    QLX_HPP_NAME(QLX_ERR_SEND_FAILED)
    QLX_HPP_NAME(QLX_ERR_TIMEOUT)
    QLX_HPP_NAME(QLX_ERR_NO_FREE_PORT_NAME)
    QLX_HPP_NAME(QLX_ERR_FILE_ACCESS_DENIED)
    QLX_HPP_NAME(QLX_ERR_FILE_BUSY)
    QLX_HPP_NAME(QLX_ERR_FILE_NOT_FOUND)
    QLX_HPP_NAME(QLX_ERR_PATH_NOT_FOUND)
    QLX_HPP_NAME(QLX_ERR_UNKNOWN_PROPERTY)
    QLX_HPP_NAME(QLX_ERR_CUSTOM_VALUE_NOT_FOUND)
    QLX_HPP_NAME(QLX_ERR_VALUE_UNAVAILABLE)
    QLX_HPP_NAME(QLX_ERR_PORT_NOT_FOUND)
#undef QLX_HPP_NAME
    default:
      return nullptr;
  }
}

// A sentence for a code ("the port does not exist"), nullptr outside the table.
inline const char* result_text(uint32_t code) noexcept {
  switch (code) {
    case QLX_OK: return "success";
    case QLX_ERR_FAILED: return "the operation failed";
    case QLX_ERR_INVALID_ARGUMENT: return "an argument is missing or invalid";
    case QLX_ERR_NOT_CONNECTED: return "there is no open connection";
    case QLX_ERR_BUFFER_TOO_SMALL: return "the buffer is too small";
    case QLX_ERR_CONNECT_FAILED: return "the service could not be reached";
    case QLX_ERR_SEND_FAILED: return "the request could not be sent";
    case QLX_ERR_TIMEOUT: return "no reply arrived in time";
    case QLX_ERR_NO_FREE_PORT_NAME: return "no free port name is left";
    case QLX_ERR_FILE_ACCESS_DENIED: return "access to the property file was denied";
    case QLX_ERR_FILE_BUSY: return "the property file is in use by another process";
    case QLX_ERR_FILE_NOT_FOUND: return "the property file does not exist";
    case QLX_ERR_PATH_NOT_FOUND: return "a folder of the property file's path is missing";
    case QLX_ERR_UNKNOWN_PROPERTY: return "the setting is unknown or not available";
    case QLX_ERR_CUSTOM_VALUE_NOT_FOUND: return "the custom value does not exist";
    case QLX_ERR_VALUE_UNAVAILABLE: return "the value is not available";
    case QLX_ERR_PORT_NOT_FOUND: return "the port does not exist";
    default: return nullptr;
  }
}

namespace detail {

class ResultCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qlx"; }

  // "the port does not exist (QLX_ERR_PORT_NOT_FOUND, 0x2000000B)".
  std::string message(int value) const override {
    const uint32_t code = static_cast<uint32_t>(value);
    const char* text = result_text(code);
    const char* name = result_name(code);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    std::string out = text != nullptr ? text : "an unknown result";
    out += " (";
    out += name != nullptr ? name : "unknown result";
    out += ", ";
    out += hex;
    out += ")";
    return out;
  }

  // The portable conditions that fit, so that callers may compare with std::errc.
  std::error_condition default_error_condition(int value) const noexcept override {
    switch (static_cast<uint32_t>(value)) {
      case QLX_ERR_INVALID_ARGUMENT: return std::errc::invalid_argument;
      case QLX_ERR_NOT_CONNECTED: return std::errc::not_connected;
      case QLX_ERR_CONNECT_FAILED: return std::errc::connection_refused;
      case QLX_ERR_TIMEOUT: return std::errc::timed_out;
      case QLX_ERR_FILE_ACCESS_DENIED: return std::errc::permission_denied;
      case QLX_ERR_FILE_BUSY: return std::errc::device_or_resource_busy;
      case QLX_ERR_FILE_NOT_FOUND:
      case QLX_ERR_PATH_NOT_FOUND: return std::errc::no_such_file_or_directory;
      case QLX_ERR_BUFFER_TOO_SMALL: return std::errc::no_buffer_space;
      default: return std::error_condition(value, *this);
    }
  }
};

}  // namespace detail

// The category of the library's result codes; an error_code's value() is the code's 32 bits.
inline const std::error_category& result_category() noexcept {
  static const detail::ResultCategory category;
  return category;
}

inline std::error_code make_error_code(errc code) noexcept {
  return std::error_code(static_cast<int>(static_cast<uint32_t>(code)), result_category());
}

// The result code that an error_code of result_category() holds; QLX_ERR_FAILED for another
// category's error, QLX_OK for none.
inline uint32_t result_of(const std::error_code& ec) noexcept {
  if (!ec) return QLX_OK;
  if (ec.category() == result_category()) return static_cast<uint32_t>(ec.value());
  return QLX_ERR_FAILED;
}

}  // namespace qlx

namespace std {
template <>
struct is_error_code_enum<qlx::errc> : true_type {};
}  // namespace std

namespace qlx {

// A result other than QLX_OK: code() is the error_code, result() the code, name() its name and
// function() the export that returned it. what(): "QLX_DelPort: the port ... (QLX_ERR_..., 0x...)".
class error : public std::system_error {
 public:
  explicit error(uint32_t result, const char* function = "")
      : std::system_error(static_cast<int>(result), result_category()),
        function_(function != nullptr ? function : ""),
        what_(function_[0] != '\0' ? std::string(function_) + ": " + code().message() : code().message()) {}

  const char* what() const noexcept override { return what_.c_str(); }

  uint32_t result() const noexcept { return static_cast<uint32_t>(code().value()); }
  // "QLX_ERR_PORT_NOT_FOUND", or "unknown result" outside the table.
  const char* name() const noexcept {
    const char* n = result_name(result());
    return n != nullptr ? n : "unknown result";
  }
  const char* function() const noexcept { return function_; }

 protected:
  // An error with words of its own instead of the code's.
  error(uint32_t result, std::string what)
      : std::system_error(static_cast<int>(result), result_category()), function_(""), what_(std::move(what)) {}

 private:
  const char* function_;  // a literal of this header, or the caller's
  std::string what_;
};

// A value that BasicClient::set refused before anything was stored, in the words of `qlx set`
// ("10 is outside the range of MonitorInterval, 100 to 60000; nothing was stored (qlx::force
// stores it anyway)"). result(): QLX_ERR_FILE_NOT_FOUND when there is no capability file to
// check against, QLX_ERR_INVALID_ARGUMENT for every other refusal.
class value_refused : public error {
 public:
  value_refused(uint32_t result, std::string reason) : error(result, std::move(reason)) {}
  bool capability_file_missing() const noexcept { return result() == QLX_ERR_FILE_NOT_FOUND; }
};

// Passed to BasicClient::set: store a number that the capability file does not allow, or that no
// capability file can check.
struct force_t {
  explicit constexpr force_t() = default;
};
inline constexpr force_t force{};

// ---- the property catalogue ---------------------------------------------------------------------

enum class ValueType { number, string };

struct SettingInfo {
  uint32_t id;
  const char* name;  // the name in the property files
  ValueType type;
};

// The settings the library knows, in the library's order (26 and 27 are swapped on purpose).
inline constexpr SettingInfo catalogue[27] = {
    {0, "PortType", ValueType::number},
    {1, "PortName", ValueType::string},
    {2, "DeviceType", ValueType::number},
    {3, "DeviceID", ValueType::number},
    {4, "ModelName", ValueType::string},
    {5, "BaudRate", ValueType::number},
    {6, "BaudRate.RP", ValueType::number},
    {7, "DataBit", ValueType::number},
    {8, "Parity", ValueType::number},
    {9, "StopBits", ValueType::number},
    {10, "FlowControl", ValueType::number},
    {11, "FlowControl.DM", ValueType::number},
    {12, "MonitorInterval", ValueType::number},
    {13, "MonitorTimeout", ValueType::number},
    {14, "WiredOffCount", ValueType::number},
    {15, "WiredOfflineCount", ValueType::number},
    {16, "WirelessOffCount", ValueType::number},
    {17, "WirelessOfflineCount", ValueType::number},
    {18, "PowerOffMonitorTimeout", ValueType::number},
    {19, "PowerOffMonitorRetryCount", ValueType::number},
    {20, "PowerOffMonitorInterval", ValueType::number},
    {22, "NICMACAddress", ValueType::string},
    {23, "BtOpenRetryTime", ValueType::number},
    {24, "KeepaliveEnable", ValueType::number},
    {25, "KeepaliveInterval", ValueType::number},
    {27, "KeepaliveTimeout", ValueType::number},
    {26, "UseGetCount", ValueType::number},
};

// Identifiers of the settings by their names ('.' written as '_').
namespace setting {
inline constexpr uint32_t PortType = 0;
inline constexpr uint32_t PortName = 1;
inline constexpr uint32_t DeviceType = 2;
inline constexpr uint32_t DeviceID = 3;
inline constexpr uint32_t ModelName = 4;
inline constexpr uint32_t BaudRate = 5;
inline constexpr uint32_t BaudRate_RP = 6;
inline constexpr uint32_t DataBit = 7;
inline constexpr uint32_t Parity = 8;
inline constexpr uint32_t StopBits = 9;
inline constexpr uint32_t FlowControl = 10;
inline constexpr uint32_t FlowControl_DM = 11;
inline constexpr uint32_t MonitorInterval = 12;
inline constexpr uint32_t MonitorTimeout = 13;
inline constexpr uint32_t WiredOffCount = 14;
inline constexpr uint32_t WiredOfflineCount = 15;
inline constexpr uint32_t WirelessOffCount = 16;
inline constexpr uint32_t WirelessOfflineCount = 17;
inline constexpr uint32_t PowerOffMonitorTimeout = 18;
inline constexpr uint32_t PowerOffMonitorRetryCount = 19;
inline constexpr uint32_t PowerOffMonitorInterval = 20;
inline constexpr uint32_t NICMACAddress = 22;
inline constexpr uint32_t BtOpenRetryTime = 23;
inline constexpr uint32_t KeepaliveEnable = 24;
inline constexpr uint32_t KeepaliveInterval = 25;
inline constexpr uint32_t KeepaliveTimeout = 27;
inline constexpr uint32_t UseGetCount = 26;
}  // namespace setting

// The capability that capability_value derives from a port's type.
inline constexpr uint32_t derived_capability = 21;

// The catalogue row of an identifier, nullptr when the library does not know it.
inline const SettingInfo* find_setting(uint32_t id) noexcept {
  for (const SettingInfo& row : catalogue) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// ---- text -------------------------------------------------------------------------------------

namespace detail {

using native_string = std::basic_string<QLX_CHAR>;
static_assert(sizeof(QLX_CHAR) == 2, "the library's text is UTF-16");

// Text in the library's form. false for text that holds a NUL, which the library would cut.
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

// ---- setting values as people write them, and the words of a refusal: the same as those of the
// qlx command line and of the Python package (tests/data/value_refusals.tsv holds them).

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
inline std::string utf8_of(const native_string& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    uint32_t cp = static_cast<uint16_t>(units[i]);
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units.size() && static_cast<uint16_t>(units[i + 1]) >= 0xDC00 &&
        static_cast<uint16_t>(units[i + 1]) < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint16_t>(units[++i]) - 0xDC00);
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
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
  return out;
}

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

// ---- targets ----------------------------------------------------------------------------------

// Where the calls go: this machine's property files (the default), the service at "host:port"
// or "[ipv6]:port" over TCP, or the service on this machine through its local pipe (":").
class Target {
 public:
  Target() = default;
  // "" for the local files, else "host:port" or ":"; the library checks the form at each call
  // (QLX_ERR_INVALID_ARGUMENT without ':').
  explicit Target(const std::u16string& text) { assign(text); }
  explicit Target(const std::wstring& text) { assign(text); }
  // NULL, like "", names the local files.
  explicit Target(const char16_t* text) : Target(text != nullptr ? std::u16string(text) : std::u16string()) {}
  explicit Target(const wchar_t* text) : Target(text != nullptr ? std::wstring(text) : std::wstring()) {}

  static Target local() { return Target(); }
  static Target local_service() { return Target(u":"); }
  // An IPv6 address ("::1") is put in brackets.
  static Target host(const std::u16string& host, uint16_t port) {
    const bool ipv6 = host.find(u':') != std::u16string::npos && host[0] != u'[';
    return Target((ipv6 ? u"[" + host + u"]" : host) + u":" + std::u16string(port_text(port)));
  }

  bool is_local() const noexcept { return text_.empty(); }
  std::u16string u16string() const { return detail::from_native<std::u16string>(text_.data(), text_.size()); }
  std::wstring wstring() const { return detail::from_native<std::wstring>(text_.data(), text_.size()); }
  // The library's argument: NULL for the local files.
  const QLX_CHAR* c_str() const noexcept { return text_.empty() ? nullptr : text_.c_str(); }
  // false when the text held a NUL; every call on such a target fails with
  // QLX_ERR_INVALID_ARGUMENT instead of reaching a different target.
  bool valid() const noexcept { return valid_; }

  friend bool operator==(const Target& a, const Target& b) { return a.text_ == b.text_ && a.valid_ == b.valid_; }
  friend bool operator!=(const Target& a, const Target& b) { return !(a == b); }

 private:
  template <class String>
  void assign(const String& text) {
    valid_ = detail::to_native(text, text_);
    if (!valid_) text_.clear();
  }
  static std::u16string port_text(uint16_t port) {
    std::u16string digits;
    do {
      digits.insert(digits.begin(), static_cast<char16_t>(u'0' + port % 10));
      port = static_cast<uint16_t>(port / 10);
    } while (port != 0);
    return digits;
  }

  detail::native_string text_;
  bool valid_ = true;
};

struct Range {
  uint32_t minimum;
  uint32_t maximum;
  friend bool operator==(const Range& a, const Range& b) { return a.minimum == b.minimum && a.maximum == b.maximum; }
};

// ---- the client -------------------------------------------------------------------------------

// The library's operations on one target, with text as String (std::u16string or std::wstring).
// Every operation has two forms: one that throws qlx::error, one that takes a std::error_code&
// as its last argument, stores the result there and returns a value-initialised result on error.
template <class String>
class BasicClient {
  static_assert(std::is_same<String, std::u16string>::value || std::is_same<String, std::wstring>::value,
                "BasicClient takes std::u16string or std::wstring");

 public:
  using string_type = String;
  // A custom value with the type it is stored with.
  using CustomValue = std::variant<uint32_t, String, std::vector<uint8_t>>;

  BasicClient() = default;
  explicit BasicClient(Target target) : target_(std::move(target)) {}

  const Target& target() const noexcept { return target_; }

  // The library's version text, "3.37.0.0".
  String version() const { return run<String>("QLX_GetVersion", [&](String& out) { return version_(out); }); }
  String version(std::error_code& ec) const { return run<String>(ec, [&](String& out) { return version_(out); }); }

  // -- ports

  // The names of all ports, in the order of the file.
  std::vector<String> ports() const { return run<std::vector<String>>("QLX_EnumPortName", ports_fn()); }
  std::vector<String> ports(std::error_code& ec) const { return run<std::vector<String>>(ec, ports_fn()); }

  // Adds a port under the next free generated name and returns the name.
  String add_port() const { return run<String>("QLX_AddPort", add_port_fn()); }
  String add_port(std::error_code& ec) const { return run<String>(ec, add_port_fn()); }

  // Deletes a port with everything stored for it; no error when there is no such port.
  void delete_port(const String& port) const { run_void("QLX_DelPort", delete_port_fn(port)); }
  void delete_port(const String& port, std::error_code& ec) const { run_void(ec, delete_port_fn(port)); }

  // -- settings (identifiers of qlx::setting)

  // A number setting, or its default from the capability file while none is stored.
  uint32_t get_number(const String& port, uint32_t id) const {
    return run<uint32_t>("QLX_GetPortConfigNumber", get_number_fn(port, id));
  }
  uint32_t get_number(const String& port, uint32_t id, std::error_code& ec) const {
    return run<uint32_t>(ec, get_number_fn(port, id));
  }
  String get_string(const String& port, uint32_t id) const {
    return run<String>("QLX_GetPortConfigString", get_string_fn(port, id));
  }
  String get_string(const String& port, uint32_t id, std::error_code& ec) const {
    return run<String>(ec, get_string_fn(port, id));
  }
  void set_number(const String& port, uint32_t id, uint32_t value) const {
    run_void("QLX_SetPortConfigNumber", set_number_fn(port, id, value));
  }
  void set_number(const String& port, uint32_t id, uint32_t value, std::error_code& ec) const {
    run_void(ec, set_number_fn(port, id, value));
  }
  void set_string(const String& port, uint32_t id, const String& value) const {
    run_void("QLX_SetPortConfigString", set_string_fn(port, id, value));
  }
  void set_string(const String& port, uint32_t id, const String& value, std::error_code& ec) const {
    run_void(ec, set_string_fn(port, id, value));
  }
  // set(): a setting with the catalogue's type, checked against the capability file first, as
  // `qlx set` does. A string setting takes a String. A number setting takes a uint32_t, or a
  // String: a number in decimal or after "0x", or a name of its values in any letter case
  // (Parity u"none", u"odd", u"even"; FlowControl and FlowControl.DM u"none", u"xon-xoff",
  // u"rts-cts", u"dtr-dsr"; KeepaliveEnable and UseGetCount u"off", u"on"). The number must be
  // one that the capability file allows (its list, else its range) and at most 2147483647.
  // A refusal throws qlx::value_refused before anything is stored: the file does not allow the
  // number, there is no capability file to check it against, the text is neither a number nor a
  // name (the message names what the file allows and the nearest name), the text holds a NUL,
  // or the setting is BaudRate.RP, which is no port setting. qlx::force stores a number that
  // the file does not allow or that no file can check. The std::error_code& forms store the
  // refusal's code (QLX_ERR_INVALID_ARGUMENT, or QLX_ERR_FILE_NOT_FOUND without a capability
  // file); the throwing forms give its words. set_number and set_string store without a check.
  void set(const String& port, uint32_t id, uint32_t value) const { set_or_throw(port, id, &value, nullptr, false); }
  void set(const String& port, uint32_t id, uint32_t value, force_t) const {
    set_or_throw(port, id, &value, nullptr, true);
  }
  void set(const String& port, uint32_t id, const String& value) const { set_or_throw(port, id, nullptr, &value, false); }
  void set(const String& port, uint32_t id, const String& value, force_t) const {
    set_or_throw(port, id, nullptr, &value, true);
  }
  void set(const String& port, uint32_t id, uint32_t value, std::error_code& ec) const {
    set_or_store(port, id, &value, nullptr, false, ec);
  }
  void set(const String& port, uint32_t id, uint32_t value, force_t, std::error_code& ec) const {
    set_or_store(port, id, &value, nullptr, true, ec);
  }
  void set(const String& port, uint32_t id, const String& value, std::error_code& ec) const {
    set_or_store(port, id, nullptr, &value, false, ec);
  }
  void set(const String& port, uint32_t id, const String& value, force_t, std::error_code& ec) const {
    set_or_store(port, id, nullptr, &value, true, ec);
  }
  // Removes a stored setting, so that its default applies again.
  void delete_setting(const String& port, uint32_t id) const { run_void("QLX_DelPortConfig", delete_setting_fn(port, id)); }
  void delete_setting(const String& port, uint32_t id, std::error_code& ec) const {
    run_void(ec, delete_setting_fn(port, id));
  }

  // -- capabilities

  // The allowed values of a setting; empty for an empty list.
  std::vector<uint32_t> capability_values(uint32_t id) const {
    return run<std::vector<uint32_t>>("QLX_EnumPortCapabilityValue", capability_values_fn(id));
  }
  std::vector<uint32_t> capability_values(uint32_t id, std::error_code& ec) const {
    return run<std::vector<uint32_t>>(ec, capability_values_fn(id));
  }
  Range capability_range(uint32_t id) const { return run<Range>("QLX_GetPortCapabilityRange", capability_range_fn(id)); }
  Range capability_range(uint32_t id, std::error_code& ec) const { return run<Range>(ec, capability_range_fn(id)); }
  uint32_t capability_default(uint32_t id) const {
    return run<uint32_t>("QLX_GetPortCapabilityDefault", capability_default_fn(id));
  }
  uint32_t capability_default(uint32_t id, std::error_code& ec) const {
    return run<uint32_t>(ec, capability_default_fn(id));
  }
  // The value derived from the port's PortType (for some types also DeviceType) and selector.
  uint32_t capability_value(const String& port, uint32_t selector = 0, uint32_t capability = derived_capability) const {
    return run<uint32_t>("QLX_GetPortCapabilityValue", capability_value_fn(port, selector, capability));
  }
  uint32_t capability_value(const String& port, uint32_t selector, uint32_t capability, std::error_code& ec) const {
    return run<uint32_t>(ec, capability_value_fn(port, selector, capability));
  }

  // -- custom values

  // The keys of the port's custom values.
  std::vector<String> custom_keys(const String& port) const {
    return run<std::vector<String>>("QLX_EnumCustomValue", custom_keys_fn(port));
  }
  std::vector<String> custom_keys(const String& port, std::error_code& ec) const {
    return run<std::vector<String>>(ec, custom_keys_fn(port));
  }

  // A custom value with its stored type: tried as a number, a string, then bytes;
  // QLX_ERR_CUSTOM_VALUE_NOT_FOUND when none of them is stored under the key.
  CustomValue get_custom(const String& port, const String& key) const {
    const char* function = "QLX_GetCustomValueNumber";
    return run<CustomValue>(function, get_custom_fn(port, key, &function));
  }
  CustomValue get_custom(const String& port, const String& key, std::error_code& ec) const {
    return run<CustomValue>(ec, get_custom_fn(port, key, nullptr));
  }
  void set_custom(const String& port, const String& key, const CustomValue& value) const {
    run_void(custom_function(value), set_custom_fn(port, key, value));
  }
  void set_custom(const String& port, const String& key, const CustomValue& value, std::error_code& ec) const {
    run_void(ec, set_custom_fn(port, key, value));
  }

  uint32_t get_custom_number(const String& port, const String& key) const {
    return run<uint32_t>("QLX_GetCustomValueNumber", get_custom_number_fn(port, key));
  }
  uint32_t get_custom_number(const String& port, const String& key, std::error_code& ec) const {
    return run<uint32_t>(ec, get_custom_number_fn(port, key));
  }
  // Keys that begin with "PortConnector." read and write the string "PortConnector"; the delete
  // takes a value stored under exactly its key first.
  String get_custom_string(const String& port, const String& key) const {
    return run<String>("QLX_GetCustomValueString", get_custom_string_fn(port, key));
  }
  String get_custom_string(const String& port, const String& key, std::error_code& ec) const {
    return run<String>(ec, get_custom_string_fn(port, key));
  }
  std::vector<uint8_t> get_custom_binary(const String& port, const String& key) const {
    return run<std::vector<uint8_t>>("QLX_GetCustomValueBinary", get_custom_binary_fn(port, key));
  }
  std::vector<uint8_t> get_custom_binary(const String& port, const String& key, std::error_code& ec) const {
    return run<std::vector<uint8_t>>(ec, get_custom_binary_fn(port, key));
  }
  void set_custom_number(const String& port, const String& key, uint32_t value) const {
    run_void("QLX_SetCustomValueNumber", set_custom_number_fn(port, key, value));
  }
  void set_custom_number(const String& port, const String& key, uint32_t value, std::error_code& ec) const {
    run_void(ec, set_custom_number_fn(port, key, value));
  }
  void set_custom_string(const String& port, const String& key, const String& value) const {
    run_void("QLX_SetCustomValueString", set_custom_string_fn(port, key, value));
  }
  void set_custom_string(const String& port, const String& key, const String& value, std::error_code& ec) const {
    run_void(ec, set_custom_string_fn(port, key, value));
  }
  // At least one byte (QLX_ERR_INVALID_ARGUMENT for none).
  void set_custom_binary(const String& port, const String& key, const std::vector<uint8_t>& data) const {
    run_void("QLX_SetCustomValueBinary", set_custom_binary_fn(port, key, data));
  }
  void set_custom_binary(const String& port, const String& key, const std::vector<uint8_t>& data,
                         std::error_code& ec) const {
    run_void(ec, set_custom_binary_fn(port, key, data));
  }
  // Removes a custom value; no error when there is none.
  void delete_custom(const String& port, const String& key) const {
    run_void("QLX_DelCustomValue", delete_custom_fn(port, key));
  }
  void delete_custom(const String& port, const String& key, std::error_code& ec) const {
    run_void(ec, delete_custom_fn(port, key));
  }

 private:
  using native = detail::native_string;
  // Generated names have 9 units; AddPort gets room for far more at once (see add_port_fn).
  static constexpr uint32_t kAddPortRoom = 64;

  // -- the two forms over one implementation

  // `function` is read after the operation, which may name the export that failed.
  template <class T, class Op>
  T run(const char* const& function, Op op) const {
    T out{};
    const uint32_t rc = op(out);
    if (rc != QLX_OK) throw error(rc, function);
    return out;
  }
  template <class T, class Op>
  T run(std::error_code& ec, Op op) const noexcept {
    try {
      T out{};
      ec = make_error_code(static_cast<errc>(op(out)));
      if (ec) return T{};
      return out;
    } catch (const std::bad_alloc&) {
      ec = make_error_code(errc::failed);
    } catch (const std::length_error&) {
      ec = make_error_code(errc::failed);
    }
    return T{};  // allocates nothing for any of the result types
  }
  template <class Op>
  void run_void(const char* function, Op op) const {
    const uint32_t rc = op();
    if (rc != QLX_OK) throw error(rc, function);
  }
  template <class Op>
  void run_void(std::error_code& ec, Op op) const noexcept {
    try {
      ec = make_error_code(static_cast<errc>(op()));
    } catch (const std::bad_alloc&) {
      ec = make_error_code(errc::failed);
    } catch (const std::length_error&) {
      ec = make_error_code(errc::failed);
    }
  }

  // -- set(): the check, then the store

  void set_or_throw(const String& port, uint32_t id, const uint32_t* number, const String* text, bool force) const {
    std::string why;
    const char* function = "QLX_SetPortConfigNumber";
    const uint32_t rc = set_checked(port, id, number, text, force, why, function);
    if (!why.empty()) throw value_refused(rc, why);
    if (rc != QLX_OK) throw error(rc, function);
  }
  void set_or_store(const String& port, uint32_t id, const uint32_t* number, const String* text, bool force,
                    std::error_code& ec) const noexcept {
    try {
      std::string why;
      const char* function = "";
      ec = make_error_code(static_cast<errc>(set_checked(port, id, number, text, force, why, function)));
    } catch (const std::bad_alloc&) {
      ec = make_error_code(errc::failed);
    } catch (const std::length_error&) {
      ec = make_error_code(errc::failed);
    }
  }

  // The list and the range of a setting from the target's capability file (`file` false when
  // there is none); another failure is returned.
  uint32_t read_capability(uint32_t id, detail::capability_info& out) const {
    uint32_t rc = capability_values_fn(id)(out.list);
    if (rc == QLX_ERR_FILE_NOT_FOUND) {
      out.file = false;
      return QLX_OK;
    }
    if (rc != QLX_OK && rc != QLX_ERR_UNKNOWN_PROPERTY) return rc;
    out.has_list = rc == QLX_OK;
    Range range{0, 0};
    rc = capability_range_fn(id)(range);
    if (rc == QLX_ERR_FILE_NOT_FOUND) {
      out.file = false;
      return QLX_OK;
    }
    if (rc != QLX_OK && rc != QLX_ERR_UNKNOWN_PROPERTY) return rc;
    out.has_range = rc == QLX_OK;
    out.minimum = range.minimum;
    out.maximum = range.maximum;
    return QLX_OK;
  }

  // The result of set(); a refusal also sets `why`, a failure of the library `function`.
  uint32_t set_checked(const String& port, uint32_t id, const uint32_t* number, const String* text, bool force,
                       std::string& why, const char*& function) const {
    const SettingInfo* info = find_setting(id);
    if (info == nullptr) {  // not in the catalogue: the library answers
      function = text != nullptr ? "QLX_SetPortConfigString" : "QLX_SetPortConfigNumber";
      return text != nullptr ? set_string_fn(port, id, *text)() : set_number_fn(port, id, *number)();
    }
    const std::string name = info->name;
    if (id == setting::BaudRate_RP) {
      why = detail::not_a_port_setting_problem(name);
      return QLX_ERR_INVALID_ARGUMENT;
    }
    native units;
    if (text != nullptr && !detail::to_native(*text, units)) {
      why = detail::nul_in_value;
      return QLX_ERR_INVALID_ARGUMENT;
    }
    if (info->type == ValueType::string) {
      if (text == nullptr) {
        why = name + " is a string setting, not a number";
        return QLX_ERR_INVALID_ARGUMENT;
      }
      function = "QLX_SetPortConfigString";
      return set_string_fn(port, id, *text)();
    }
    uint32_t value = number != nullptr ? *number : 0;
    if (text != nullptr) {
      const std::string typed = detail::utf8_of(units);
      if (!detail::parse_setting_number(id, typed, value)) {
        // The words name what the capability file allows; when it cannot be read, what any
        // number setting takes.
        detail::capability_info capability;
        const bool known = read_capability(id, capability) == QLX_OK && capability.file;
        why = detail::value_text_problem(name, id, typed, known ? &capability : nullptr);
        return QLX_ERR_INVALID_ARGUMENT;
      }
    }
    if (!force) {
      detail::capability_info capability;
      function = "QLX_EnumPortCapabilityValue";
      if (const uint32_t rc = read_capability(id, capability)) return rc;
      if (!capability.file) {
        why = detail::no_capability_file_problem(name) + detail::stored_anyway;
        return QLX_ERR_FILE_NOT_FOUND;
      }
      const std::string problem = detail::number_value_problem(name, id, value, capability);
      if (!problem.empty()) {
        why = problem + detail::stored_anyway;
        return QLX_ERR_INVALID_ARGUMENT;
      }
    }
    function = "QLX_SetPortConfigNumber";
    return set_number_fn(port, id, value)();
  }

  // The target, or why it cannot be used.
  uint32_t target_check() const noexcept { return target_.valid() ? QLX_OK : QLX_ERR_INVALID_ARGUMENT; }

  // -- the operations: each returns the result code and fills its output

  uint32_t version_(String& out) const {
    QLX_CHAR buffer[16] = {};
    const uint32_t rc = QLX_GetVersion(buffer, 16);
    if (rc == QLX_OK) out = detail::text_of<String>(std::vector<QLX_CHAR>(buffer, buffer + 16), 16);
    return rc;
  }

  auto ports_fn() const {
    return [this](std::vector<String>& out) -> uint32_t {
      if (uint32_t rc = target_check()) return rc;
      std::vector<QLX_CHAR> units;
      uint32_t size = 0;
      const uint32_t rc = detail::fetch(units, size, [&](uint32_t* count, QLX_CHAR* buffer) {
        return QLX_EnumPortName(target_.c_str(), count, buffer);
      });
      if (rc == QLX_OK) out = detail::names_of<String>(units, size);
      return rc;
    };
  }

  auto add_port_fn() const {
    // Not "ask for the size first": a request to a service carries no capacity, so the service
    // adds the port before the buffer is found too small, and asking first would add a port
    // whose name nobody learns.
    return [this](String& out) -> uint32_t {
      if (uint32_t rc = target_check()) return rc;
      std::vector<QLX_CHAR> units(kAddPortRoom);
      uint32_t size = kAddPortRoom;
      uint32_t rc = QLX_AddPort(target_.c_str(), &size, units.data());
      if (rc == QLX_ERR_BUFFER_TOO_SMALL && target_.is_local()) {
        // The local files add nothing while the buffer is too small: ask again with room.
        rc = detail::fetch(units, size, [&](uint32_t* count, QLX_CHAR* buffer) {
          return QLX_AddPort(nullptr, count, buffer);
        });
      }
      if (rc == QLX_OK) out = detail::text_of<String>(units, size);
      return rc;
    };
  }

  auto delete_port_fn(const String& port) const {
    return [this, &port]() -> uint32_t {
      native p;
      if (uint32_t rc = check(port, p)) return rc;
      return QLX_DelPort(target_.c_str(), p.c_str());
    };
  }

  auto get_number_fn(const String& port, uint32_t id) const {
    return [this, &port, id](uint32_t& out) -> uint32_t {
      native p;
      if (uint32_t rc = check(port, p)) return rc;
      return QLX_GetPortConfigNumber(target_.c_str(), p.c_str(), id, &out);
    };
  }

  auto get_string_fn(const String& port, uint32_t id) const {
    return [this, &port, id](String& out) -> uint32_t {
      native p;
      if (uint32_t rc = check(port, p)) return rc;
      std::vector<QLX_CHAR> units;
      uint32_t size = 0;
      const uint32_t rc = detail::fetch(units, size, [&](uint32_t* count, QLX_CHAR* buffer) {
        return QLX_GetPortConfigString(target_.c_str(), p.c_str(), id, count, buffer);
      });
      if (rc == QLX_OK) out = detail::text_of<String>(units, size);
      return rc;
    };
  }

  auto set_number_fn(const String& port, uint32_t id, uint32_t value) const {
    return [this, &port, id, value]() -> uint32_t {
      native p;
      if (uint32_t rc = check(port, p)) return rc;
      return QLX_SetPortConfigNumber(target_.c_str(), p.c_str(), id, value);
    };
  }

  auto set_string_fn(const String& port, uint32_t id, const String& value) const {
    return [this, &port, id, &value]() -> uint32_t {
      native p, v;
      if (uint32_t rc = check(port, p)) return rc;
      if (!detail::to_native(value, v)) return QLX_ERR_INVALID_ARGUMENT;
      return QLX_SetPortConfigString(target_.c_str(), p.c_str(), id, v.c_str());
    };
  }

  auto delete_setting_fn(const String& port, uint32_t id) const {
    return [this, &port, id]() -> uint32_t {
      native p;
      if (uint32_t rc = check(port, p)) return rc;
      return QLX_DelPortConfig(target_.c_str(), p.c_str(), id);
    };
  }

  auto capability_values_fn(uint32_t id) const {
    return [this, id](std::vector<uint32_t>& out) -> uint32_t {
      if (uint32_t rc = target_check()) return rc;
      uint32_t size = 0;
      const uint32_t rc = detail::fetch(out, size, [&](uint32_t* count, uint32_t* values) {
        return QLX_EnumPortCapabilityValue(target_.c_str(), id, count, values);
      });
      if (rc == QLX_OK) out.resize(size);
      return rc;
    };
  }

  auto capability_range_fn(uint32_t id) const {
    return [this, id](Range& out) -> uint32_t {
      if (uint32_t rc = target_check()) return rc;
      return QLX_GetPortCapabilityRange(target_.c_str(), id, &out.minimum, &out.maximum);
    };
  }

  auto capability_default_fn(uint32_t id) const {
    return [this, id](uint32_t& out) -> uint32_t {
      if (uint32_t rc = target_check()) return rc;
      return QLX_GetPortCapabilityDefault(target_.c_str(), id, &out);
    };
  }

  auto capability_value_fn(const String& port, uint32_t selector, uint32_t capability) const {
    return [this, &port, selector, capability](uint32_t& out) -> uint32_t {
      native p;
      if (uint32_t rc = check(port, p)) return rc;
      return QLX_GetPortCapabilityValue(target_.c_str(), p.c_str(), capability, selector, &out);
    };
  }

  auto custom_keys_fn(const String& port) const {
    return [this, &port](std::vector<String>& out) -> uint32_t {
      native p;
      if (uint32_t rc = check(port, p)) return rc;
      std::vector<QLX_CHAR> units;
      uint32_t size = 0;
      const uint32_t rc = detail::fetch(units, size, [&](uint32_t* count, QLX_CHAR* buffer) {
        return QLX_EnumCustomValue(target_.c_str(), p.c_str(), count, buffer);
      });
      if (rc == QLX_OK) out = detail::names_of<String>(units, size);
      return rc;
    };
  }

  // `function`, when given, is set to the export that answered last.
  auto get_custom_fn(const String& port, const String& key, const char** function) const {
    return [this, &port, &key, function](CustomValue& out) -> uint32_t {
      const auto answered = [function](const char* name) {
        if (function != nullptr) *function = name;
      };
      answered("QLX_GetCustomValueNumber");
      uint32_t number = 0;
      uint32_t rc = get_custom_number_fn(port, key)(number);
      if (rc == QLX_OK) {
        out = number;
        return rc;
      }
      if (rc != QLX_ERR_CUSTOM_VALUE_NOT_FOUND) return rc;
      answered("QLX_GetCustomValueString");
      String text;
      rc = get_custom_string_fn(port, key)(text);
      if (rc == QLX_OK) {
        out = std::move(text);
        return rc;
      }
      if (rc != QLX_ERR_CUSTOM_VALUE_NOT_FOUND) return rc;
      answered("QLX_GetCustomValueBinary");
      std::vector<uint8_t> bytes;
      rc = get_custom_binary_fn(port, key)(bytes);
      if (rc == QLX_OK) out = std::move(bytes);
      return rc;
    };
  }

  static const char* custom_function(const CustomValue& value) noexcept {
    switch (value.index()) {
      case 0: return "QLX_SetCustomValueNumber";
      case 1: return "QLX_SetCustomValueString";
      default: return "QLX_SetCustomValueBinary";
    }
  }

  auto set_custom_fn(const String& port, const String& key, const CustomValue& value) const {
    return [this, &port, &key, &value]() -> uint32_t {
      if (const uint32_t* number = std::get_if<0>(&value)) return set_custom_number_fn(port, key, *number)();
      if (const String* text = std::get_if<1>(&value)) return set_custom_string_fn(port, key, *text)();
      return set_custom_binary_fn(port, key, std::get<2>(value))();
    };
  }

  auto get_custom_number_fn(const String& port, const String& key) const {
    return [this, &port, &key](uint32_t& out) -> uint32_t {
      native p, k;
      if (uint32_t rc = check(port, p, key, k)) return rc;
      return QLX_GetCustomValueNumber(target_.c_str(), p.c_str(), k.c_str(), &out);
    };
  }

  auto get_custom_string_fn(const String& port, const String& key) const {
    return [this, &port, &key](String& out) -> uint32_t {
      native p, k;
      if (uint32_t rc = check(port, p, key, k)) return rc;
      std::vector<QLX_CHAR> units;
      uint32_t size = 0;
      const uint32_t rc = detail::fetch(units, size, [&](uint32_t* count, QLX_CHAR* buffer) {
        return QLX_GetCustomValueString(target_.c_str(), p.c_str(), k.c_str(), count, buffer);
      });
      if (rc == QLX_OK) out = detail::text_of<String>(units, size);
      return rc;
    };
  }

  auto get_custom_binary_fn(const String& port, const String& key) const {
    return [this, &port, &key](std::vector<uint8_t>& out) -> uint32_t {
      native p, k;
      if (uint32_t rc = check(port, p, key, k)) return rc;
      uint32_t size = 0;
      const uint32_t rc = detail::fetch(out, size, [&](uint32_t* count, uint8_t* buffer) {
        return QLX_GetCustomValueBinary(target_.c_str(), p.c_str(), k.c_str(), count, buffer);
      });
      if (rc == QLX_OK) out.resize(size);
      return rc;
    };
  }

  auto set_custom_number_fn(const String& port, const String& key, uint32_t value) const {
    return [this, &port, &key, value]() -> uint32_t {
      native p, k;
      if (uint32_t rc = check(port, p, key, k)) return rc;
      return QLX_SetCustomValueNumber(target_.c_str(), p.c_str(), k.c_str(), value);
    };
  }

  auto set_custom_string_fn(const String& port, const String& key, const String& value) const {
    return [this, &port, &key, &value]() -> uint32_t {
      native p, k, v;
      if (uint32_t rc = check(port, p, key, k)) return rc;
      if (!detail::to_native(value, v)) return QLX_ERR_INVALID_ARGUMENT;
      return QLX_SetCustomValueString(target_.c_str(), p.c_str(), k.c_str(), v.c_str());
    };
  }

  auto set_custom_binary_fn(const String& port, const String& key, const std::vector<uint8_t>& data) const {
    return [this, &port, &key, &data]() -> uint32_t {
      native p, k;
      if (uint32_t rc = check(port, p, key, k)) return rc;
      if (data.size() > UINT32_MAX) return QLX_ERR_INVALID_ARGUMENT;
      return QLX_SetCustomValueBinary(target_.c_str(), p.c_str(), k.c_str(), static_cast<uint32_t>(data.size()),
                                      data.data());
    };
  }

  auto delete_custom_fn(const String& port, const String& key) const {
    return [this, &port, &key]() -> uint32_t {
      native p, k;
      if (uint32_t rc = check(port, p, key, k)) return rc;
      return QLX_DelCustomValue(target_.c_str(), p.c_str(), k.c_str());
    };
  }

  // The target and the text arguments in the library's form; QLX_ERR_INVALID_ARGUMENT for text
  // with a NUL inside, which the library would silently cut short.
  uint32_t check(const String& port, native& p) const {
    if (uint32_t rc = target_check()) return rc;
    return detail::to_native(port, p) ? QLX_OK : QLX_ERR_INVALID_ARGUMENT;
  }
  uint32_t check(const String& port, native& p, const String& key, native& k) const {
    if (uint32_t rc = check(port, p)) return rc;
    return detail::to_native(key, k) ? QLX_OK : QLX_ERR_INVALID_ARGUMENT;
  }

  Target target_;
};

// Text as std::u16string.
using Client = BasicClient<std::u16string>;
// Text as std::wstring (UTF-16 on Windows, UTF-32 elsewhere).
using WClient = BasicClient<std::wstring>;

// The library's version text.
inline std::u16string version() { return Client().version(); }

}  // namespace qlx

#endif  // QLX_QLX_HPP
