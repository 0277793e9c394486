#include "config_data.h"

#include <algorithm>
#include <set>
#include <utility>

#include "command_support.h"
#include "core/text.h"
#include "json_reader.h"
#include "json_writer.h"
#include "operands.h"

namespace qlx::tool {

namespace {

constexpr uint32_t kLargestReadableNumber = 0x7FFFFFFF;
constexpr size_t kLargestReadableBinary = 4092;
constexpr char kFormatName[] = "qlx-configuration";
constexpr uint32_t kFormatVersion = 1;

bool IsPortSetting(const PropertyEntry& entry) { return entry.id != kRefusedNumberPropertyId; }

template <typename F>
void ForEachSetting(F visit) {
  for (const PropertyEntry* entry = PropertyCatalogue; entry->name[0] != u'\0'; ++entry) {
    if (IsPortSetting(*entry)) visit(*entry);
  }
}

// "LMVPRT001".."LMVPRT999": the names QLX_AddPort hands out; 0 for any other name.
int GeneratedNumber(const std::string& name) {
  if (name.size() != 9 || name.compare(0, 6, "LMVPRT") != 0) return 0;
  int n = 0;
  for (size_t i = 6; i < 9; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

std::string GeneratedName(int n) {
  std::string digits = std::to_string(n);
  return "LMVPRT" + std::string(3 - std::min<size_t>(3, digits.size()), '0') + digits;
}

Step NewStep(Step::Kind kind, const std::string& port) {
  Step step;
  step.kind = kind;
  step.port = port;
  return step;
}

bool ByUnits(const PortConfiguration& a, const PortConfiguration& b) {
  return Utf8ToUtf16(a.name) < Utf8ToUtf16(b.name);
}

std::string ShowSetting(const PropertyEntry& entry, const SettingValue& value) {
  if (!value.isNumber) return Quoted(value.text);
  std::string text = Decimal(value.number);
  if (const char* name = ValueName(entry, value.number)) text += " (" + std::string(name) + ")";
  return text;
}

std::string ShowCustom(const CustomValueData& value) {
  switch (value.kind) {
    case ValueKind::kNumber:
      return "number " + Decimal(value.number);
    case ValueKind::kBinary:
      return "binary " + FormatHexBytes(value.text);
    case ValueKind::kString:
      break;
  }
  return "string " + Quoted(value.text);
}

std::string JoinNumbers(const std::vector<uint32_t>& values) {
  std::string out;
  for (uint32_t v : values) out += (out.empty() ? "" : ", ") + Decimal(v);
  return out;
}

// ---- reading a document ----

class CDocumentReader {
 public:
  explicit CDocumentReader(std::string source) : source_(source == "-" ? "standard input" : std::move(source)) {}

  [[noreturn]] void Fail(const JsonNode& at, const std::string& message) const {
    throw DocumentError(source_ + ":" + std::to_string(at.line) + ":" + std::to_string(at.column), message);
  }

  // The exports end every text at its first NUL: a text that holds one would be stored cut short.
  void RefuseNul(const JsonNode& at, const std::string& text, const std::string& what) const {
    if (text.find('\0') != std::string::npos) Fail(at, what + " holds a NUL character (\\u0000)");
  }

  void Expect(const JsonNode& node, JsonNode::Kind kind, const std::string& what) const {
    if (node.kind == kind) return;
    const char* wanted = kind == JsonNode::kObject ? "an object" : kind == JsonNode::kString ? "a string" : "a value";
    Fail(node, what + " must be " + wanted + ", not " + node.KindName());
  }

  Configuration Read(const std::string& text) {
    JsonNode root;
    try {
      root = ParseJsonDocument(text);
    } catch (const JsonSyntaxError& e) {
      throw DocumentError(source_ + ":" + std::to_string(e.line) + ":" + std::to_string(e.column),
                          std::string("not JSON: ") + e.what());
    }
    Expect(root, JsonNode::kObject, "the document");
    Configuration configuration;
    const JsonNode* ports = nullptr;
    for (const auto& [name, value] : root.members) {
      if (name == "format") {
        if (value.kind != JsonNode::kString || value.text != kFormatName) {
          Fail(value, std::string("\"format\" must be \"") + kFormatName + "\"");
        }
      } else if (name == "version") {
        uint32_t version = 0;
        if (!value.AsUnsigned32(version) || version != kFormatVersion) {
          Fail(value, "this tool reads version " + Decimal(kFormatVersion) + " of the format");
        }
      } else if (name == "ports") {
        Expect(value, JsonNode::kObject, "\"ports\"");
        ports = &value;
      } else {
        Fail(value, "unknown member \"" + name + "\" (the document holds \"format\", \"version\" and \"ports\")");
      }
    }
    if (ports == nullptr) Fail(root, "the document has no \"ports\" object");
    for (const auto& [name, value] : ports->members) configuration.ports.push_back(Port(name, value));
    std::sort(configuration.ports.begin(), configuration.ports.end(), ByUnits);
    return configuration;
  }

 private:
  PortConfiguration Port(const std::string& name, const JsonNode& node) const {
    if (name.empty()) Fail(node, "a port name is empty");
    RefuseNul(node, name, "a port name");
    Expect(node, JsonNode::kObject, "port " + name);
    PortConfiguration port;
    port.name = name;
    for (const auto& [member, value] : node.members) {
      if (member == "settings") {
        Expect(value, JsonNode::kObject, "the settings of port " + name);
        for (const auto& [setting, v] : value.members) Setting(port, setting, v);
      } else if (member == "custom") {
        Expect(value, JsonNode::kObject, "the custom values of port " + name);
        for (const auto& [key, v] : value.members) Custom(port, key, v);
      } else {
        Fail(value, "unknown member \"" + member + "\" of port " + name + " (a port holds \"settings\" and \"custom\")");
      }
    }
    return port;
  }

  void Setting(PortConfiguration& port, const std::string& name, const JsonNode& value) const {
    const PropertyEntry* entry = FindSetting(name);
    if (entry == nullptr) {
      std::string message = "unknown setting \"" + name + "\" of port " + port.name;
      const std::vector<std::string> nearest = SuggestSettings(name);
      if (!nearest.empty()) message += " (did you mean " + nearest.front() + "?)";
      Fail(value, message);
    }
    const std::string canonical = SettingName(*entry);
    if (!IsPortSetting(*entry)) Fail(value, canonical + " is not a setting that a port stores");
    if (port.settings.count(entry->id) != 0) Fail(value, canonical + " of port " + port.name + " is named twice");
    PortConfiguration::Setting setting;
    if (value.kind == JsonNode::kNull) {
      setting.remove = true;
    } else if (IsNumberSetting(*entry)) {
      setting.value.isNumber = true;
      const bool ok = value.kind == JsonNode::kNumber ? value.AsUnsigned32(setting.value.number)
                      : value.kind == JsonNode::kString
                          ? ParseSettingNumber(*entry, value.text, setting.value.number)
                          : false;
      if (!ok) {
        const std::string names = ValueNames(*entry);
        Fail(value, canonical + " of port " + port.name + " takes a number from 0 to 4294967295" +
                        (names.empty() ? "" : " or one of " + names) + ", or null to remove it");
      }
    } else {
      if (value.kind != JsonNode::kString) {
        Fail(value, canonical + " of port " + port.name + " takes a string, or null to remove it");
      }
      RefuseNul(value, value.text, canonical + " of port " + port.name);
      setting.value.isNumber = false;
      setting.value.text = value.text;
    }
    port.settings[entry->id] = setting;
  }

  void Custom(PortConfiguration& port, const std::string& key, const JsonNode& node) const {
    if (key.empty()) Fail(node, "a custom key of port " + port.name + " is empty");
    if (key.find('/') != std::string::npos) Fail(node, "custom key \"" + key + "\" may not hold '/'");
    RefuseNul(node, key, "a custom key of port " + port.name);
    const std::u16string key16 = Utf8ToUtf16(key);
    PortConfiguration::Custom custom;
    if (node.kind == JsonNode::kNull) {
      custom.remove = true;
      port.customs[key16] = custom;
      return;
    }
    Expect(node, JsonNode::kObject, "custom value " + key + " of port " + port.name);
    const JsonNode* type = node.Find("type");
    const JsonNode* value = node.Find("value");
    for (const auto& member : node.members) {
      if (member.first != "type" && member.first != "value") {
        Fail(member.second, "unknown member \"" + member.first + "\" of custom value " + key + " (it holds \"type\" and \"value\")");
      }
    }
    if (type == nullptr || value == nullptr) Fail(node, "custom value " + key + " needs \"type\" and \"value\"");
    const std::string where = "custom value " + key + " of port " + port.name;
    if (type->kind == JsonNode::kString && type->text == "number") {
      custom.data.kind = ValueKind::kNumber;
      if (!value->AsUnsigned32(custom.data.number)) Fail(*value, where + " takes a number from 0 to 4294967295");
    } else if (type->kind == JsonNode::kString && type->text == "string") {
      custom.data.kind = ValueKind::kString;
      if (value->kind != JsonNode::kString) Fail(*value, where + " takes a string");
      RefuseNul(*value, value->text, where);
      custom.data.text = value->text;
    } else if (type->kind == JsonNode::kString && type->text == "binary") {
      custom.data.kind = ValueKind::kBinary;
      if (value->kind != JsonNode::kString || !ParseHexBytes(value->text, custom.data.text) ||
          custom.data.text.empty()) {
        Fail(*value, where + " takes at least one byte as pairs of hexadecimal digits");
      }
    } else {
      Fail(*type, "the type of " + where + " is \"number\", \"string\" or \"binary\"");
    }
    port.customs[key16] = custom;
  }

  std::string source_;
};

// ---- reading a target ----

bool ReadCustomValue(const Invocation& invocation, const CClient& client, const std::u16string& port,
                     const std::u16string& key, CustomValueData& data) {
  const Topic topic{Topic::kRead, Utf16ToUtf8(port), "", Utf16ToUtf8(key), ""};
  uint32_t rc = client.GetCustomNumber(port, key, data.number);
  if (rc == QLX_OK) {
    data.kind = ValueKind::kNumber;
    return true;
  }
  if (rc != QLX_ERR_CUSTOM_VALUE_NOT_FOUND) Check(invocation, rc, topic);
  rc = client.GetCustomBinary(port, key, data.text);
  if (rc == QLX_OK) {
    data.kind = ValueKind::kBinary;
    if (data.text.empty()) {
      throw OperationError{QLX_ERR_FAILED, "custom value " + Utf16ToUtf8(key) + " of port " + Utf16ToUtf8(port) +
                                               " is a binary value that reads back empty (longer than 4092 bytes); "
                                               "it cannot be exported"};
    }
    return true;
  }
  if (rc != QLX_ERR_CUSTOM_VALUE_NOT_FOUND) Check(invocation, rc, topic);
  std::u16string text;
  rc = client.GetCustomString(port, key, text);
  if (rc == QLX_OK) {
    data.kind = ValueKind::kString;
    data.text = Utf16ToUtf8(text);
    return true;
  }
  if (rc != QLX_ERR_CUSTOM_VALUE_NOT_FOUND) Check(invocation, rc, topic);
  return false;
}

// ---- the JSON of values ----

void SettingJson(CJsonWriter& json, const SettingValue& value) {
  if (value.isNumber) {
    json.Number(value.number);
  } else {
    json.String(value.text);
  }
}

void CustomJson(CJsonWriter& json, const CustomValueData& value) {
  json.BeginObject();
  json.Key("type");
  json.String(KindName(value.kind));
  json.Key("value");
  if (value.kind == ValueKind::kNumber) {
    json.Number(value.number);
  } else if (value.kind == ValueKind::kBinary) {
    json.String(FormatHexBytes(value.text));
  } else {
    json.String(value.text);
  }
  json.EndObject();
}

const char* StepAction(Step::Kind kind) {
  switch (kind) {
    case Step::kAddPort: return "add-port";
    case Step::kDeletePort: return "delete-port";
    case Step::kSetSetting: return "set";
    case Step::kUnsetSetting: return "unset";
    case Step::kSetCustom: return "set-custom";
    case Step::kDeleteCustom: return "delete-custom";
  }
  return "";
}

void StepJson(CJsonWriter& json, const Step& step) {
  json.BeginObject();
  json.Key("action");
  json.String(StepAction(step.kind));
  json.Key("port");
  json.String(step.port);
  if (step.kind == Step::kSetSetting || step.kind == Step::kUnsetSetting) {
    json.Key("setting");
    json.String(SettingName(*FindProperty(step.settingId)));
    json.Key("before");
    step.hasBefore ? SettingJson(json, step.beforeSetting) : json.Null();
    if (step.kind == Step::kSetSetting) {
      json.Key("after");
      SettingJson(json, step.afterSetting);
    }
  } else if (step.kind == Step::kSetCustom || step.kind == Step::kDeleteCustom) {
    json.Key("key");
    json.String(Utf16ToUtf8(step.key));
    json.Key("before");
    step.hasBefore ? CustomJson(json, step.beforeCustom) : json.Null();
    if (step.kind == Step::kSetCustom) {
      json.Key("after");
      CustomJson(json, step.afterCustom);
    }
  } else {
    json.Key("temporary");
    json.Bool(step.temporary);
  }
  json.EndObject();
}

}  // namespace

const PortConfiguration* Configuration::Find(const std::string& name) const {
  for (const auto& port : ports) {
    if (port.name == name) return &port;
  }
  return nullptr;
}

bool Plan::Changes() const {
  return std::any_of(steps.begin(), steps.end(), [](const Step& s) { return !s.temporary; });
}

bool ApplyResult::Changed(const Plan& plan) const {
  for (size_t i = 0; i < done && i < plan.steps.size(); ++i) {
    if (!plan.steps[i].temporary) return true;
  }
  return false;
}

std::string NumberValueProblem(const PropertyEntry& entry, uint32_t value, const SettingCapability* capability) {
  const std::string name = SettingName(entry);
  if (capability != nullptr && capability->hasList) {
    if (std::find(capability->list.begin(), capability->list.end(), value) == capability->list.end()) {
      std::string allowed = JoinNumbers(capability->list);
      const std::string names = ValueNames(entry);
      if (!names.empty()) allowed += " (" + names + ")";
      return Decimal(value) + " is not an allowed value of " + name + "; the capability file allows " +
             (allowed.empty() ? "none" : allowed);
    }
  } else if (capability != nullptr && capability->hasRange) {
    if (value < capability->minValue || value > capability->maxValue) {
      return Decimal(value) + " is outside the range of " + name + ", " + Decimal(capability->minValue) + " to " +
             Decimal(capability->maxValue);
    }
  }
  if (value > kLargestReadableNumber) {
    return Decimal(value) + " is above 2147483647 and would read back as 2147483647";
  }
  return "";
}

SettingCapability ReadSettingCapability(const Invocation& invocation, const CClient& client,
                                        const PropertyEntry& entry, bool& fileExists) {
  SettingCapability capability;
  const Topic topic{Topic::kCapability, "", SettingName(entry), "", ""};
  auto present = [&](uint32_t rc) {
    if (rc == QLX_ERR_UNKNOWN_PROPERTY) return false;
    if (rc == QLX_ERR_FILE_NOT_FOUND) {
      fileExists = false;
      return false;
    }
    Check(invocation, rc, topic);
    return true;
  };
  capability.hasList = present(client.EnumCapabilityValues(entry.id, capability.list));
  if (!fileExists) return capability;
  capability.hasRange = present(client.GetCapabilityRange(entry.id, capability.minValue, capability.maxValue));
  capability.hasDefault = present(client.GetCapabilityDefault(entry.id, capability.defaultValue));
  return capability;
}

Capabilities ReadCapabilities(const Invocation& invocation, const CClient& client) {
  Capabilities capabilities;
  ForEachSetting([&](const PropertyEntry& entry) {
    if (!IsNumberSetting(entry) || !capabilities.fileExists) return;
    bool exists = true;
    SettingCapability capability = ReadSettingCapability(invocation, client, entry, exists);
    if (!exists) {
      capabilities.fileExists = false;
      capabilities.settings.clear();
      return;
    }
    capabilities.settings[entry.id] = std::move(capability);
  });
  return capabilities;
}

Configuration ReadConfiguration(const Invocation& invocation, const CClient& client) {
  // The defaults tell which numbers a port merely inherits.
  std::map<uint32_t, uint32_t> defaults;
  ForEachSetting([&](const PropertyEntry& entry) {
    if (!IsNumberSetting(entry)) return;
    uint32_t value = 0;
    const uint32_t rc = client.GetCapabilityDefault(entry.id, value);
    if (rc == QLX_OK) {
      defaults[entry.id] = value;
    } else if (rc != QLX_ERR_UNKNOWN_PROPERTY && rc != QLX_ERR_FILE_NOT_FOUND) {
      Check(invocation, rc, Topic{Topic::kCapability, "", SettingName(entry), "", ""});
    }
  });

  std::vector<std::u16string> names;
  Check(invocation, client.EnumPortNames(names), Topic{Topic::kList, "", "", "", ""});
  Configuration configuration;
  for (const auto& name : names) {
    PortConfiguration port;
    port.name = Utf16ToUtf8(name);
    ForEachSetting([&](const PropertyEntry& entry) {
      const Topic topic{Topic::kRead, port.name, SettingName(entry), "", ""};
      PortConfiguration::Setting setting;
      if (IsNumberSetting(entry)) {
        const uint32_t rc = client.GetNumber(name, entry.id, setting.value.number);
        // Not stored and no default (or no capability file to give one): the port has no value.
        if (rc == QLX_ERR_VALUE_UNAVAILABLE || rc == QLX_ERR_FILE_NOT_FOUND) return;
        Check(invocation, rc, topic);
        const auto fallback = defaults.find(entry.id);
        setting.isDefault = fallback != defaults.end() && fallback->second == setting.value.number;
      } else {
        std::u16string text;
        const uint32_t rc = client.GetString(name, entry.id, text);
        if (rc == QLX_ERR_VALUE_UNAVAILABLE) return;
        Check(invocation, rc, topic);
        setting.value.isNumber = false;
        setting.value.text = Utf16ToUtf8(text);
      }
      port.settings[entry.id] = setting;
    });
    std::vector<std::u16string> keys;
    Check(invocation, client.EnumCustomKeys(name, keys), Topic{Topic::kList, port.name, "", "", ""});
    for (const auto& key : keys) {
      PortConfiguration::Custom custom;
      if (!ReadCustomValue(invocation, client, name, key, custom.data)) {
        throw OperationError{QLX_ERR_CUSTOM_VALUE_NOT_FOUND, "custom value " + Utf16ToUtf8(key) + " of port " +
                                                                 port.name + " is listed but cannot be read"};
      }
      port.customs[key] = custom;
    }
    configuration.ports.push_back(std::move(port));
  }
  std::sort(configuration.ports.begin(), configuration.ports.end(), ByUnits);
  return configuration;
}

std::string ExportDocument(const Configuration& configuration) {
  CJsonWriter json;
  json.BeginObject();
  json.Key("format");
  json.String(kFormatName);
  json.Key("version");
  json.Number(kFormatVersion);
  json.Key("ports");
  json.BeginObject();
  for (const auto& port : configuration.ports) {
    json.Key(port.name);
    json.BeginObject();
    json.Key("settings");
    json.BeginObject();
    for (const auto& [id, setting] : port.settings) {
      if (setting.isDefault || setting.remove) continue;
      json.Key(SettingName(*FindProperty(id)));
      SettingJson(json, setting.value);
    }
    json.EndObject();
    json.Key("custom");
    json.BeginObject();
    for (const auto& [key, custom] : port.customs) {
      if (custom.remove) continue;
      json.Key(Utf16ToUtf8(key));
      CustomJson(json, custom.data);
    }
    json.EndObject();
    json.EndObject();
  }
  json.EndObject();
  json.EndObject();
  return json.Text();
}

Configuration ParseConfiguration(const std::string& text, const std::string& source) {
  return CDocumentReader(source).Read(text);
}

Plan MakePlan(const Configuration& current, const Configuration& desired, const Capabilities& capabilities,
              const PlanOptions& options) {
  Plan plan;
  auto capabilityOf = [&](uint32_t id) -> const SettingCapability* {
    const auto found = capabilities.settings.find(id);
    return found == capabilities.settings.end() ? nullptr : &found->second;
  };

  // Ports to create, by number: QLX_AddPort hands out the smallest free one each time.
  std::set<int> missing;
  for (const auto& port : desired.ports) {
    if (current.Find(port.name) != nullptr) continue;
    const int n = GeneratedNumber(port.name);
    if (n == 0) {
      plan.problems.push_back("port " + port.name +
                              " does not exist and cannot be created: new ports get the names LMVPRT001 to "
                              "LMVPRT999");
    } else {
      missing.insert(n);
    }
  }
  std::vector<std::string> temporary;
  if (!missing.empty()) {
    for (int n = 1; n <= *missing.rbegin(); ++n) {
      const std::string name = GeneratedName(n);
      if (current.Find(name) != nullptr) continue;
      Step step = NewStep(Step::kAddPort, name);
      step.temporary = missing.count(n) == 0;
      if (step.temporary) temporary.push_back(name);
      plan.steps.push_back(step);
    }
  }

  for (const auto& want : desired.ports) {
    const PortConfiguration* have = current.Find(want.name);
    std::vector<Step> removals;
    std::vector<Step> settings;
    std::vector<Step> stores;

    // Settings: compare what the port reads as now (a new port reads as its defaults).
    auto readsAs = [&](uint32_t id, SettingValue& value, bool& inherited) {
      if (have != nullptr) {
        const auto found = have->settings.find(id);
        if (found == have->settings.end()) return false;
        value = found->second.value;
        inherited = found->second.isDefault;
        return true;
      }
      const SettingCapability* capability = capabilityOf(id);
      if (capability == nullptr || !capability->hasDefault) return false;
      value.isNumber = true;
      value.number = capability->defaultValue;
      inherited = true;
      return true;
    };
    ForEachSetting([&](const PropertyEntry& entry) {
      const auto named = want.settings.find(entry.id);
      SettingValue now;
      bool inherited = false;
      const bool hasNow = readsAs(entry.id, now, inherited);
      Step step = NewStep(Step::kSetSetting, want.name);
      step.settingId = entry.id;
      step.hasBefore = hasNow;
      step.beforeSetting = now;
      if (named == want.settings.end() || named->second.remove) {
        // Removed when named as null, or with prune; a number that reads as its default is not stored.
        const bool remove = named != want.settings.end() || options.prune;
        if (remove && hasNow && !inherited) {
          step.kind = Step::kUnsetSetting;
          settings.push_back(step);
        }
        return;
      }
      const SettingValue& value = named->second.value;
      if (hasNow && now == value) return;
      if (value.isNumber && !options.force) {
        const std::string problem = NumberValueProblem(entry, value.number, capabilityOf(entry.id));
        if (!problem.empty()) plan.problems.push_back("port " + want.name + ": " + problem);
      }
      step.afterSetting = value;
      settings.push_back(step);
    });

    // Custom values.
    std::map<std::u16string, PortConfiguration::Custom> none;
    const auto& haveCustom = have != nullptr ? have->customs : none;
    for (const auto& [key, custom] : want.customs) {
      const auto found = haveCustom.find(key);
      Step step = NewStep(Step::kSetCustom, want.name);
      step.key = key;
      if (found != haveCustom.end()) {
        step.hasBefore = true;
        step.beforeCustom = found->second.data;
      }
      if (custom.remove) {
        if (found != haveCustom.end()) {
          step.kind = Step::kDeleteCustom;
          removals.push_back(step);
        }
        continue;
      }
      if (found != haveCustom.end() && found->second.data == custom.data) continue;
      const std::string keyText = Utf16ToUtf8(key);
      if (custom.data.kind == ValueKind::kNumber && custom.data.number > kLargestReadableNumber && !options.force) {
        plan.problems.push_back("port " + want.name + ": custom value " + keyText + " " + Decimal(custom.data.number) +
                                " is above 2147483647 and would read back as 2147483647");
      }
      if (custom.data.kind == ValueKind::kBinary && custom.data.text.size() > kLargestReadableBinary) {
        plan.problems.push_back("port " + want.name + ": custom value " + keyText +
                                " is longer than 4092 bytes and would read back as empty");
      }
      if (custom.data.kind == ValueKind::kString && key.compare(0, 14, u"PortConnector.") == 0) {
        plan.problems.push_back("port " + want.name + ": string custom value " + keyText +
                                " would be stored as PortConnector (keys beginning with 'PortConnector.' are "
                                "mapped)");
      }
      if (found != haveCustom.end() && found->second.data.kind != custom.data.kind) {
        // A value of another type is not overwritten by a store: remove it first.
        Step removal = step;
        removal.kind = Step::kDeleteCustom;
        removals.push_back(removal);
        step.hasBefore = false;
      }
      step.afterCustom = custom.data;
      stores.push_back(step);
    }
    if (options.prune) {
      for (const auto& [key, custom] : haveCustom) {
        if (want.customs.count(key) != 0) continue;
        Step step = NewStep(Step::kDeleteCustom, want.name);
        step.key = key;
        step.hasBefore = true;
        step.beforeCustom = custom.data;
        removals.push_back(step);
      }
    }
    for (auto* group : {&removals, &settings, &stores}) plan.steps.insert(plan.steps.end(), group->begin(), group->end());
  }

  for (const auto& name : temporary) {
    Step step = NewStep(Step::kDeletePort, name);
    step.temporary = true;
    plan.steps.push_back(step);
  }
  if (options.prune) {
    for (const auto& port : current.ports) {
      if (desired.Find(port.name) == nullptr) plan.steps.push_back(NewStep(Step::kDeletePort, port.name));
    }
  }
  // The exports read a '/' in a port name as a path: a change to such a port would land on
  // another port (a delete of "A/B" deletes port "A").
  std::set<std::string> refused;
  for (const auto& step : plan.steps) {
    if (step.port.find('/') != std::string::npos && refused.insert(step.port).second) {
      plan.problems.push_back("port " + step.port + " holds '/' and cannot be changed safely through the library");
    }
  }
  return plan;
}

std::string StepText(const Step& step) {
  switch (step.kind) {
    case Step::kAddPort:
      return step.temporary ? "add temporary port " + step.port : "add port " + step.port;
    case Step::kDeletePort:
      return step.temporary ? "delete temporary port " + step.port : "delete port " + step.port;
    case Step::kSetSetting: {
      const PropertyEntry& entry = *FindProperty(step.settingId);
      return "set " + SettingName(entry) + " of port " + step.port + " to " + ShowSetting(entry, step.afterSetting);
    }
    case Step::kUnsetSetting:
      return "remove " + SettingName(*FindProperty(step.settingId)) + " of port " + step.port;
    case Step::kSetCustom:
      return "store custom value " + Utf16ToUtf8(step.key) + " of port " + step.port + " as " +
             ShowCustom(step.afterCustom);
    case Step::kDeleteCustom:
      return "delete custom value " + Utf16ToUtf8(step.key) + " of port " + step.port;
  }
  return "";
}

std::string DifferenceText(const Plan& plan) {
  std::string out;
  for (const auto& step : plan.steps) {
    if (step.temporary) continue;
    switch (step.kind) {
      case Step::kAddPort:
        out += "+ port " + step.port + "\n";
        break;
      case Step::kDeletePort:
        out += "- port " + step.port + "\n";
        break;
      case Step::kSetSetting:
      case Step::kUnsetSetting: {
        const PropertyEntry& entry = *FindProperty(step.settingId);
        const std::string before = step.hasBefore ? ShowSetting(entry, step.beforeSetting) : "(unset)";
        const std::string after =
            step.kind == Step::kSetSetting ? ShowSetting(entry, step.afterSetting) : "(unset)";
        out += (step.kind == Step::kSetSetting && !step.hasBefore ? "+ " : step.kind == Step::kUnsetSetting ? "- " : "~ ") +
               step.port + " " + SettingName(entry) + ": " + before + " -> " + after + "\n";
        break;
      }
      case Step::kSetCustom:
        out += (step.hasBefore ? "~ " : "+ ") + step.port + " custom " + Escaped(Utf16ToUtf8(step.key)) + ": " +
               (step.hasBefore ? ShowCustom(step.beforeCustom) : "(none)") + " -> " + ShowCustom(step.afterCustom) +
               "\n";
        break;
      case Step::kDeleteCustom:
        out += "- " + step.port + " custom " + Escaped(Utf16ToUtf8(step.key)) + ": " + ShowCustom(step.beforeCustom) +
               " -> (none)\n";
        break;
    }
  }
  return out.empty() ? "no changes\n" : out;
}

ApplyResult ApplyPlan(const Invocation& invocation, const CClient& client, const Plan& plan) {
  ApplyResult result;
  std::vector<std::string> madeTemporary;  // added and not yet deleted again
  for (const Step& step : plan.steps) {
    const std::u16string port = Utf8ToUtf16(step.port);
    uint32_t rc = QLX_OK;
    Topic topic{Topic::kWrite, step.port, "", "", ""};
    std::string failure;
    switch (step.kind) {
      case Step::kAddPort: {
        topic.act = Topic::kAdd;
        std::u16string made;
        rc = client.AddPort(made);
        if (rc == QLX_OK && Utf16ToUtf8(made) != step.port) {
          // Someone else changed the port list meanwhile: the name handed out is not the planned one.
          madeTemporary.push_back(Utf16ToUtf8(made));
          rc = QLX_ERR_FAILED;
          failure = "adding port " + step.port + " gave " + Utf16ToUtf8(made) +
                    " instead: the port list changed while the plan ran; run it again";
        } else if (rc == QLX_OK && step.temporary) {
          madeTemporary.push_back(step.port);
        }
        break;
      }
      case Step::kDeletePort:
        topic.act = Topic::kDelete;
        rc = client.DelPort(port);
        if (rc == QLX_OK && step.temporary) {
          madeTemporary.erase(std::remove(madeTemporary.begin(), madeTemporary.end(), step.port), madeTemporary.end());
        }
        break;
      case Step::kSetSetting: {
        topic.setting = SettingName(*FindProperty(step.settingId));
        rc = step.afterSetting.isNumber ? client.SetNumber(port, step.settingId, step.afterSetting.number)
                                        : client.SetString(port, step.settingId, Utf8ToUtf16(step.afterSetting.text));
        break;
      }
      case Step::kUnsetSetting:
        topic.act = Topic::kDelete;
        topic.setting = SettingName(*FindProperty(step.settingId));
        rc = client.DelSetting(port, step.settingId);
        break;
      case Step::kSetCustom:
        topic.key = Utf16ToUtf8(step.key);
        topic.kind = KindName(step.afterCustom.kind);
        switch (step.afterCustom.kind) {
          case ValueKind::kNumber:
            rc = client.SetCustomNumber(port, step.key, step.afterCustom.number);
            break;
          case ValueKind::kBinary:
            rc = client.SetCustomBinary(port, step.key, step.afterCustom.text);
            break;
          case ValueKind::kString:
            rc = client.SetCustomString(port, step.key, Utf8ToUtf16(step.afterCustom.text));
            break;
        }
        break;
      case Step::kDeleteCustom:
        topic.act = Topic::kDelete;
        topic.key = Utf16ToUtf8(step.key);
        rc = client.DelCustom(port, step.key);
        break;
    }
    if (rc != QLX_OK) {
      result.failed = true;
      result.code = rc;
      result.failure = failure.empty() ? Sentence(invocation, rc, topic) : failure;
      break;
    }
    ++result.done;
  }
  // Temporary ports hold nothing; a failed run deletes those it made.
  for (const auto& name : madeTemporary) {
    if (client.DelPort(Utf8ToUtf16(name)) != QLX_OK) result.leftovers.push_back(name);
  }
  return result;
}

void PlanJson(CJsonWriter& json, const Plan& plan, bool dryRun, const ApplyResult* result) {
  json.Key("changed");
  json.Bool(result != nullptr ? result->Changed(plan) : plan.Changes());
  json.Key("dry_run");
  json.Bool(dryRun);
  json.Key("changes");
  json.BeginArray();
  for (const auto& step : plan.steps) {
    if (!step.temporary) StepJson(json, step);
  }
  json.EndArray();
  json.Key("difference");
  json.String(plan.Changes() ? DifferenceText(plan) : "");
  if (result != nullptr && result->failed) {
    json.Key("failed");
    json.BeginObject();
    json.Key("step");
    json.String(StepText(plan.steps[result->done]));
    json.Key("code");
    json.Number(result->code);
    json.Key("message");
    json.String(result->failure);
    json.EndObject();
    json.Key("not_done");
    json.BeginArray();
    for (size_t i = result->done + 1; i < plan.steps.size(); ++i) {
      if (!plan.steps[i].temporary) json.String(StepText(plan.steps[i]));
    }
    json.EndArray();
    json.Key("temporary_ports_left");
    json.BeginArray();
    for (const auto& name : result->leftovers) json.String(name);
    json.EndArray();
  }
}

}  // namespace qlx::tool
