#include "config/reply.h"

#include <nlohmann/json.hpp>

#include "config/document.h"
#include "core/text.h"

namespace qlx::config {

namespace {

using Json = nlohmann::json;

Json FailureJson(const Failure& failure) {
  if (failure.code == 0) return nullptr;
  Json out = {{"code", failure.code},       {"act", static_cast<int>(failure.act)},
              {"port", failure.port},       {"setting", failure.setting},
              {"key", failure.key},         {"sentence", failure.sentence}};
  out["step"] = failure.step == Failure::kNoStep ? Json(nullptr) : Json(failure.step);
  return out;
}

Failure FailureOf(const Json& json) {
  Failure failure;
  if (json.is_null()) return failure;
  failure.code = json.at("code").get<uint32_t>();
  const int act = json.at("act").get<int>();
  if (act < Failure::kRead || act > Failure::kSave) throw std::runtime_error("act");
  failure.act = static_cast<Failure::Act>(act);
  failure.port = json.at("port").get<std::string>();
  failure.setting = json.at("setting").get<std::string>();
  failure.key = json.at("key").get<std::string>();
  failure.sentence = json.at("sentence").get<std::string>();
  failure.step = json.at("step").is_null() ? Failure::kNoStep : json.at("step").get<size_t>();
  return failure;
}

Json SettingJson(const SettingValue& value) {
  return value.isNumber ? Json{{"number", value.number}} : Json{{"text", value.text}};
}

SettingValue SettingOf(const Json& json) {
  SettingValue value;
  value.isNumber = json.contains("number");
  if (value.isNumber) {
    value.number = json.at("number").get<uint32_t>();
  } else {
    value.text = json.at("text").get<std::string>();
  }
  return value;
}

Json CustomJson(const CustomValueData& value) {
  switch (value.kind) {
    case ValueKind::kNumber:
      return {{"number", value.number}};
    case ValueKind::kBinary:
      return {{"binary", HexBytes(value.text)}};
    case ValueKind::kString:
      break;
  }
  return {{"text", value.text}};
}

CustomValueData CustomOf(const Json& json) {
  CustomValueData value;
  if (json.contains("number")) {
    value.kind = ValueKind::kNumber;
    value.number = json.at("number").get<uint32_t>();
  } else if (json.contains("binary")) {
    value.kind = ValueKind::kBinary;
    if (!Vocabulary().ParseBytes(json.at("binary").get<std::string>(), value.text)) throw std::runtime_error("bytes");
  } else {
    value.kind = ValueKind::kString;
    value.text = json.at("text").get<std::string>();
  }
  return value;
}

Json CapabilityJson(const SettingCapability& capability) {
  return {{"list", capability.hasList ? Json(capability.list) : Json(nullptr)},
          {"range", capability.hasRange ? Json{capability.minValue, capability.maxValue} : Json(nullptr)},
          {"default", capability.hasDefault ? Json(capability.defaultValue) : Json(nullptr)}};
}

SettingCapability CapabilityOf(const Json& json) {
  SettingCapability capability;
  capability.hasList = !json.at("list").is_null();
  if (capability.hasList) capability.list = json.at("list").get<std::vector<uint32_t>>();
  capability.hasRange = !json.at("range").is_null();
  if (capability.hasRange) {
    capability.minValue = json.at("range").at(0).get<uint32_t>();
    capability.maxValue = json.at("range").at(1).get<uint32_t>();
  }
  capability.hasDefault = !json.at("default").is_null();
  if (capability.hasDefault) capability.defaultValue = json.at("default").get<uint32_t>();
  return capability;
}

// A step carries only what its kind uses: a setting's id and values, or a custom value's key and
// values, or whether a port is temporary.
bool IsSettingStep(Step::Kind kind) { return kind == Step::kSetSetting || kind == Step::kUnsetSetting; }
bool IsCustomStep(Step::Kind kind) { return kind == Step::kSetCustom || kind == Step::kDeleteCustom; }

Json StepJson(const Step& step) {
  Json out = {{"kind", static_cast<int>(step.kind)}, {"port", step.port}};
  if (IsSettingStep(step.kind)) {
    out["setting"] = step.settingId;
    if (step.hasBefore) out["before"] = SettingJson(step.beforeSetting);
    if (step.kind == Step::kSetSetting) out["after"] = SettingJson(step.afterSetting);
  } else if (IsCustomStep(step.kind)) {
    out["key"] = Utf16ToUtf8(step.key);
    if (step.hasBefore) out["before"] = CustomJson(step.beforeCustom);
    if (step.kind == Step::kSetCustom) out["after"] = CustomJson(step.afterCustom);
  } else if (step.temporary) {
    out["temporary"] = true;
  }
  return out;
}

Step StepOf(const Json& json) {
  Step step;
  const int kind = json.at("kind").get<int>();
  if (kind < Step::kAddPort || kind > Step::kDeleteCustom) throw std::runtime_error("kind");
  step.kind = static_cast<Step::Kind>(kind);
  step.port = json.at("port").get<std::string>();
  step.hasBefore = json.contains("before");
  if (IsSettingStep(step.kind)) {
    step.settingId = json.at("setting").get<uint32_t>();
    if (!IsPortSettingId(step.settingId)) throw std::runtime_error("setting");
    if (step.hasBefore) step.beforeSetting = SettingOf(json.at("before"));
    if (step.kind == Step::kSetSetting) step.afterSetting = SettingOf(json.at("after"));
  } else if (IsCustomStep(step.kind)) {
    step.key = Utf8ToUtf16(json.at("key").get<std::string>());
    if (step.hasBefore) step.beforeCustom = CustomOf(json.at("before"));
    if (step.kind == Step::kSetCustom) step.afterCustom = CustomOf(json.at("after"));
  } else {
    step.temporary = json.value("temporary", false);
  }
  return step;
}

Json ProblemJson(const Problem& problem) {
  return {{"kind", static_cast<int>(problem.kind)},
          {"port", problem.port},
          {"setting", problem.settingId},
          {"value", problem.value},
          {"key", Utf16ToUtf8(problem.key)},
          {"capability", problem.hasCapability ? CapabilityJson(problem.capability) : Json(nullptr)}};
}

Problem ProblemOf(const Json& json) {
  Problem problem;
  const int kind = json.at("kind").get<int>();
  if (kind < Problem::kCannotCreatePort || kind > Problem::kNoCapabilityFile) throw std::runtime_error("kind");
  problem.kind = static_cast<Problem::Kind>(kind);
  problem.port = json.at("port").get<std::string>();
  problem.settingId = json.at("setting").get<uint32_t>();
  if (problem.kind == Problem::kSettingValue && !IsPortSettingId(problem.settingId)) {
    throw std::runtime_error("setting");
  }
  problem.value = json.at("value").get<uint32_t>();
  problem.key = Utf8ToUtf16(json.at("key").get<std::string>());
  problem.hasCapability = !json.at("capability").is_null();
  if (problem.hasCapability) problem.capability = CapabilityOf(json.at("capability"));
  return problem;
}

template <typename Body>
bool Reading(Body body) {
  try {
    body();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string WriteTransactionReply(const TransactionResult& result) {
  Json steps = Json::array();
  for (const auto& step : result.plan.steps) steps.push_back(StepJson(step));
  Json problems = Json::array();
  for (const auto& problem : result.plan.problems) problems.push_back(ProblemJson(problem));
  const Json out = {{"failure", FailureJson(result.failure)},
                    {"planned", result.planned},
                    {"applied", result.applied},
                    {"capability_file", result.capabilities.fileExists},
                    {"steps", std::move(steps)},
                    {"problems", std::move(problems)}};
  return out.dump();
}

bool ReadTransactionReply(const std::string& text, TransactionResult& result) {
  return Reading([&] {
    const Json json = Json::parse(text);
    TransactionResult read;
    read.failure = FailureOf(json.at("failure"));
    read.planned = json.at("planned").get<bool>();
    read.applied = json.at("applied").get<bool>();
    read.capabilities.fileExists = json.at("capability_file").get<bool>();
    for (const auto& step : json.at("steps")) read.plan.steps.push_back(StepOf(step));
    for (const auto& problem : json.at("problems")) read.plan.problems.push_back(ProblemOf(problem));
    if (read.failure.step != Failure::kNoStep && read.failure.step >= read.plan.steps.size()) {
      throw std::runtime_error("step");
    }
    result = std::move(read);
  });
}

std::string WriteExportReply(const ExportResult& result) {
  Json out = {{"failure", FailureJson(result.failure)}};
  out["document"] = result.failure.code == 0 ? WriteDocument(result.configuration) : std::string();
  return out.dump();
}

bool ReadExportReply(const std::string& text, ExportResult& result) {
  return Reading([&] {
    const Json json = Json::parse(text);
    ExportResult read;
    read.failure = FailureOf(json.at("failure"));
    if (read.failure.code == 0) {
      // The document keeps only what differs from a default; the reply's reader marks nothing
      // as default, which the export leaves out all the same.
      read.configuration = ReadDocument(json.at("document").get<std::string>(), "reply", Vocabulary());
    }
    result = std::move(read);
  });
}

std::string WriteHistoryReply(const HistoryListing& listing) {
  Json entries = Json::array();
  for (const HistoryEntry& entry : listing.entries) {
    entries.push_back({{"sequence", entry.sequence},
                       {"time", entry.time},
                       {"account", entry.account},
                       {"ports", entry.ports},
                       {"changes", entry.changes}});
  }
  return Json{{"failure", FailureJson(listing.failure)}, {"entries", std::move(entries)}}.dump();
}

bool ReadHistoryReply(const std::string& text, HistoryListing& listing) {
  return Reading([&] {
    const Json json = Json::parse(text);
    HistoryListing read;
    read.failure = FailureOf(json.at("failure"));
    for (const Json& item : json.at("entries")) {
      HistoryEntry entry;
      entry.sequence = item.at("sequence").get<uint64_t>();
      entry.time = item.at("time").get<std::string>();
      entry.account = item.at("account").get<std::string>();
      entry.ports = item.at("ports").get<std::vector<std::string>>();
      entry.changes = item.at("changes").get<size_t>();
      read.entries.push_back(std::move(entry));
    }
    listing = std::move(read);
  });
}

namespace {

// The defaults of a watched state by catalogue name: the value of every setting that reads as
// its default, which the export document leaves out.
Json DefaultsJson(const Configuration& configuration) {
  Json defaults = Json::object();
  for (const auto& port : configuration.ports) {
    for (const auto& [id, setting] : port.settings) {
      if (setting.isDefault && setting.value.isNumber) defaults[CatalogueName(*FindProperty(id))] = setting.value.number;
    }
  }
  return defaults;
}

// Gives every port the defaults of the settings it does not store: the watched form again.
void PutDefaultsBack(const Json& defaults, Configuration& configuration) {
  const Vocabulary vocabulary;
  for (auto item = defaults.begin(); item != defaults.end(); ++item) {
    const PropertyEntry* entry = vocabulary.FindSetting(item.key());
    if (entry == nullptr || !item.value().is_number_unsigned()) continue;
    PortConfiguration::Setting fallback;
    fallback.value.number = item.value().get<uint32_t>();
    fallback.isDefault = true;
    for (auto& port : configuration.ports) port.settings.emplace(entry->id, fallback);
  }
}

}  // namespace

std::string WriteWatchNotice(const ExportResult& result, uint32_t renewMs) {
  Json out = {{"renew_ms", renewMs},
              {"export", Json::parse(WriteExportReply(result))},
              {"defaults", DefaultsJson(result.configuration)}};
  return out.dump();
}

bool ReadWatchNotice(const std::string& text, ExportResult& result, uint32_t& renewMs) {
  uint32_t renew = 0;
  std::string exported;
  Json defaults = Json::object();
  const bool ok = Reading([&] {
    const Json json = Json::parse(text);
    renew = json.at("renew_ms").get<uint32_t>();
    exported = json.at("export").dump();
    // A service of an earlier version names no defaults: the settings it leaves out then read
    // as not set.
    if (json.contains("defaults")) defaults = json.at("defaults");
  });
  if (!ok || renew == 0 || !defaults.is_object() || !ReadExportReply(exported, result)) return false;
  PutDefaultsBack(defaults, result.configuration);
  renewMs = renew;
  return true;
}

}  // namespace qlx::config
