#include "config/transaction.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "config/document.h"
#include "core/port_config.h"
#include "core/property_catalogue.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "local/local_port_config.h"
#include "network/protocol.h"
#include "platform/fs.h"
#include "store/durable_save.h"
#include "store/property_store.h"
#include "xml/xml_document.h"

namespace qlx::config {

namespace {

// A text as far as a C string reads it: up to its first NUL, should the file hold one.
std::u16string TextOf(const std::u16string& value) { return value.substr(0, value.find(u'\0')); }

template <typename F>
void ForEachPortSetting(F visit) {
  for (const PropertyEntry* entry = PropertyCatalogue; entry->name[0] != u'\0'; ++entry) {
    if (IsPortSettingId(entry->id)) visit(*entry);
  }
}

Failure Failed(uint32_t code, Failure::Act act, std::string port = "", std::string setting = "",
               std::string key = "") {
  Failure failure;
  failure.code = code;
  failure.act = act;
  failure.port = std::move(port);
  failure.setting = std::move(setting);
  failure.key = std::move(key);
  return failure;
}

// The exports' rule for the strings of a command, applied to each step as the export would.
bool Valid(ServiceCommand command, std::initializer_list<const char16_t*> strings, uint32_t byteCount = 0,
           const void* bytes = nullptr) {
  const char16_t* s[wire::kMaxStrings] = {};
  size_t i = 0;
  for (const char16_t* string : strings) s[i++] = string;
  return StringArgumentsValid(Command(command), s, byteCount, bytes);
}

// The configuration of a property file's bytes read in one pass over its elements, with the
// answers that the operations give one value at a time: a port's setting or custom value is the
// first element of its kind with that id in the port's level, read only when its value type is
// the one asked for; a number setting without one reads as the capability file's default. false
// for a file that the operations read along paths of their own, which the caller then reads
// through them: one that fails the document check, a port list past the operations' capacity,
// two ports of one name, a name or key holding '/' or a NUL (the operations split it), a level
// inside a port (the operations would descend into it), or a custom value that cannot be read
// back (the operations name it in their failure).
bool ReadConfigurationAtOnce(const std::string& bytes, const Capabilities& capabilities, Configuration& out) {
  CXmlDocument document;
  document.LoadBytes(bytes);
  document.ParseDocument();
  if (!document.CheckDocument()) return false;
  document.ResetToDocument();
  if (!document.FindElement(u"xmlroot") || !document.EnterElement()) return false;
  const auto plain = [](std::u16string_view name) {
    return name.find_first_of(std::u16string_view(u"/\0", 2)) == std::u16string_view::npos;
  };
  std::u16string scratch;
  std::vector<std::u16string> names;
  uint64_t units = 0;
  while (document.FindElement(u"type")) {
    const std::u16string_view name = document.AttributeView(u"value", scratch);
    if (name.empty()) continue;
    if (!plain(name)) return false;
    units += name.size() + 1;
    names.emplace_back(name);
  }
  if (units > 0 && units + 1 > CLocalPortConfig::kPortListCapacity) return false;
  std::vector<std::u16string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return false;

  // The first element of each id among the children named `element` of the current level.
  struct Leaf {
    std::u16string id;
    std::u16string type;
    std::u16string value;
  };
  const auto leaves = [&](std::u16string_view element, std::vector<Leaf>& found) {
    found.clear();
    document.ResetLevel();
    while (document.FindElement(element)) {
      const std::u16string_view id = document.AttributeView(u"id", scratch);
      if (std::any_of(found.begin(), found.end(), [&](const Leaf& leaf) { return leaf.id == id; })) continue;
      Leaf leaf;
      leaf.id.assign(id);
      document.GetAttribute(u"valuetype", leaf.type);
      document.GetAttribute(u"value", leaf.value);
      found.push_back(std::move(leaf));
    }
  };
  const auto text = [](const std::u16string& value) {
    return Utf16ToUtf8(std::u16string_view(value).substr(0, value.find(u'\0')));
  };
  out = Configuration();
  out.ports.reserve(names.size());
  std::vector<Leaf> properties;
  std::vector<Leaf> customs;
  document.ResetLevel();
  while (document.FindElement(u"type")) {
    PortConfiguration port;
    port.name = Utf16ToUtf8(document.AttributeView(u"value", scratch));
    if (port.name.empty()) continue;
    document.SavePosition(u"port");
    if (!document.EnterElement() || document.FindElement(u"type")) return false;
    leaves(u"property", properties);
    for (const PropertyEntry* entry = PropertyCatalogue; entry->name[0] != u'\0'; ++entry) {
      if (!IsPortSettingId(entry->id)) continue;
      const auto stored = std::find_if(properties.begin(), properties.end(),
                                       [&](const Leaf& leaf) { return leaf.id == entry->name; });
      PortConfiguration::Setting setting;
      if (IsNumberSettingId(entry->id)) {
        const auto capability = capabilities.settings.find(entry->id);
        const bool hasDefault = capabilities.fileExists && capability != capabilities.settings.end() &&
                                capability->second.hasDefault;
        if (stored != properties.end() && stored->type == u"number") {
          setting.value.number = ParseSignedDecimal(stored->value);
        } else if (hasDefault) {
          setting.value.number = capability->second.defaultValue;
        } else {
          continue;
        }
        setting.isDefault = hasDefault && capability->second.defaultValue == setting.value.number;
      } else {
        if (!PropertyHasType(entry->id, u"string")) return false;
        if (stored == properties.end() || stored->type != u"string") continue;
        setting.value.isNumber = false;
        setting.value.text = text(stored->value);
      }
      port.settings[entry->id] = std::move(setting);
    }
    leaves(u"custom", customs);
    for (const Leaf& leaf : customs) {
      if (leaf.id.empty()) continue;
      if (!plain(leaf.id)) return false;
      PortConfiguration::Custom custom;
      if (leaf.type == u"number") {
        custom.data.kind = ValueKind::kNumber;
        custom.data.number = ParseSignedDecimal(leaf.value);
      } else if (leaf.type == u"binary") {
        const std::vector<uint8_t> decoded = CXmlDocument::DecodeBase64(leaf.value);
        if (decoded.empty()) return false;
        custom.data.kind = ValueKind::kBinary;
        custom.data.text.assign(decoded.begin(), decoded.end());
      } else if (leaf.type == u"string") {
        custom.data.text = text(leaf.value);
      } else {
        return false;
      }
      port.customs[leaf.id] = std::move(custom);
    }
    out.ports.push_back(std::move(port));
    if (!document.RestorePosition(u"port")) return false;
  }
  out.Sort();
  return true;
}

// Both files, open and locked for the whole transaction.
class Session {
 public:
  Session() {
    properties_.DeferSaves();
    capabilities_.DeferSaves();
  }

