// qlx for C++17: the result codes as std::error_code (category qlx::result_category()), and the
// exceptions of the header: qlx::error for a result other than QLX_OK, qlx::value_refused for a
// value that BasicClient::set refuses before anything is stored. Part of qlx/qlx.hpp.
#ifndef QLX_ERRORS_HPP
#define QLX_ERRORS_HPP

#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "results.hpp"

namespace qlx {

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
// reason() says why when more is known than the code, in the words of the qlx tool (a damaged
// file with its line, a busy lock, a file that could not be written, a refused connection, ...;
// through a target the reason the service gives), and kind() its kind ("damaged", "busy",
// "read-only", "refused", "no-pipe", "timed-out", ...); both are empty otherwise. what() then
// holds the reason in place of the code's words.
class error : public std::system_error {
 public:
  explicit error(uint32_t result, const char* function = "") : error(result, function, std::string(), std::string()) {}
  // With the reason: a sentence that takes the place of the code's words, and its kind.
  error(uint32_t result, const char* function, std::string kind, std::string reason)
      : std::system_error(static_cast<int>(result), result_category()),
        function_(function != nullptr ? function : ""),
        kind_(std::move(kind)),
        reason_(std::move(reason)) {
    what_ = function_[0] != '\0' ? std::string(function_) + ": " : std::string();
    if (reason_.empty()) {
      what_ += code().message();
    } else {
      const std::string words = code().message();
      // The code's name and value: what the code's words end with.
      const size_t open = words.rfind(" (");
      what_ += reason_ + (open != std::string::npos ? words.substr(open) : std::string());
    }
  }

  const char* what() const noexcept override { return what_.c_str(); }
  const std::string& reason() const noexcept { return reason_; }
  const std::string& kind() const noexcept { return kind_; }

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
  std::string kind_;
  std::string reason_;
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

}  // namespace qlx

#endif  // QLX_ERRORS_HPP
