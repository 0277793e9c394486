#include "config/reply.h"

#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/document.h"
#include "config/history_json.h"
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

// The steps of a plan, written straight into the reply's text in the form ReplyEvents reads: a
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

// A transaction reply read through the parser's events: each step straight into the plan, checked
// as it is read (a plan of many steps is most of a reply, and a tree of them costs as much
// again as the text); every other member into a tree of its own, for the readers above. Members
// not known are passed over, as the tree readers pass them over.
class ReplyEvents : public nlohmann::json_sax<Json> {
 public:
  std::map<std::string, Json> members;  // every member but the steps
  std::vector<Step> steps;
  bool stepsSeen = false;

  bool null() override { return Scalar(Value::kNull, nullptr); }
  bool boolean(bool value) override {
    lastBool_ = value;
    return Scalar(Value::kBool, Json(value));
  }
  bool number_integer(number_integer_t value) override {
    if (value >= 0) return number_unsigned(static_cast<number_unsigned_t>(value));
    return Scalar(Value::kOther, Json(value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    number_ = value;
    return Scalar(Value::kNumber, Json(value));
  }
  bool number_float(number_float_t value, const string_t&) override { return Scalar(Value::kOther, Json(value)); }
  bool string(string_t& value) override {
    text_ = &value;
    return Scalar(Value::kText, Json(value));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(true); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool key(string_t& name) override {
    (depth_ == 1 ? member_ : key_) = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Value { kNull, kBool, kNumber, kText, kOther };
  // Where a step's fields go: the step itself, or its "before" or "after" value.
  enum class Within { kNone, kStep, kBefore, kAfter };
  struct Fields {
    bool has = false;
    bool hasNumber = false;
    uint32_t number = 0;
    bool hasText = false;
    std::string text;
    bool hasBinary = false;
    std::string binary;
  };

  bool Scalar(Value kind, Json value) {
    if (depth_ == 1) {
      members[member_] = std::move(value);
      return true;
    }
    if (!tree_.empty()) return Place(std::move(value));
    if (skip_ > 0) return true;
    if (within_ == Within::kStep) return StepField(kind);
    if (within_ == Within::kBefore || within_ == Within::kAfter) {
      Fields& fields = within_ == Within::kBefore ? before_ : after_;
      if (key_ == "number") {
        if (kind != Value::kNumber || number_ > 0xFFFFFFFFu) return false;
        fields.hasNumber = true;
        fields.number = static_cast<uint32_t>(number_);
      } else if (key_ == "text" || key_ == "binary") {
        if (kind != Value::kText) return false;
        (key_ == "text" ? fields.hasText : fields.hasBinary) = true;
        (key_ == "text" ? fields.text : fields.binary) = *text_;
      }
      return true;
    }
    return false;  // a step that is not an object
  }
  bool StepField(Value kind) {
    const auto number = [&](uint32_t& out) {
      if (kind != Value::kNumber || number_ > 0xFFFFFFFFu) return false;
      out = static_cast<uint32_t>(number_);
      return true;
    };
    if (key_ == "kind") {
      hasKind_ = kind == Value::kNumber && number_ <= Step::kDeleteCustom;
      kind_ = static_cast<uint32_t>(number_);
      return hasKind_;
    }
    if (key_ == "port") {
      if (kind != Value::kText) return false;
      hasPort_ = true;
      step_.port = *text_;
    } else if (key_ == "setting") {
      hasSetting_ = number(step_.settingId);
      return hasSetting_;
    } else if (key_ == "key") {
      if (kind != Value::kText) return false;
      hasKey_ = true;
      step_.key = Utf8ToUtf16(*text_);
    } else if (key_ == "temporary") {
      if (kind != Value::kBool) return false;
      temporary_ = lastBool_;
    } else if (key_ == "before" || key_ == "after") {
      return false;  // a value that is not an object
    }
    return true;
  }
  bool Open(bool object) {
    ++depth_;
    if (depth_ == 1) return object;
    if (depth_ == 2 && tree_.empty() && member_ == "steps") {
      if (object || stepsSeen) return false;
      stepsSeen = true;
      inSteps_ = true;
      return true;
    }
    if (!tree_.empty() || (depth_ == 2 && !inSteps_)) return Place(object ? Json::object() : Json::array());
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (inSteps_ && within_ == Within::kNone) {
      if (!object) return false;
      within_ = Within::kStep;
      StartStep();
      return true;
    }
    if (within_ == Within::kStep && (key_ == "before" || key_ == "after")) {
      if (!object) return false;
      within_ = key_ == "before" ? Within::kBefore : Within::kAfter;
      (within_ == Within::kBefore ? before_ : after_).has = true;
      return true;
    }
    skip_ = 1;  // a member not known, or a value within one
    return true;
  }
  bool Close() {
    --depth_;
    if (!tree_.empty()) {
      tree_.pop_back();
      return true;
    }
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (within_ == Within::kBefore || within_ == Within::kAfter) {
      within_ = Within::kStep;
      return true;
    }
    if (within_ == Within::kStep) {
      within_ = Within::kNone;
      return FinishStep();
    }
    if (inSteps_ && depth_ == 1) inSteps_ = false;
    return true;
  }
  // Adds a value to the tree of the member being read; a container becomes the place of what
  // follows until it closes.
  bool Place(Json value) {
    const bool container = value.is_structured();
    Json* placed = nullptr;
    if (tree_.empty()) {
      Json& member = members[member_];
      member = std::move(value);
      placed = &member;
    } else if (tree_.back()->is_array()) {
      tree_.back()->push_back(std::move(value));
      placed = &tree_.back()->back();
    } else {
      Json& slot = (*tree_.back())[key_];
      slot = std::move(value);
      placed = &slot;
    }
    if (container) tree_.push_back(placed);
    return true;
  }
  void StartStep() {
    step_ = Step();
    before_ = Fields();
    after_ = Fields();
    hasKind_ = hasPort_ = hasSetting_ = hasKey_ = temporary_ = false;
  }
  // A step carries what its kind uses, and only known kinds and settings.
  bool FinishStep() {
    if (!hasKind_ || !hasPort_) return false;
    step_.kind = static_cast<Step::Kind>(kind_);
    step_.hasBefore = before_.has;
    if (IsSettingStep(step_.kind)) {
      if (!hasSetting_ || !IsPortSettingId(step_.settingId)) return false;
      if (before_.has && !SettingFrom(before_, step_.beforeSetting)) return false;
      if (step_.kind == Step::kSetSetting && (!after_.has || !SettingFrom(after_, step_.afterSetting))) return false;
    } else if (IsCustomStep(step_.kind)) {
      if (!hasKey_) return false;
      if (before_.has && !CustomFrom(before_, step_.beforeCustom)) return false;
      if (step_.kind == Step::kSetCustom && (!after_.has || !CustomFrom(after_, step_.afterCustom))) return false;
    } else {
      step_.temporary = temporary_;
    }
    steps.push_back(std::move(step_));
    return true;
  }
  static bool SettingFrom(const Fields& fields, SettingValue& value) {
    value.isNumber = fields.hasNumber;
    if (value.isNumber) {
      value.number = fields.number;
      return true;
    }
    value.text = fields.text;
    return fields.hasText;
  }
  static bool CustomFrom(const Fields& fields, CustomValueData& value) {
    if (fields.hasNumber) {
      value.kind = ValueKind::kNumber;
      value.number = fields.number;
      return true;
    }
    if (fields.hasBinary) {
      value.kind = ValueKind::kBinary;
      return Vocabulary().ParseBytes(fields.binary, value.text);
    }
    value.kind = ValueKind::kString;
    value.text = fields.text;
    return fields.hasText;
  }

  int depth_ = 0;
  std::string member_;
  std::string key_;
  std::vector<Json*> tree_;
  int skip_ = 0;
  bool inSteps_ = false;
  Within within_ = Within::kNone;
  number_unsigned_t number_ = 0;
  const string_t* text_ = nullptr;
  bool lastBool_ = false;
  Step step_;
  Fields before_;
  Fields after_;
  uint32_t kind_ = 0;
  bool hasKind_ = false;
  bool hasPort_ = false;
  bool hasSetting_ = false;
  bool hasKey_ = false;
  bool temporary_ = false;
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
    ReplyEvents events;
    if (!Json::sax_parse(text, &events) || !events.stepsSeen) throw std::runtime_error("reply");
    const std::map<std::string, Json>& json = events.members;
    TransactionResult read;
    read.failure = FailureOf(json.at("failure"));
    read.planned = json.at("planned").get<bool>();
    read.applied = json.at("applied").get<bool>();
    read.capabilities.fileExists = json.at("capability_file").get<bool>();
    read.plan.steps = std::move(events.steps);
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
    entries.push_back(HistoryEntryJson(entry));
  }
  return Json{{"failure", FailureJson(listing.failure)}, {"entries", std::move(entries)}}.dump();
}

bool ReadHistoryReply(const std::string& text, HistoryListing& listing) {
  return Reading([&] {
    const Json json = Json::parse(text);
    HistoryListing read;
    read.failure = FailureOf(json.at("failure"));
    for (const Json& item : json.at("entries")) {
      read.entries.push_back(HistoryEntryOf(item));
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