  // 0, or the code of opening the property file (a missing one is created in memory only when
  // `create`; without it a missing file reads as one without ports).
  uint32_t Open(bool create) {
    uint32_t rc = properties_.Initialize(kPropertiesFileName, create);
    if (rc == QLX_ERR_FILE_NOT_FOUND && !create) {
      missing_ = true;
      rc = QLX_OK;
    }
    if (rc != QLX_OK) return rc;
    capabilityCode_ = capabilities_.Initialize(kCapabilityFileName, false);
    properties_.ShareCapabilities(&capabilities_, capabilityCode_);
    return QLX_OK;
  }

  // Opens another property file (a kept one, by its full path) for reading, with the defaults of
  // `owner`'s capability file, which `owner` holds open and locked.
  uint32_t OpenKept(const std::u16string& path, Session& owner) {
    const uint32_t rc = properties_.Initialize(path.c_str(), false);
    if (rc != QLX_OK) return rc;
    properties_.ShareCapabilities(&owner.capabilities_, owner.capabilityCode_);
    return QLX_OK;
  }

  // Open, then ReadCapabilities: the failure of the first that fails (opening's as the list's).
  Failure OpenWithCapabilities(bool create, Capabilities& out) {
    const uint32_t rc = Open(create);
    if (rc != QLX_OK) return Failed(rc, Failure::kList);
    return ReadCapabilities(out);
  }

