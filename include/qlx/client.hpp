// qlx for C++17: qlx::Client and qlx::WClient, the library's operations on one target (see
// qlx/qlx.hpp, which includes this header with everything it uses).
#ifndef QLX_CLIENT_HPP
#define QLX_CLIENT_HPP

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "catalogue.hpp"
#include "detail/reason.hpp"
#include "detail/text.hpp"
#include "detail/values.hpp"
#include "errors.hpp"
#include "qlx.h"
#include "target.hpp"

namespace qlx {

// Passed to BasicClient::set: store a number that the capability file does not allow, or that no
// capability file can check.
struct force_t {
  explicit constexpr force_t() = default;
};
inline constexpr force_t force{};

struct Range {
  uint32_t minimum;
  uint32_t maximum;
  friend bool operator==(const Range& a, const Range& b) { return a.minimum == b.minimum && a.maximum == b.maximum; }
};

// The library's operations on one target, with text as String (std::u16string or std::wstring).
// Every operation has two forms: one that throws qlx::error, one that takes a std::error_code&
// as its last argument, stores the result there and returns a value-initialised result on error.
// The thrown qlx::error says why when more is known than the code (qlx::error::reason()):
// through a target the header asks the service on a connection of its own, so a failed call on
// a target costs that one connection more (and a service that does not answer its time-out once
// more); for this machine's files it looks at them. The std::error_code forms store the code
// alone and ask nothing.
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
  // The error of `rc` from `function`, with the reason when one is found.
  error failure(uint32_t rc, const char* function) const {
    if (!target_.valid()) return error(rc, function);
    const std::string target = target_.is_local() ? std::string() : detail::utf8_of_units(target_.u16string());
    const detail::failure_reason why = detail::explain(target, function, rc);
    if (why.sentence.empty()) return error(rc, function);
    const char* text = result_text(rc);
    return error(rc, function, why.kind,
                 why.replaces ? why.sentence : std::string(text != nullptr ? text : "an unknown result") + ": " + why.sentence);
  }

  template <class T, class Op>
  T run(const char* const& function, Op op) const {
    T out{};
    const uint32_t rc = op(out);
    if (rc != QLX_OK) throw failure(rc, function);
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
    if (rc != QLX_OK) throw failure(rc, function);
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
    if (rc != QLX_OK) throw failure(rc, function);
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

#endif  // QLX_CLIENT_HPP
