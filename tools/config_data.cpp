/*
 * Reads a port configuration, works out the steps from the stored state to a desired one, runs
 * them, and renders the results as text or JSON. An empty target name goes to the in-process
 * transaction functions. A named target is first sent the whole request, and if the service does
 * not know it, export and apply fall back to single calls through CClient, while history and
 * rollback give up with an error. Whichever way a change ran, its outcome ends up in an Applied
 * holding the plan and an ApplyResult, so the rendering functions need not know the route. The
 * functions that report a step share the Step record and look up its setting id in the property
 * catalogue, so a setting step must carry an id found there.
 */
#include "config_data.h"

#include <algorithm>
#include <set>
#include <utility>

#include "command_support.h"
#include "core/text.h"
#include "json_writer.h"
#include "config/remote.h"
#include "config/transaction.h"
#include "network/protocol.h"
#include "operands.h"

namespace qlx::tool {

namespace {

using config::kLargestReadableNumber;

bool IsPortSetting(const PropertyEntry& entry) { return config::IsPortSettingId(entry.id); }

// The catalogue ends at the entry with an empty name. A visitor cannot stop the walk: a return
// inside it skips just that entry, which is why ReadCapabilities tests a flag on each visit.
template <typename F>
void ForEachSetting(F visit) {
  for (const PropertyEntry* entry = PropertyCatalogue; entry->name[0] != u'\0'; ++entry) {
    if (IsPortSetting(*entry)) visit(*entry);
  }
}

// Text is quoted; a number is shown in decimal, followed by its name in parentheses when the
// catalogue has one for that value.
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
    // Breaks out instead of returning so that the return after the switch also covers a kind
    // outside the enumeration.
    case ValueKind::kString:
      break;
  }
  return "string " + Quoted(value.text);
}

std::string JoinNumbers(const std::vector<uint32_t>& values) {
  std::string out;
  // The separator depends on what has been written so far, so 1, 2 and 3 give "1, 2, 3" and an
  // empty list gives an empty string.
  for (uint32_t v : values) out += (out.empty() ? "" : ", ") + Decimal(v);
  return out;
}

// ---- reading a target ----