  Failure ReadCapabilities(Capabilities& out) {
    out = Capabilities();
    if (capabilityCode_ == QLX_ERR_FILE_NOT_FOUND) {
      out.fileExists = false;
      return Failure();
    }
    Failure failure;
    ForEachPortSetting([&](const PropertyEntry& entry) {
      if (failure.code != QLX_OK || !IsNumberSettingId(entry.id)) return;
      SettingCapability capability;
      auto present = [&](uint32_t rc) {
        if (rc == QLX_OK) return true;
        if (rc != QLX_ERR_UNKNOWN_PROPERTY && failure.code == QLX_OK) {
          failure = Failed(rc, Failure::kCapability, "", CatalogueName(entry));
        }
        return false;
      };
      if (capabilityCode_ != QLX_OK) {
        present(capabilityCode_);
        return;
      }
      std::vector<uint32_t> list;
      capability.hasList = present(capabilities_.EnumPortCapabilityValue(entry.id, list));
      capability.list = std::move(list);
      capability.hasRange =
          present(capabilities_.GetPortCapabilityRange(entry.id, &capability.minValue, &capability.maxValue));
      capability.hasDefault = present(capabilities_.GetPortCapabilityDefault(entry.id, &capability.defaultValue));
      out.settings[entry.id] = std::move(capability);
    });
    return failure;
  }

  // `bytes`, when given, is the property file as it is on disk, read in one pass where it can be
  // (ReadConfigurationAtOnce); otherwise, and where it cannot, every value is read through the
  // operations.
  Failure ReadConfiguration(const Capabilities& capabilities, Configuration& out, const std::string* bytes = nullptr) {
    out = Configuration();
    if (missing_) return Failure();
    if (bytes != nullptr && ReadConfigurationAtOnce(*bytes, capabilities, out)) return Failure();
    out = Configuration();
    IPortConfig::Names names;
    uint32_t rc = properties_.EnumPortName(names);
    if (rc != QLX_OK) return Failed(rc, Failure::kList);
    out.ports.reserve(names.size());
    for (const auto& name : names) {
      PortConfiguration port;
      port.name = Utf16ToUtf8(name);
      Failure failure;
      ForEachPortSetting([&](const PropertyEntry& entry) {
        if (failure.code != QLX_OK) return;
        PortConfiguration::Setting setting;
        if (IsNumberSettingId(entry.id)) {
          rc = properties_.GetPortConfigNumber(name.c_str(), entry.id, &setting.value.number);
          // Not stored and no default (or no capability file to give one): the port has no value.
          if (rc == QLX_ERR_VALUE_UNAVAILABLE || rc == QLX_ERR_FILE_NOT_FOUND) return;
          if (rc != QLX_OK) {
            failure = Failed(rc, Failure::kRead, port.name, CatalogueName(entry));
            return;
          }
          const auto capability = capabilities.settings.find(entry.id);
          setting.isDefault = capability != capabilities.settings.end() && capability->second.hasDefault &&
                              capability->second.defaultValue == setting.value.number;
        } else {
          std::u16string text;
          rc = properties_.GetPortConfigString(name.c_str(), entry.id, text);
          if (rc == QLX_ERR_VALUE_UNAVAILABLE) return;
          if (rc != QLX_OK) {
            failure = Failed(rc, Failure::kRead, port.name, CatalogueName(entry));
            return;
          }
          setting.value.isNumber = false;
          setting.value.text = Utf16ToUtf8(TextOf(text));
        }
        port.settings[entry.id] = setting;
      });
      if (failure.code != QLX_OK) return failure;
      IPortConfig::Names keys;
      rc = properties_.EnumCustomValue(name.c_str(), keys);
      if (rc != QLX_OK) return Failed(rc, Failure::kList, port.name);
      for (const auto& key : keys) {
        PortConfiguration::Custom custom;
        failure = ReadCustom(name, key, custom.data);
        if (failure.code != QLX_OK) return failure;
        port.customs[key] = std::move(custom);
      }
      out.ports.push_back(std::move(port));
    }
    out.Sort();
    return Failure();
  }

