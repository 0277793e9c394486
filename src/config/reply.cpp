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

// The steps of a plan, written straight into the reply's text in the form StepOf reads: a
// plan of many steps is most of a reply, and a tree of them costs as much again as the text.
class StepWriter {
 public:
  explicit StepWriter(std::string& out) : out_(out) {}
  void Steps(const std::vector<Step>& steps) {
    out_ += '[';
    for (size_t i = 0; i < steps.size(); ++i) {
      if (i > 0) out_ += ',';
      One(steps[i]);
    }
    out_ += ']';
  }

 private:
  void One(const Step& step) {
    out_ += "{\"kind\":";
    Number(static_cast<uint32_t>(step.kind));
    out_ += ",\"port\":";
    Text(step.port);
    if (IsSettingStep(step.kind)) {
      out_ += ",\"setting\":";
      Number(step.settingId);
      if (step.hasBefore) Setting(",\"before\":", step.beforeSetting);
      if (step.kind == Step::kSetSetting) Setting(",\"after\":", step.afterSetting);
    } else if (IsCustomStep(step.kind)) {
      out_ += ",\"key\":";
      Text(Utf16ToUtf8(step.key));
      if (step.hasBefore) Custom(",\"before\":", step.beforeCustom);
      if (step.kind == Step::kSetCustom) Custom(",\"after\":", step.afterCustom);
    } else if (step.temporary) {
      out_ += ",\"temporary\":true";
    }
    out_ += '}';
  }
  void Setting(const char* name, const SettingValue& value) {
    out_ += name;
    if (value.isNumber) {
      out_ += "{\"number\":";
      Number(value.number);
    } else {
      out_ += "{\"text\":";
      Text(value.text);
    }
    out_ += '}';
  }
  void Custom(const char* name, const CustomValueData& value) {
    out_ += name;
    switch (value.kind) {
      case ValueKind::kNumber:
        out_ += "{\"number\":";
        Number(value.number);
        break;
      case ValueKind::kBinary:
        out_ += "{\"binary\":";
        Text(HexBytes(value.text));
        break;
      case ValueKind::kString:
        out_ += "{\"text\":";
        Text(value.text);
        break;
    }
    out_ += '}';
  }
  void Number(uint32_t value) { out_ += std::to_string(value); }
  // A JSON string; the text is UTF-8 (names and values are), which the reader checks.
  void Text(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    out_ += '"';
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out_ += '\\';
        out_ += c;
      } else if (byte < 0x20) {
        out_ += "\\u00";
        out_ += kHex[byte >> 4];
        out_ += kHex[byte & 0xF];
      } else {
        out_ += c;
      }
    }
    out_ += '"';
  }

  std::string& out_;
};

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
  Json problems = Json::array();
  for (const auto& problem : result.plan.problems) problems.push_back(ProblemJson(problem));
  const Json out = {{"failure", FailureJson(result.failure)},
                    {"planned", result.planned},
                    {"applied", result.applied},
                    {"capability_file", result.capabilities.fileExists},
                    {"problems", std::move(problems)}};
  // The same object with the steps last: `{..., "steps": [...]}`.
  std::string text = out.dump();
  text.pop_back();
  text += ",\"steps\":";
  StepWriter(text).Steps(result.plan.steps);
  text += '}';
  return text;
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

std::string WriteWatchNotice(const ExportResult& result, uint32_t renewMs) {
  Json out = {{"renew_ms", renewMs}, {"export", Json::parse(WriteExportReply(result))}};
  return out.dump();
}

bool ReadWatchNotice(const std::string& text, ExportResult& result, uint32_t& renewMs) {
  uint32_t renew = 0;
  std::string exported;
  const bool ok = Reading([&] {
    const Json json = Json::parse(text);
    renew = json.at("renew_ms").get<uint32_t>();
    exported = json.at("export").dump();
  });
  if (!ok || renew == 0 || !ReadExportReply(exported, result)) return false;
  renewMs = renew;
  return true;
}

}  // namespace qlx::config