bool ReadCustomValue(const Invocation& invocation, const CClient& client, const std::u16string& port,
                     const std::u16string& key, CustomValueData& data) {
  // The topic leaves the kind empty because the kind is what is being found out.
  const Topic topic{Topic::kRead, Utf16ToUtf8(port), "", Utf16ToUtf8(key), ""};
  // A custom value's kind is found by trying each typed getter in turn: number, binary, string.
  // "Not found" from one getter means "try the next", while any other error goes to Check with the
  // topic.
  uint32_t rc = client.GetCustomNumber(port, key, data.number);
  if (rc == QLX_OK) {
    data.kind = ValueKind::kNumber;
    return true;
  }
  if (rc != QLX_ERR_CUSTOM_VALUE_NOT_FOUND) Check(invocation, rc, topic);
  rc = client.GetCustomBinary(port, key, data.text);
  if (rc == QLX_OK) {
    data.kind = ValueKind::kBinary;
    // An empty binary result is treated as an error, since exporting it would write an empty value
    // in place of the real bytes.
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
  // All three getters said "not found". The caller decides what that means; ReadConfiguration
  // treats it as an error because the key came from the port's own key list.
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

// Binary values travel as hex text because a JSON string cannot carry arbitrary bytes. The "type"
// member is what tells such a value from a string with the same characters.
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

// These words become the "action" member of the JSON output, so changing one changes what readers
// of that output must match.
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

}  // namespace

// Builds one step as JSON; ordered_json keeps the members in the order they are added here.
// Setting and custom steps carry "before", which is null when there was no earlier value, and
// "after" only when they store something. Port steps carry "temporary" instead.
nlohmann::ordered_json StepValue(const Step& step) {
  const auto setting = [](const SettingValue& value) -> nlohmann::ordered_json {
    if (value.isNumber) return value.number;
    return value.text;
  };
  const auto custom = [](const CustomValueData& value) -> nlohmann::ordered_json {
    nlohmann::ordered_json shown = {{"type", KindName(value.kind)}};
    if (value.kind == ValueKind::kNumber) {
      shown["value"] = value.number;
    } else {
      shown["value"] = value.kind == ValueKind::kBinary ? FormatHexBytes(value.text) : value.text;
    }
    return shown;
  };
  nlohmann::ordered_json shown = {{"action", StepAction(step.kind)}, {"port", step.port}};
  if (step.kind == Step::kSetSetting || step.kind == Step::kUnsetSetting) {
    shown["setting"] = SettingName(*FindProperty(step.settingId));
    shown["before"] = step.hasBefore ? setting(step.beforeSetting) : nullptr;
    if (step.kind == Step::kSetSetting) shown["after"] = setting(step.afterSetting);
  } else if (step.kind == Step::kSetCustom || step.kind == Step::kDeleteCustom) {
    shown["key"] = Utf16ToUtf8(step.key);
    shown["before"] = step.hasBefore ? custom(step.beforeCustom) : nullptr;
    if (step.kind == Step::kSetCustom) shown["after"] = custom(step.afterCustom);
  } else {
    shown["temporary"] = step.temporary;
  }
  return shown;
}

void StepJson(CJsonWriter& json, const Step& step) { json.Value(StepValue(step)); }


bool ApplyResult::Changed(const Plan& plan) const {
  // The completed steps are the first `done` entries of the plan. Temporary ports do not count: a
  // run that got no further than adding and deleting one reports no change.
  for (size_t i = 0; i < done && i < plan.steps.size(); ++i) {
    if (!plan.steps[i].temporary) return true;
  }
  return false;
}

// Returns an empty string when the value is acceptable, otherwise the sentence to show. A list
// takes precedence over a range, and a null capability skips both, leaving just the upper limit
// that applies to each number.
std::string NumberValueProblem(const PropertyEntry& entry, uint32_t value, const SettingCapability* capability) {
  const std::string name = SettingName(entry);
  if (capability != nullptr && capability->hasList) {
    // A list must contain the exact value: with 1 and 2 listed, 3 is refused even if a range would
    // admit it. An empty list refuses every value.
    if (std::find(capability->list.begin(), capability->list.end(), value) == capability->list.end()) {
      std::string allowed = JoinNumbers(capability->list);
      const std::string names = ValueNames(entry);
      if (!names.empty()) allowed += " (" + names + ")";
      return Decimal(value) + " is not an allowed value of " + name + "; the capability file allows " +
             (allowed.empty() ? "none" : allowed);
    }
  } else if (capability != nullptr && capability->hasRange) {
    // Both ends are allowed: for a range of 10 to 20, 20 passes and 21 is refused.
    if (value < capability->minValue || value > capability->maxValue) {
      return Decimal(value) + " is outside the range of " + name + ", " + Decimal(capability->minValue) + " to " +
             Decimal(capability->maxValue);
    }
  }
  // Checked even after the list or range has accepted the value. With a range of 0 to 4294967295,
  // 3000000000 passes the range test and is refused here.
  if (value > kLargestReadableNumber) {
    return Decimal(value) + " is above 2147483647 and would read back as 2147483647";
  }
  return "";
}

// Collects the list, range and default of one setting. fileExists is only ever cleared here, so
// the caller must set it to true beforehand.
SettingCapability ReadSettingCapability(const Invocation& invocation, const CClient& client,
                                        const PropertyEntry& entry, bool& fileExists) {
  SettingCapability capability;
  const Topic topic{Topic::kCapability, "", SettingName(entry), "", ""};
  // Turns a result code into "is this fact present". An unknown property means the file says
  // nothing about it, a missing file also clears fileExists, and other codes go through Check.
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
  // Without a file the two remaining queries have nothing to read, so they are skipped and the
  // capability stays empty.
  if (!fileExists) return capability;
  capability.hasRange = present(client.GetCapabilityRange(entry.id, capability.minValue, capability.maxValue));
  capability.hasDefault = present(client.GetCapabilityDefault(entry.id, capability.defaultValue));
  return capability;
}

Capabilities ReadCapabilities(const Invocation& invocation, const CClient& client) {
  Capabilities capabilities;
  ForEachSetting([&](const PropertyEntry& entry) {
    // Settings that hold text have no entry in the result. Once the file is found missing, the
    // remaining visits return here without another call.
    if (!IsNumberSetting(entry) || !capabilities.fileExists) return;
    bool exists = true;
    SettingCapability capability = ReadSettingCapability(invocation, client, entry, exists);
    if (!exists) {
      capabilities.fileExists = false;
      // Entries gathered before the file went missing are dropped, so a result with fileExists
      // false holds no settings at all.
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
  // A setting without a default, or a missing capability file, is not an error here: the setting
  // gets no entry in the map, and its number is later kept as not inherited.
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
  // The port list is read once. The ports are then read one call at a time, so a change made on
  // the target meanwhile can show in some of them and not in others.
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
        // The comparison is by value: with a default of 5, a port that reads 5 is marked as
        // default and ExportDocument leaves the setting out, while a port that reads 6 is kept.
        setting.isDefault = fallback != defaults.end() && fallback->second == setting.value.number;
      } else {
        std::u16string text;
        const uint32_t rc = client.GetString(name, entry.id, text);
        if (rc == QLX_ERR_VALUE_UNAVAILABLE) return;
        Check(invocation, rc, topic);
        // Set only in this branch; the number branch relies on a new setting starting out as a
        // number.
        setting.value.isNumber = false;
        setting.value.text = Utf16ToUtf8(text);
      }
      port.settings[entry.id] = setting;
    });
    std::vector<std::u16string> keys;
    Check(invocation, client.EnumCustomKeys(name, keys), Topic{Topic::kList, port.name, "", "", ""});
    for (const auto& key : keys) {
      PortConfiguration::Custom custom;
      // A key that was listed but matches no getter stops the whole read, as skipping it would
      // give a configuration that silently lacks a value.
      if (!ReadCustomValue(invocation, client, name, key, custom.data)) {
        throw OperationError{QLX_ERR_CUSTOM_VALUE_NOT_FOUND, "custom value " + Utf16ToUtf8(key) + " of port " +
                                                                 port.name + " is listed but cannot be read"};
      }
      port.customs[key] = custom;
    }
    configuration.ports.push_back(std::move(port));
  }
  configuration.Sort();
  return configuration;
}