  // Runs the steps in order; the first that fails stops the run (its index in the failure).
  Failure Run(const Plan& plan) {
    for (size_t i = 0; i < plan.steps.size(); ++i) {
      Failure failure = RunStep(plan.steps[i]);
      if (failure.code != QLX_OK) {
        failure.step = i;
        return failure;
      }
    }
    return Failure();
  }

  uint32_t Save(const std::function<bool()>& beforeReplacement = nullptr) {
    return properties_.SaveDeferred(beforeReplacement);
  }

 private:
  Failure ReadCustom(const std::u16string& port, const std::u16string& key, CustomValueData& data) {
    const std::string portText = Utf16ToUtf8(port);
    const std::string keyText = Utf16ToUtf8(key);
    uint32_t rc = properties_.GetCustomValueNumber(port.c_str(), key.c_str(), &data.number);
    if (rc == QLX_OK) {
      data.kind = ValueKind::kNumber;
      return Failure();
    }
    if (rc != QLX_ERR_CUSTOM_VALUE_NOT_FOUND) return Failed(rc, Failure::kRead, portText, "", keyText);
    std::vector<uint8_t> bytes;
    rc = properties_.GetCustomValueBinary(port.c_str(), key.c_str(), bytes);
    if (rc == QLX_OK) {
      data.kind = ValueKind::kBinary;
      data.text.assign(bytes.begin(), bytes.end());
      if (data.text.empty()) {
        Failure failure = Failed(QLX_ERR_FAILED, Failure::kRead, portText, "", keyText);
        failure.sentence = "custom value " + keyText + " of port " + portText +
                           " is a binary value that reads back empty (longer than 4092 bytes); it cannot be exported";
        return failure;
      }
      return Failure();
    }
    if (rc != QLX_ERR_CUSTOM_VALUE_NOT_FOUND) return Failed(rc, Failure::kRead, portText, "", keyText);
    std::u16string text;
    rc = properties_.GetCustomValueString(port.c_str(), key.c_str(), text);
    if (rc == QLX_OK) {
      data.kind = ValueKind::kString;
      data.text = Utf16ToUtf8(TextOf(text));
      return Failure();
    }
    Failure failure = Failed(rc, Failure::kRead, portText, "", keyText);
    if (rc == QLX_ERR_CUSTOM_VALUE_NOT_FOUND) {
      failure.sentence = "custom value " + keyText + " of port " + portText + " is listed but cannot be read";
    }
    return failure;
  }

