// qlx for C++17: qlx::Target, where the calls of a client go. Part of qlx/qlx.hpp.
#ifndef QLX_TARGET_HPP
#define QLX_TARGET_HPP

#include <cstdint>
#include <string>

#include "detail/text.hpp"

namespace qlx {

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

}  // namespace qlx

#endif  // QLX_TARGET_HPP