// Writes the ports in the order they have in the configuration, so equal output for equal content
// depends on the caller passing a sorted one, as ReadConfiguration returns.
std::string ExportDocument(const Configuration& configuration) {
  CJsonWriter json;
  json.BeginObject();
  json.Key("format");
  json.String(config::kFormatName);
  json.Key("version");
  json.Number(config::kFormatVersion);
  json.Key("ports");
  json.BeginObject();
  for (const auto& port : configuration.ports) {
    json.Key(port.name);
    json.BeginObject();
    // Both "settings" and "custom" are written for each port even when nothing goes into them, so
    // a port with nothing but defaults still appears, with two empty objects.
    json.Key("settings");
    json.BeginObject();
    for (const auto& [id, setting] : port.settings) {
      // Inherited defaults are not exported, so the document does not turn them into explicit
      // values. Entries marked for removal are an instruction to delete and have no value to
      // write.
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

namespace {

Topic StepTopic(const Step& step) {
  // Starts as a write, which the two storing steps keep; adding and deleting steps replace the
  // act. The topic supplies the details from which Sentence words a failure.
  Topic topic{Topic::kWrite, step.port, "", "", ""};
  switch (step.kind) {
    case Step::kAddPort:
      topic.act = Topic::kAdd;
      break;
    case Step::kDeletePort:
      topic.act = Topic::kDelete;
      break;
    case Step::kSetSetting:
      topic.setting = SettingName(*FindProperty(step.settingId));
      break;
    case Step::kUnsetSetting:
      topic.act = Topic::kDelete;
      topic.setting = SettingName(*FindProperty(step.settingId));
      break;
    case Step::kSetCustom:
      topic.key = Utf16ToUtf8(step.key);
      topic.kind = KindName(step.afterCustom.kind);
      break;
    case Step::kDeleteCustom:
      topic.act = Topic::kDelete;
      topic.key = Utf16ToUtf8(step.key);
      break;
  }
  return topic;
}

// The plan run through the exports, one call a step; never throws for a failed step.
ApplyResult ApplyPlan(const Invocation& invocation, const CClient& client, const Plan& plan) {
  ApplyResult result;
  std::vector<std::string> madeTemporary;  // added and not yet deleted again
  for (const Step& step : plan.steps) {
    // The step holds the port name as UTF-8 while the client calls take UTF-16, so it is converted
    // once for each step.
    const std::u16string port = Utf8ToUtf16(step.port);
    uint32_t rc = QLX_OK;
    std::string failure;
    switch (step.kind) {
      case Step::kAddPort: {
        std::u16string made;
        rc = client.AddPort(made);
        // The call chooses the port name itself, so the name must be compared with the planned
        // one; later steps address the port by the planned name. If the plan expects LMVPRT003 and
        // LMVPRT004 comes back, the run fails, and the unexpected port joins madeTemporary so that
        // the loop at the end deletes it.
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
        rc = client.DelPort(port);
        if (rc == QLX_OK && step.temporary) {
          // Taken off the list so the cleanup does not try to delete the port a second time.
          madeTemporary.erase(std::remove(madeTemporary.begin(), madeTemporary.end(), step.port), madeTemporary.end());
        }
        break;
      case Step::kSetSetting:
        rc = step.afterSetting.isNumber ? client.SetNumber(port, step.settingId, step.afterSetting.number)
                                        : client.SetString(port, step.settingId, Utf8ToUtf16(step.afterSetting.text));
        break;
      case Step::kUnsetSetting:
        rc = client.DelSetting(port, step.settingId);
        break;
      case Step::kSetCustom:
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
        rc = client.DelCustom(port, step.key);
        break;
    }
    if (rc != QLX_OK) {
      // The first failure ends the run. Steps already done stay done, as there is no undo on this
      // path; `done` tells how many there are.
      result.failed = true;
      // Must be read before any further counting: the number of completed steps is also the index
      // of the one that failed. With steps 0 and 1 done, both are 2.
      result.failedStep = result.done;
      result.code = rc;
      result.failure = failure.empty() ? Sentence(invocation, rc, StepTopic(step)) : failure;
      break;
    }
    ++result.done;
  }
  // Temporary ports hold nothing; a failed run deletes those it made.
  for (const auto& name : madeTemporary) {
    // A port that cannot be deleted is reported by name and does not alter the result code, so the
    // original failure stays visible.
    if (client.DelPort(Utf8ToUtf16(name)) != QLX_OK) result.leftovers.push_back(name);
  }
  return result;
}

}  // namespace

namespace {

// The command line's names: settings in any letter case with a suggestion for a mistyped one,
// the names of enumerated values, bytes as the tool reads them.
class CToolVocabulary : public config::Vocabulary {
 public:
  // The tool:: qualifier is needed: without it the name would resolve to this member and the
  // function would call itself. The same holds for ValueNames below.
  const PropertyEntry* FindSetting(std::string_view name) const override { return tool::FindSetting(name); }
  std::string Suggest(std::string_view name) const override {
    const std::vector<std::string> nearest = SuggestSettings(name);
    // The vocabulary has room for one suggestion, so the first of the list is taken; an empty
    // string means there is none.
    return nearest.empty() ? std::string() : nearest.front();
  }
  bool ParseNumberText(const PropertyEntry& entry, std::string_view text, uint32_t& value) const override {
    return ParseSettingNumber(entry, text, value);
  }
  std::string ValueNames(const PropertyEntry& entry) const override { return tool::ValueNames(entry); }
  bool ParseBytes(std::string_view text, std::string& bytes) const override { return ParseHexBytes(text, bytes); }
};

Topic TopicOf(const config::Failure& failure) {
  // Indexed by the numeric value of the act, so the entries must stay in the order of
  // config::Failure::Act. A new act needs an entry here and in the table of CommandOf.
  static constexpr Topic::Act kActs[] = {Topic::kRead,   Topic::kWrite,      Topic::kDelete, Topic::kList,
                                         Topic::kAdd,    Topic::kDerive,     Topic::kCapability, Topic::kWrite};
  return Topic{kActs[failure.act], failure.port, failure.setting, failure.key, ""};
}

// The operation of the protocol table that a failed act of a transaction is: the diagnosis asks
// for the reason of that operation, as it does after a failed call of the exports.
uint32_t CommandOf(config::Failure::Act act) {
  // Runs parallel to the table in TopicOf and is indexed the same way; the two must be changed
  // together.
  static constexpr uint32_t kCommandsOfActs[] = {
      kCmdGetPortConfigNumber, kCmdSetPortConfigNumber,    kCmdDelPortConfig,           kCmdEnumPortName,
      kCmdAddPort,             kCmdGetPortCapabilityValue, kCmdEnumPortCapabilityValue, kCmdSetPortConfigNumber};
  return kCommandsOfActs[act];
}

void NoteFailure(const config::Failure& failure) {
  // A success code is left out, so that it is not noted as a failure.
  if (failure.code != QLX_OK) CClient::NoteFailure(CommandOf(failure.act), failure.code);
}

// A failure of reading through a transaction, thrown as the call-by-call reading would.
void ThrowRead(const Invocation& invocation, const config::Failure& failure) {
  // Must come first, since both ways out below throw and nothing after them would run.
  NoteFailure(failure);
  // A sentence that came with the failure is more exact than one built from the code and topic, so
  // it wins.
  if (!failure.sentence.empty()) throw OperationError{failure.code, failure.sentence};
  Check(invocation, failure.code, TopicOf(failure));
}

// A request of the tool's own through a service that did not answer it usefully.
[[noreturn]] void ThrowRemote(const Invocation& invocation, uint32_t code) {
  // Check throws when the code is an error. If the code is QLX_OK although the answer was
  // unusable, control reaches the next line, which throws the general message.
  Check(invocation, code, Topic{Topic::kList, "", "", "", ""});
  throw OperationError{QLX_ERR_FAILED, "the service gave no usable answer"};
}

// The outcome of a transaction (local or through the service) in the tool's terms.
Applied FromTransaction(const Invocation& invocation, config::TransactionResult&& done) {
  // Sorts the outcome into four cases: no plan was made, which is thrown; applied, with each step
  // done; failed, with the failure described; or planned without being run, as in a dry run, where
  // `ran` keeps its initial value.
  Applied applied;
  applied.plan = std::move(done.plan);
  if (!done.planned) ThrowRead(invocation, done.failure);
  if (done.applied) {
    applied.ran = true;
    // A transaction succeeds as a whole, so the count is the full plan and not something tallied
    // step by step.
    applied.result.done = applied.plan.steps.size();
  } else if (done.failure.code != QLX_OK) {
    NoteFailure(done.failure);
    applied.ran = true;
    ApplyResult& result = applied.result;
    result.failed = true;
    // A failed transaction reports that nothing changed, so `done` is left at its initial value
    // even if a later step failed. This differs from ApplyPlan, where `done` equals failedStep.
    result.nothingChanged = true;
    result.code = done.failure.code;
    // A failure that belongs to no step gets the index just past the end. For a plan of four steps
    // that is 4, which PlanJson shows as the saving of the property file.
    result.failedStep = done.failure.step == config::Failure::kNoStep ? applied.plan.steps.size() : done.failure.step;
    if (!done.failure.sentence.empty()) {
      result.failure = done.failure.sentence;
    } else if (done.failure.act == config::Failure::kSave) {
      result.failure = Sentence(invocation, done.failure.code, Topic{Topic::kWrite, "", "", "", ""});
    } else {
      result.failure = Sentence(invocation, done.failure.code, StepTopic(applied.plan.steps[result.failedStep]));
    }
  }
  return applied;
}

}  // namespace

Configuration ParseConfiguration(const std::string& text, const std::string& source) {
  // The vocabulary is a temporary that is destroyed when this statement ends, so the returned
  // configuration must not refer to it.
  return config::ReadDocument(text, source, CToolVocabulary());
}

// Gives one sentence for each problem, in the order of the plan.
std::vector<std::string> ProblemTexts(const Plan& plan) {
  std::vector<std::string> texts;
  for (const Problem& problem : plan.problems) {
    const std::string key = Utf16ToUtf8(problem.key);
    switch (problem.kind) {
      case Problem::kCannotCreatePort:
        texts.push_back("port " + problem.port +
                        " does not exist and cannot be created: new ports get the names LMVPRT001 to LMVPRT999");
        break;
      case Problem::kSettingValue:
        texts.push_back("port " + problem.port + ": " +
                        NumberValueProblem(*FindProperty(problem.settingId), problem.value,
                                           problem.hasCapability ? &problem.capability : nullptr));
        break;
      case Problem::kCustomNumberTooLarge:
        texts.push_back("port " + problem.port + ": custom value " + key + " " + Decimal(problem.value) +
                        " is above 2147483647 and would read back as 2147483647");
        break;
      case Problem::kBinaryTooLong:
        texts.push_back("port " + problem.port + ": custom value " + key +
                        " is longer than 4092 bytes and would read back as empty");
        break;
      case Problem::kConnectorKey:
        texts.push_back("port " + problem.port + ": string custom value " + key +
                        " would be stored as PortConnector (keys beginning with 'PortConnector.' are mapped)");
        break;
      case Problem::kSlashInPort:
        texts.push_back("port " + problem.port + " holds '/' and cannot be changed safely through the library");
        break;
      case Problem::kNoCapabilityFile:
        texts.push_back("there is no capability file to check the values against; install it with 'qlxd install' "
                        "(or --force stores the values unchecked)");
        break;
    }
  }
  return texts;
}

Configuration ExportConfiguration(const Invocation& invocation, const CClient& client) {
  if (client.TargetName().empty()) {
    config::ExportResult read = config::ReadLocalConfiguration();
    if (read.failure.code != QLX_OK) ThrowRead(invocation, read.failure);
    // A member of a local object is not moved by a plain return, so std::move avoids copying the
    // whole configuration.
    return std::move(read.configuration);
  }
  config::ExportResult read;
  uint32_t code = QLX_OK;
  switch (config::RemoteExport(client.TargetName(), read, code)) {
    case config::RemoteAnswer::kAnswered:
      if (read.failure.code != QLX_OK) ThrowRead(invocation, read.failure);
      return std::move(read.configuration);
    // A service that does not know the export request is read call by call, which needs many more
    // requests but gives the same kind of result.
    case config::RemoteAnswer::kUnknown:
      return ReadConfiguration(invocation, client);
    case config::RemoteAnswer::kFailed:
      break;
  }
  ThrowRemote(invocation, code);
}

// With `apply` false only the plan is made. `approve` may be empty; when set, it is asked only
// about a plan that is to be applied and has no problems.
Applied PlanAndApply(const Invocation& invocation, const CClient& client, const Configuration& desired, bool apply,
                     const std::function<bool(const Plan&)>& approve) {
  const PlanOptions options{invocation.prune, invocation.force};
  if (client.TargetName().empty()) {
    return FromTransaction(invocation, config::RunLocalTransaction(desired, options, apply, approve));
  }
  config::TransactionResult done;
  uint32_t code = QLX_OK;
  // Through a service an approval needs the plan first: one request for it, one for the run.
  config::RemoteAnswer answer = config::RemoteTransaction(client.TargetName(), desired, options, apply && !approve, done, code);
  // With an approval wanted, the first request was sent with apply off. If it is refused, or the
  // plan has problems, no second request is sent and the first answer is returned as a plan that
  // was not run. Without an approval function, the first request already did the work.
  if (answer == config::RemoteAnswer::kAnswered && apply && approve && done.planned && done.plan.problems.empty() &&
      approve(done.plan)) {
    answer = config::RemoteTransaction(client.TargetName(), desired, options, true, done, code);
  }
  switch (answer) {
    case config::RemoteAnswer::kAnswered:
      return FromTransaction(invocation, std::move(done));
    case config::RemoteAnswer::kUnknown:
      break;
    case config::RemoteAnswer::kFailed:
      ThrowRemote(invocation, code);
  }
  // Call by call: a service that knows only the twenty commands.
  Applied applied;
  const Capabilities capabilities = ReadCapabilities(invocation, client);
  const Configuration current = ReadConfiguration(invocation, client);
  applied.plan = config::MakePlan(current, desired, capabilities, options);
  // The order of the tests matters: approval is asked last, so nobody is asked to confirm a plan
  // that is not going to run. Returning here leaves `ran` unset.
  if (!apply || !applied.plan.problems.empty() || (approve && !approve(applied.plan))) return applied;
  applied.ran = true;
  applied.result = ApplyPlan(invocation, client, applied.plan);
  return applied;
}


// PlanJson uses these phrases for the failed step and for the steps not done, so they are worded
// as actions that fit both.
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
    // Temporary ports come and go within one run and are no difference between the two states.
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
        // A default (in a watch's differences) is what a reader gets: shown as `qlx show` does.
        const auto show = [&](const SettingValue& value, bool isDefault) {
          const std::string text = ShowSetting(entry, value);
          return isDefault ? "(default " + text + ")" : text;
        };
        const std::string before = step.hasBefore ? show(step.beforeSetting, step.beforeDefault) : "(unset)";
        const std::string after = step.kind == Step::kSetSetting ? show(step.afterSetting, step.afterDefault) : "(unset)";
        // A set without an earlier value gets "+", an unset "-", and a set over an earlier value
        // "~". Changing 1 to 2 thus gives a line starting with "~" and ending in "1 -> 2".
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
  // An empty text means the plan has no steps or only temporary ones.
  return out.empty() ? "no changes\n" : out;
}

namespace {

[[noreturn]] void ThrowNoHistory(const Invocation& invocation) {
  throw OperationError{QLX_ERR_FAILED, "the service of " + invocation.target +
                                           " keeps no history (it answers only the twenty commands of the protocol)"};
}

}  // namespace

// Local and remote listings meet at the failure check near the end, so an error found while
// reading the history is thrown the same way for both.
std::vector<config::HistoryEntry> ReadHistory(const Invocation& invocation, const CClient& client) {
  config::HistoryListing listing;
  if (client.TargetName().empty()) {
    listing = config::ReadLocalHistory();
  } else {
    uint32_t code = QLX_OK;
    switch (config::RemoteHistory(client.TargetName(), listing, code)) {
      case config::RemoteAnswer::kAnswered:
        break;
      case config::RemoteAnswer::kUnknown:
        // No connection at all is the words of any call; a service that does not know the
        // request keeps no history.
        if (code == QLX_ERR_INVALID_ARGUMENT) ThrowNoHistory(invocation);
        (void)ReadConfiguration(invocation, client);
        // Reached when reading the configuration succeeded, so the service does answer and merely
        // lacks this request. No break is needed, because the call does not return.
        ThrowNoHistory(invocation);
      case config::RemoteAnswer::kFailed:
        ThrowRemote(invocation, code);
    }
  }
  if (listing.failure.code != QLX_OK) ThrowRead(invocation, listing.failure);
  return listing.entries;
}

// There is no call-by-call fallback: the single commands offer no history to go back to, so a
// service that does not know the request ends in an error.
Applied Rollback(const Invocation& invocation, const CClient& client, size_t back, bool apply) {
  if (client.TargetName().empty()) return FromTransaction(invocation, config::RunLocalRollback(back, apply));
  config::TransactionResult done;
  uint32_t code = QLX_OK;
  switch (config::RemoteRollback(client.TargetName(), back, apply, done, code)) {
    case config::RemoteAnswer::kAnswered:
      return FromTransaction(invocation, std::move(done));
    case config::RemoteAnswer::kUnknown:
      if (code == QLX_ERR_INVALID_ARGUMENT) ThrowNoHistory(invocation);
      (void)ReadConfiguration(invocation, client);
      // The read before this is done for the error it throws when the target cannot be reached;
      // its result is discarded.
      ThrowNoHistory(invocation);
    case config::RemoteAnswer::kFailed:
      break;
  }
  ThrowRemote(invocation, code);
}

// Writes members into an object that the caller has already begun and must end. A null result
// means that no run took place, so "changed" and "changes" then describe what the plan would do.
void PlanJson(CJsonWriter& json, const Plan& plan, bool dryRun, const ApplyResult* result) {
  json.Key("changed");
  json.Bool(result != nullptr ? result->Changed(plan) : plan.Changes());
  json.Key("dry_run");
  json.Bool(dryRun);
  // After a run, the changes made; before one, those to make.
  const size_t made = result != nullptr ? std::min(result->done, plan.steps.size()) : plan.steps.size();
  json.Key("changes");
  json.BeginArray();
  for (size_t i = 0; i < made; ++i) {
    if (!plan.steps[i].temporary) StepJson(json, plan.steps[i]);
  }
  json.EndArray();
  json.Key("difference");
  // Covers the whole plan, even after a run that stopped early, so it can show more than "changes"
  // does. A plan without changes gives an empty string and not the "no changes" line meant for
  // people.
  json.String(plan.Changes() ? DifferenceText(plan) : "");
  if (result != nullptr && result->failed) {
    // An index past the last step stands for the final save, which has no step to describe.
    const bool atStep = result->failedStep < plan.steps.size();
    json.Key("failed");
    json.BeginObject();
    json.Key("step");
    json.String(atStep ? StepText(plan.steps[result->failedStep]) : "save the property file");
    json.Key("code");
    json.Number(result->code);
    json.Key("message");
    json.String(result->failure);
    json.EndObject();
    json.Key("nothing_changed");
    json.Bool(result->nothingChanged);
    json.Key("not_done");
    json.BeginArray();
    // Starts after the completed steps and leaves out the failed one, which has its own member. If
    // step 2 of five lasting steps fails call by call, "changes" holds 0 and 1 and "not_done" 3
    // and 4; in a transaction "changes" is empty and "not_done" holds 0, 1, 3 and 4.
    for (size_t i = made; i < plan.steps.size(); ++i) {
      if (!plan.steps[i].temporary && i != result->failedStep) json.String(StepText(plan.steps[i]));
    }
    json.EndArray();
    json.Key("temporary_ports_left");
    json.BeginArray();
    // Filled by ApplyPlan alone; after a failed transaction the array is empty.
    for (const auto& name : result->leftovers) json.String(name);
    json.EndArray();
  }
}

}  // namespace qlx::tool