  Failure RunStep(const Step& step) {
    const std::u16string port16 = Utf8ToUtf16(step.port);
    const char16_t* port = port16.c_str();
    const std::u16string key16 = step.key;
    const char16_t* key = key16.c_str();
    const std::string setting = step.settingId < 1000 && FindProperty(step.settingId) != nullptr
                                    ? CatalogueName(*FindProperty(step.settingId))
                                    : std::string();
    const std::string keyText = Utf16ToUtf8(step.key);
    uint32_t rc = QLX_OK;
    Failure::Act act = Failure::kWrite;
    switch (step.kind) {
      case Step::kAddPort: {
        act = Failure::kAdd;
        std::u16string made;
        rc = properties_.AddPort(std::numeric_limits<uint32_t>::max(), made);
        if (rc == QLX_OK && Utf16ToUtf8(made) != step.port) {
          Failure failure = Failed(QLX_ERR_FAILED, act, step.port);
          failure.sentence = "adding port " + step.port + " gave " + Utf16ToUtf8(made) +
                             " instead: the port list is not the one the plan was made for";
          return failure;
        }
        break;
      }
      case Step::kDeletePort:
        act = Failure::kDelete;
        rc = Valid(kCmdDelPort, {port}) ? properties_.DelPort(port) : QLX_ERR_INVALID_ARGUMENT;
        break;
      case Step::kSetSetting:
        if (step.afterSetting.isNumber) {
          rc = Valid(kCmdSetPortConfigNumber, {port})
                   ? properties_.SetPortConfigNumber(port, step.settingId, step.afterSetting.number)
                   : QLX_ERR_INVALID_ARGUMENT;
        } else {
          const std::u16string value = Utf8ToUtf16(step.afterSetting.text);
          rc = Valid(kCmdSetPortConfigString, {port, value.c_str()})
                   ? properties_.SetPortConfigString(port, step.settingId, value.c_str())
                   : QLX_ERR_INVALID_ARGUMENT;
        }
        break;
      case Step::kUnsetSetting:
        act = Failure::kDelete;
        rc = Valid(kCmdDelPortConfig, {port}) ? properties_.DelPortConfig(port, step.settingId)
                                              : QLX_ERR_INVALID_ARGUMENT;
        break;
      case Step::kSetCustom:
        switch (step.afterCustom.kind) {
          case ValueKind::kNumber:
            rc = Valid(kCmdSetCustomValueNumber, {port, key})
                     ? properties_.SetCustomValueNumber(port, key, step.afterCustom.number)
                     : QLX_ERR_INVALID_ARGUMENT;
            break;
          case ValueKind::kBinary: {
            const auto* bytes = reinterpret_cast<const uint8_t*>(step.afterCustom.text.data());
            const auto size = static_cast<uint32_t>(step.afterCustom.text.size());
            rc = Valid(kCmdSetCustomValueBinary, {port, key}, size, bytes)
                     ? properties_.SetCustomValueBinary(port, key, size, bytes)
                     : QLX_ERR_INVALID_ARGUMENT;
            break;
          }
          case ValueKind::kString: {
            const std::u16string value = Utf8ToUtf16(step.afterCustom.text);
            rc = Valid(kCmdSetCustomValueString, {port, key, value.c_str()})
                     ? properties_.SetCustomValueString(port, key, value.c_str())
                     : QLX_ERR_INVALID_ARGUMENT;
            break;
          }
        }
        break;
      case Step::kDeleteCustom:
        act = Failure::kDelete;
        rc = Valid(kCmdDelCustomValue, {port, key}) ? properties_.DelCustomValue(port, key)
                                                    : QLX_ERR_INVALID_ARGUMENT;
        break;
    }
    if (rc == QLX_OK) return Failure();
    return Failed(rc, act, step.port, setting, keyText);
  }

