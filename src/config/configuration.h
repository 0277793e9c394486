// The configuration of a machine as data: every port, its settings by catalogue id, its custom
// values with their types; the capabilities that values are checked against; and the plan of
// steps that makes a configuration match a desired one.
//
// Semantics:
// - Values are compared as the operations return them. A number setting that a port does not
//   store reads as its default (`isDefault`); strings are named when stored. BaudRate.RP, which
//   the setting operations refuse, is never part of a configuration.
// - Ports are kept sorted by name (UTF-16 code units), custom values by key.
// - A port is created through AddPort, which hands out the smallest free generated name: to reach
//   a named set, the plan adds ports in numeric order and deletes the temporary ones that fill
//   the gaps once the named ones exist. Only generated names (LMVPRT001..LMVPRT999) can be
//   created; any other name that the target lacks is a problem of the plan.
// - A desired configuration may mark a setting or custom value `remove`. Nothing else is deleted
//   unless `prune` is set; with it, ports, stored settings and custom values that the desired
//   configuration does not name are removed (a number equal to its default is not "stored").
// - Values are checked against the capability file (list, then range) and against what the files
//   can read back (numbers up to 2147483647, binary values up to 4092 bytes, no string key
//   beginning with "PortConnector."); `force` skips the capability checks only: what the files
//   cannot read back is a problem all the same. Without a capability file a plan that sets a
//   number is a problem unless `force`.
// - Steps run in this order: add ports, then per port remove custom values (those of another
//   type first, to be stored again), set and unset settings, store custom values, then delete the
//   temporary ports, then the pruned ports.
// - A port whose name holds '/' is a problem (the operations read it as a path).
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace qlx::config {

enum class ValueKind { kString, kNumber, kBinary };

// A setting's value: a number or a string (UTF-8).
struct SettingValue {
  bool isNumber = true;
  uint32_t number = 0;
  std::string text;
  bool operator==(const SettingValue& other) const {
    return isNumber == other.isNumber && (isNumber ? number == other.number : text == other.text);
  }
  bool operator!=(const SettingValue& other) const { return !(*this == other); }
};

struct CustomValueData {
  ValueKind kind = ValueKind::kString;
  uint32_t number = 0;
  std::string text;  // a string's UTF-8, or a binary value's bytes
  bool operator==(const CustomValueData& other) const {
    return kind == other.kind && (kind == ValueKind::kNumber ? number == other.number : text == other.text);
  }
  bool operator!=(const CustomValueData& other) const { return !(*this == other); }
};

struct PortConfiguration {
  std::string name;  // UTF-8
  // By catalogue id. Read from a target: every setting with a value, `isDefault` marking the
  // numbers that read as their default. Desired: the settings named; `remove` for one to remove.
  struct Setting {
    SettingValue value;
    bool isDefault = false;
    bool remove = false;
  };
  std::map<uint32_t, Setting> settings;
  // By key, sorted by UTF-16 code units; `remove` as for settings.
  struct Custom {
    CustomValueData data;
    bool remove = false;
  };
  std::map<std::u16string, Custom> customs;
};

struct Configuration {
  std::vector<PortConfiguration> ports;  // sorted by name (UTF-16 code units)
  const PortConfiguration* Find(const std::string& name) const;
  void Sort();
};

// What the capability file says of one number setting.
struct SettingCapability {
  bool hasList = false;
  std::vector<uint32_t> list;
  bool hasRange = false;
  uint32_t minValue = 0;
  uint32_t maxValue = 0;
  bool hasDefault = false;
  uint32_t defaultValue = 0;
};
struct Capabilities {
  bool fileExists = true;
  std::map<uint32_t, SettingCapability> settings;  // by catalogue id, number settings only
};

struct PlanOptions {
  bool prune = false;
  bool force = false;
};

struct Step {
  enum Kind { kAddPort, kDeletePort, kSetSetting, kUnsetSetting, kSetCustom, kDeleteCustom };
  Kind kind = kAddPort;
  std::string port;
  uint32_t settingId = 0;  // kSetSetting, kUnsetSetting
  std::u16string key;      // kSetCustom, kDeleteCustom
  bool hasBefore = false;  // the value it replaces or removes (settings and custom values)
  SettingValue beforeSetting;
  SettingValue afterSetting;
  CustomValueData beforeCustom;
  CustomValueData afterCustom;
  bool temporary = false;  // kAddPort / kDeletePort of a port that only fills a gap
  // A watch's differences: the setting's value before / after is its default (it is not stored,
  // or stored equal to the default), which is what a reader of it gets.
  bool beforeDefault = false;
  bool afterDefault = false;
};

// Why a plan must not run; the words are the caller's (see the kinds).
struct Problem {
  enum Kind {
    kCannotCreatePort,      // `port` is missing and has no generated name
    kSettingValue,          // `value` of setting `settingId`: not allowed by `capability`, or too large
    kCustomNumberTooLarge,  // custom `key`: `value` above 2147483647
    kBinaryTooLong,         // custom `key`: longer than 4092 bytes
    kConnectorKey,          // custom string `key` beginning with "PortConnector."
    kSlashInPort,           // `port` holds '/'
    kNoCapabilityFile,      // numbers to set and no capability file to check them against
  };
  Kind kind = kCannotCreatePort;
  std::string port;
  uint32_t settingId = 0;
  uint32_t value = 0;
  std::u16string key;
  bool hasCapability = false;
  SettingCapability capability;
};

struct Plan {
  std::vector<Step> steps;
  std::vector<Problem> problems;  // non-empty: the plan must not run
  bool Changes() const;           // true when some step is not temporary
};

// The numbers the files read back: above this a number reads as this.
constexpr uint32_t kLargestReadableNumber = 0x7FFFFFFF;
constexpr size_t kLargestReadableBinary = 4092;

// true when the value is allowed by the capability (its list when it has one, else its range)
// and reads back as written.
bool NumberAllowed(uint32_t value, const SettingCapability* capability);

Plan MakePlan(const Configuration& current, const Configuration& desired, const Capabilities& capabilities,
              const PlanOptions& options);

// "LMVPRT001".."LMVPRT999": the names AddPort hands out; 0 for any other name.
int GeneratedNumber(const std::string& name);

// true for a setting that a port stores (every catalogue row except BaudRate.RP).
bool IsPortSettingId(uint32_t id);
bool IsNumberSettingId(uint32_t id);

}  // namespace qlx::config