  // The capability file's back-end is destroyed after the property file's (members in reverse):
  // the locks are given back in the reverse order of taking them.
  CLocalPortConfig capabilities_;
  CLocalPortConfig properties_;
  uint32_t capabilityCode_ = QLX_ERR_FILE_NOT_FOUND;
  bool missing_ = false;
};

// The history as it agrees with the configuration in place (config/history.h): a newest entry
// whose change never reached the property file is left out. Such an entry keeps the very file in
// place (the same bytes), or, made where there was no file, stands for a configuration without
// ports while there still is none. Changes made since by single calls leave the entries as they
// are. `fileBytes` is the property file as it is on disk (`fileFound`: there is one).
Failure ReadAgreeingHistory(const Configuration& current, bool fileFound, const std::string& fileBytes,
                            std::vector<HistoryEntry>& history) {
  if (ReadHistoryFile(history) != QLX_OK) {
    Failure failure = Failed(QLX_ERR_FAILED, Failure::kRead);
    failure.sentence = "the history file " + Utf16ToUtf8(kHistoryFileName) + " beside the property file cannot be read";
    return failure;
  }
  if (history.empty()) return Failure();
  const HistoryEntry& newest = history.back();
  bool happened = true;
  if (!newest.document.empty()) {
    happened = newest.document != WriteDocument(current);
  } else if (newest.kept.empty()) {
    happened = !current.ports.empty();
  } else {
    std::string kept;
    happened = fileFound && platform::ReadWholeFile(HistoryPath(newest.kept), kept).ok() && kept != fileBytes;
  }
  if (!happened) history.pop_back();
  return Failure();
}

// The property file as it is on disk: false when there is none; QLX_ERR_FAILED in `failure` when
// it cannot be read.
bool ReadPropertyBytes(std::string& bytes, Failure& failure) {
  const platform::Error error = platform::ReadWholeFile(KnownPropertyFilePath(kPropertiesFileName), bytes);
  if (error == platform::ErrorKind::kFileNotFound || error == platform::ErrorKind::kPathNotFound) return false;
  if (!error.ok()) failure = Failed(QLX_ERR_FAILED, Failure::kRead);
  return error.ok();
}

// One transaction: `desiredOf(history, session, capabilities, desired)` names the configuration to
// reach once the files are read (or fails).
template <typename DesiredOf>
TransactionResult Transact(const PlanOptions& options, bool apply, bool needsHistory,
                           const std::function<bool(const Plan&)>& approve, const std::string& account,
                           DesiredOf desiredOf) {
  TransactionResult result;
  try {
    // Its thread starts now, to be ready by the time the list is known; it ends, and a temporary
    // list of its goes, before the session gives the locks back.
    std::unique_ptr<HistoryKeeping> keeping;
    if (apply) keeping = std::make_unique<HistoryKeeping>();
    Session session;
    struct EndsFirst {
      std::unique_ptr<HistoryKeeping>& keeping;
      ~EndsFirst() { keeping.reset(); }
    } endsFirst{keeping};
    result.failure = session.OpenWithCapabilities(apply, result.capabilities);
    if (result.failure.code != QLX_OK) return result;
    // The file as it is on disk: read in one pass, and what the history is compared with.
    std::string fileBytes;
    Failure unreadable;
    const bool fileFound = ReadPropertyBytes(fileBytes, unreadable);
    if ((apply || needsHistory) && unreadable.code != QLX_OK) {
      result.failure = unreadable;
      return result;
    }
    Configuration current;
    result.failure = session.ReadConfiguration(result.capabilities, current, fileFound ? &fileBytes : nullptr);
    if (result.failure.code != QLX_OK) return result;
    std::vector<HistoryEntry> history;
    if (apply || needsHistory) {
      result.failure = ReadAgreeingHistory(current, fileFound, fileBytes, history);
      if (result.failure.code != QLX_OK) return result;
    }
    Configuration desired;
    result.failure = desiredOf(history, session, result.capabilities, desired);
    if (result.failure.code != QLX_OK) return result;
    result.plan = MakePlan(current, desired, result.capabilities, options);
    result.planned = true;
    if (!apply || !result.plan.problems.empty()) return result;
    if (approve && !approve(result.plan)) return result;
    if (result.plan.steps.empty()) {
      result.applied = true;
      return result;
    }
    std::vector<HistoryEntry> dropped;
    if (result.plan.Changes()) {
      // The way back is kept before the change is saved (see config/history.h). Its list is
      // written and flushed while the steps run and the property file is written; should a step
      // fail, it is removed unused.
      HistoryEntry entry;
      entry.sequence = history.empty() ? 1 : history.back().sequence + 1;
      entry.time = HistoryTime();
      entry.account = account.empty() ? ProcessAccount() : account;
      for (const Step& step : result.plan.steps) {
        if (step.temporary) continue;
        ++entry.changes;
        if (std::find(entry.ports.begin(), entry.ports.end(), step.port) == entry.ports.end()) {
          entry.ports.push_back(step.port);
        }
      }
      if (fileFound) entry.kept = KeptName(entry.sequence);
      history.push_back(std::move(entry));
      if (history.size() > kHistoryListed) {
        dropped.assign(history.begin(), history.end() - kHistoryListed);
        history.erase(history.begin(), history.end() - kHistoryListed);
      }
      keeping->Begin(history, KnownPropertyFilePath(kPropertiesFileName));
    }
    result.failure = session.Run(result.plan);
    if (result.failure.code != QLX_OK) return result;
    const uint32_t rc = keeping->Begun() ? session.Save([&] { return keeping->Finish(); }) : session.Save();
    // The files of the entries dropped go once the list no longer names them (a save that found
    // nothing to write left it).
    if (keeping->Finished()) RemoveUnlisted(dropped, history);
    if (rc != QLX_OK) {
      result.failure = Failed(rc, Failure::kSave);
      if (keeping->Failed()) {
        result.failure.sentence = "the history file " + Utf16ToUtf8(kHistoryFileName) +
                                  " could not be saved, so the change was not made";
      }
      return result;
    }
    result.applied = true;
  } catch (...) {
    result.failure = Failed(QLX_ERR_FAILED, Failure::kRead);
    result.applied = false;
  }
  return result;
}

}  // namespace

TransactionResult RunLocalTransaction(const Configuration& desired, const PlanOptions& options, bool apply,
                                      const std::function<bool(const Plan&)>& approve, const std::string& account) {
  return Transact(options, apply, false, approve, account,
                  [&](const std::vector<HistoryEntry>&, Session&, const Capabilities&, Configuration& out) {
                    out = desired;
                    return Failure();
                  });
}

TransactionResult RunLocalRollback(size_t back, bool apply, const std::string& account) {
  return Transact(PlanOptions{true, true}, apply, true, nullptr, account,
                  [&](const std::vector<HistoryEntry>& history, Session& session, const Capabilities& capabilities,
                      Configuration& out) {
                    const size_t shown = std::min(history.size(), kHistoryDepth);
                    if (back == 0 || back > shown) {
                      Failure failure = Failed(QLX_ERR_VALUE_UNAVAILABLE, Failure::kRead);
                      failure.sentence = "the history holds " + std::to_string(shown) + " change(s); there is no change " +
                                         std::to_string(back) + " to roll back";
                      return failure;
                    }
                    const HistoryEntry& entry = history[history.size() - back];
                    out = Configuration();
                    if (!entry.document.empty()) {
                      try {
                        out = ReadDocument(entry.document, "the history", Vocabulary());
                        return Failure();
                      } catch (const DocumentError& e) {
                        Failure failure = Failed(QLX_ERR_FAILED, Failure::kRead);
                        failure.sentence = std::string("the history's change cannot be read: ") + e.what();
                        return failure;
                      }
                    }
                    if (entry.kept.empty()) return Failure();  // there was no property file
                    Session kept;
                    const uint32_t rc = kept.OpenKept(HistoryPath(entry.kept), session);
                    Failure failure = rc == QLX_OK ? kept.ReadConfiguration(capabilities, out)
                                                   : Failed(rc, Failure::kRead);
                    if (failure.code != QLX_OK) {
                      failure.sentence = "the configuration that change " + std::to_string(back) +
                                         " replaced cannot be read from " + entry.kept + " (code " +
                                         std::to_string(failure.code) + ")";
                    }
                    return failure;
                  });
}

HistoryListing ReadLocalHistory() {
  HistoryListing listing;
  try {
    Session session;
    Capabilities capabilities;
    listing.failure = session.OpenWithCapabilities(false, capabilities);
    if (listing.failure.code != QLX_OK) return listing;
    std::string fileBytes;
    const bool fileFound = ReadPropertyBytes(fileBytes, listing.failure);
    if (listing.failure.code != QLX_OK) return listing;
    Configuration current;
    listing.failure = session.ReadConfiguration(capabilities, current, fileFound ? &fileBytes : nullptr);
    if (listing.failure.code != QLX_OK) return listing;
    listing.failure = ReadAgreeingHistory(current, fileFound, fileBytes, listing.entries);
    if (listing.entries.size() > kHistoryDepth) {
      listing.entries.erase(listing.entries.begin(), listing.entries.end() - kHistoryDepth);
    }
    for (HistoryEntry& entry : listing.entries) entry.document.clear();
  } catch (...) {
    listing.failure = Failed(QLX_ERR_FAILED, Failure::kRead);
  }
  return listing;
}

ExportResult ReadLocalConfiguration(bool oneValueAtATime) {
  ExportResult result;
  try {
    Session session;
    Capabilities capabilities;
    result.failure = session.OpenWithCapabilities(false, capabilities);
    if (result.failure.code != QLX_OK) return result;
    std::string fileBytes;
    Failure unreadable;
    const bool fileFound = !oneValueAtATime && ReadPropertyBytes(fileBytes, unreadable);
    result.failure = session.ReadConfiguration(capabilities, result.configuration, fileFound ? &fileBytes : nullptr);
  } catch (...) {
    result.failure = Failed(QLX_ERR_FAILED, Failure::kRead);
  }
  return result;
}

}  // namespace qlx::config
