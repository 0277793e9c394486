// The whole-document apply against what the files then hold, on a temporary data folder of this
// process (the capability file of the tree in it, nothing outside it touched). Each input makes a
// starting configuration (none: an empty folder) and a desired one from its bytes, structurally:
// generated port names, catalogue settings, a few colliding custom keys, texts of the file's
// escapes and encodings, numbers near the defaults and the limits. Properties:
//   - a dry run writes nothing, and an apply of a plan with problems writes nothing;
//   - the apply runs the steps the dry run listed, and the files then hold exactly the start
//     with those steps made (defaults left out);
//   - the one-transaction apply leaves the bytes that the same steps leave through the exports
//     called one at a time;
//   - a second apply of the same document has nothing left to do and keeps the bytes;
//   - from an empty folder, the export is the document applied (what it removes and the values
//     that read as their default left out).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "config/document.h"
#include "config/transaction.h"
#include "core/property_catalogue.h"
#include "core/text.h"
#include "fuzz_check.h"
#include "platform/fs.h"
#include "qlx/qlx.h"
#include "support/plan_steps.h"

namespace {

namespace fs = std::filesystem;
using qlx::config::Capabilities;
using qlx::config::Configuration;
using qlx::config::PlanOptions;
using qlx::config::PortConfiguration;
using qlx::config::Step;
using qlx::config::ValueKind;

fs::path g_root;
fs::path g_folder;

void RemoveFolder() {
  std::error_code ignored;
  fs::remove_all(g_root, ignored);
}

void Setup() {
  if (!g_root.empty()) return;
  // The temporary folder a caller names; else memory when the machine offers it: every save is
  // durable, and there that costs nothing.
  std::error_code none;
  const bool named = std::getenv("TMPDIR") != nullptr && std::getenv("TMPDIR")[0] != '\0';
  const fs::path base = !named && fs::is_directory("/dev/shm", none) ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "qlx-apply-fuzz-XXXXXX").string();
  FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
  g_root = pattern;
  g_folder = g_root / "zorvel" / "quillane";
  fs::create_directories(g_folder);
  fs::copy_file(QLX_CAPABILITY_FILE, g_folder / "qlx.portcapability");
  qlx::platform::SetCommonAppDataFolderForTesting(qlx::Utf8ToUtf16(g_root.string()));
  std::atexit(RemoveFolder);
}

fs::path Properties() { return g_folder / "qlx.properties"; }

std::optional<std::string> Bytes() {
  std::ifstream in(Properties(), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void Install(const std::optional<std::string>& bytes) {
  std::error_code ignored;
  fs::remove(g_folder / "qlx.propertiesbackup", ignored);
  fs::remove(Properties(), ignored);
  for (const auto& entry : fs::directory_iterator(g_folder)) {
    if (entry.path().filename() != "qlx.portcapability") fs::remove_all(entry.path(), ignored);
  }
  if (!bytes) return;
  std::ofstream out(Properties(), std::ios::binary);
  out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  out.close();
  FUZZ_CHECK(out);
}

// ---- documents from bytes ----

const char* const kPieces[] = {"a", "Z", "7", " ", "<", ">", "&", "\"", "'", "\r\n", "\t", "\xC3\xA9",
                               "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "&amp;", "]]>", "x/y", "\\"};
const char16_t* const kKeys[] = {u"a", u"b", u"Label", u"k \u00e9", u"multi", u"n1", u"<&>"};

std::string Text(FuzzedDataProvider& in) {
  std::string text;
  const int length = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < length; ++i) text += kPieces[in.ConsumeIntegralInRange<size_t>(0, std::size(kPieces) - 1)];
  return text;
}

uint32_t Number(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0: return in.ConsumeIntegralInRange<uint32_t>(0, 3);
    case 1: return in.ConsumeIntegralInRange<uint32_t>(0, 200000);
    case 2: return 0x7FFFFFFFu - in.ConsumeIntegralInRange<uint32_t>(0, 1);
    case 3: return 9600;
    default: return in.ConsumeIntegral<uint32_t>();
  }
}

std::vector<const qlx::PropertyEntry*> PortSettings() {
  std::vector<const qlx::PropertyEntry*> entries;
  for (const qlx::PropertyEntry* entry = qlx::PropertyCatalogue; entry->name[0] != u'\0'; ++entry) {
    if (qlx::config::IsPortSettingId(entry->id)) entries.push_back(entry);
  }
  return entries;
}

// `removals`: whether the document may name values to remove.
Configuration Document(FuzzedDataProvider& in, bool removals) {
  static const std::vector<const qlx::PropertyEntry*> settings = PortSettings();
  Configuration document;
  const int ports = in.ConsumeIntegralInRange(0, 4);
  for (int p = 0; p < ports; ++p) {
    PortConfiguration port;
    const int number = in.ConsumeIntegralInRange(1, 6);
    port.name = "LMVPRT00" + std::to_string(number);
    if (document.Find(port.name) != nullptr) continue;
    const int count = in.ConsumeIntegralInRange(0, 5);
    for (int s = 0; s < count; ++s) {
      const qlx::PropertyEntry* entry = settings[in.ConsumeIntegralInRange<size_t>(0, settings.size() - 1)];
      PortConfiguration::Setting setting;
      if (removals && in.ConsumeIntegralInRange(0, 5) == 0) {
        setting.remove = true;
      } else if (qlx::config::IsNumberSettingId(entry->id)) {
        setting.value.number = Number(in);
      } else {
        setting.value.isNumber = false;
        setting.value.text = Text(in);
      }
      port.settings[entry->id] = setting;
    }
    const int customs = in.ConsumeIntegralInRange(0, 4);
    for (int c = 0; c < customs; ++c) {
      PortConfiguration::Custom custom;
      const std::u16string key = kKeys[in.ConsumeIntegralInRange<size_t>(0, std::size(kKeys) - 1)];
      switch (in.ConsumeIntegralInRange(removals ? 0 : 1, 3)) {
        case 0: custom.remove = true; break;
        case 1: custom.data.kind = ValueKind::kNumber; custom.data.number = Number(in); break;
        case 2:
          custom.data.kind = ValueKind::kBinary;
          custom.data.text = in.ConsumeBytesAsString(in.ConsumeIntegralInRange(1, 24));
          if (custom.data.text.empty()) custom.data.text = "\x01";
          break;
        default: custom.data.kind = ValueKind::kString; custom.data.text = Text(in);
      }
      port.customs[key] = custom;
    }
    document.ports.push_back(port);
  }
  document.Sort();
  return document;
}

// The numbers the files can hold, even with force: those above the largest readable as that one.
Configuration Readable(Configuration configuration) {
  for (PortConfiguration& port : configuration.ports) {
    for (auto& [id, setting] : port.settings) {
      if (setting.value.isNumber) setting.value.number = std::min(setting.value.number, qlx::config::kLargestReadableNumber);
    }
    for (auto& [key, custom] : port.customs) {
      if (custom.data.kind == ValueKind::kNumber) custom.data.number = std::min(custom.data.number, qlx::config::kLargestReadableNumber);
    }
  }
  return configuration;
}

// ---- the steps on a configuration in memory ----

PortConfiguration* FindPort(Configuration& configuration, const std::string& name) {
  for (PortConfiguration& port : configuration.ports) {
    if (port.name == name) return &port;
  }
  return nullptr;
}

// The configuration as the step leaves it; false when the step cannot be made on it.
bool Make(Configuration& configuration, const Step& step) {
  if (step.kind == Step::kAddPort) {
    if (FindPort(configuration, step.port) != nullptr) return false;
    PortConfiguration port;
    port.name = step.port;
    configuration.ports.push_back(port);
    configuration.Sort();
    return true;
  }
  PortConfiguration* port = FindPort(configuration, step.port);
  if (port == nullptr) return false;
  switch (step.kind) {
    case Step::kDeletePort:
      configuration.ports.erase(configuration.ports.begin() + (port - configuration.ports.data()));
      return true;
    case Step::kSetSetting:
      port->settings[step.settingId] = PortConfiguration::Setting{step.afterSetting, false, false};
      return true;
    case Step::kUnsetSetting:
      port->settings.erase(step.settingId);
      return true;
    case Step::kSetCustom:
      port->customs[step.key] = PortConfiguration::Custom{step.afterCustom, false};
      return true;
    default:
      return port->customs.erase(step.key) == 1;
  }
}

// Without removals and without the numbers that read as their default: what the document of the
// configuration says.
Configuration Normal(Configuration configuration, const Capabilities& capabilities) {
  for (PortConfiguration& port : configuration.ports) {
    for (auto it = port.settings.begin(); it != port.settings.end();) {
      const auto capability = capabilities.settings.find(it->first);
      const bool readsAsDefault = it->second.value.isNumber && capability != capabilities.settings.end() &&
                                  capability->second.hasDefault &&
                                  capability->second.defaultValue == it->second.value.number;
      it = it->second.remove || it->second.isDefault || readsAsDefault ? port.settings.erase(it) : std::next(it);
    }
    for (auto it = port.customs.begin(); it != port.customs.end();) {
      it = it->second.remove ? port.customs.erase(it) : std::next(it);
    }
  }
  return configuration;
}

bool SameStep(const Step& a, const Step& b) {
  return a.kind == b.kind && a.port == b.port && a.settingId == b.settingId && a.key == b.key &&
         a.afterSetting == b.afterSetting && a.afterCustom == b.afterCustom && a.temporary == b.temporary;
}

Configuration Exported() {
  const qlx::config::ExportResult exported = qlx::config::ReadLocalConfiguration();
  FUZZ_CHECK(exported.failure.code == 0);
  return exported.configuration;
}

void Show(const char* what, const std::string& document) {
  std::fprintf(stderr, "%s: %s\n", what, document.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  FuzzedDataProvider in(data, size);
  Install(std::nullopt);
  const bool empty = in.ConsumeBool();
  if (!empty) {
    // The start: a document without removals, applied with force so that its numbers need not
    // be allowed ones (but readable ones, which even force requires).
    const Configuration start = Readable(Document(in, false));
    FUZZ_CHECK(qlx::config::RunLocalTransaction(start, PlanOptions{false, true}, true).applied);
  }
  const Configuration desired = Document(in, true);
  PlanOptions options;
  options.prune = in.ConsumeBool();
  options.force = in.ConsumeBool();

  const std::optional<std::string> start = Bytes();
  const Configuration before = Exported();
  const qlx::config::TransactionResult planned = qlx::config::RunLocalTransaction(desired, options, false);
  FUZZ_CHECK(planned.planned);
  FUZZ_CHECK(Bytes() == start);
  if (!planned.plan.problems.empty()) {
    const qlx::config::TransactionResult refused = qlx::config::RunLocalTransaction(desired, options, true);
    FUZZ_CHECK(!refused.applied);
    FUZZ_CHECK(Bytes() == start);
    return 0;
  }

  // The same steps, call by call.
  for (const Step& step : planned.plan.steps) FUZZ_CHECK(qlx::test::RunStepThroughExports(step) == QLX_OK);
  const std::optional<std::string> callByCall = Bytes();
  Install(start);

  const qlx::config::TransactionResult applied = qlx::config::RunLocalTransaction(desired, options, true);
  FUZZ_CHECK(applied.applied);
  FUZZ_CHECK(applied.plan.steps.size() == planned.plan.steps.size());
  for (size_t i = 0; i < planned.plan.steps.size(); ++i) FUZZ_CHECK(SameStep(applied.plan.steps[i], planned.plan.steps[i]));
  if (Bytes() != callByCall) {
    Show("desired", qlx::config::WriteDocument(desired));
    FUZZ_CHECK(!"the transaction's bytes differ from the call-by-call path's");
  }

  // The files hold the start with the listed steps made, and nothing else.
  Configuration expected = before;
  for (const Step& step : planned.plan.steps) FUZZ_CHECK(Make(expected, step));
  const Configuration after = Exported();
  const std::string expectedDocument = qlx::config::WriteDocument(Normal(expected, planned.capabilities));
  const std::string afterDocument = qlx::config::WriteDocument(Normal(after, planned.capabilities));
  if (expectedDocument != afterDocument) {
    Show("desired", qlx::config::WriteDocument(desired));
    Show("listed steps make", expectedDocument);
    Show("the files hold", afterDocument);
    FUZZ_CHECK(!"the apply made other changes than the dry run listed");
  }

  // From an empty folder the export is the document itself.
  if (empty) {
    const std::string document = qlx::config::WriteDocument(Normal(desired, planned.capabilities));
    if (document != afterDocument) {
      Show("applied", document);
      Show("exported", afterDocument);
      FUZZ_CHECK(!"the export differs from the document applied to an empty folder");
    }
  }

  // Nothing left to do.
  const std::optional<std::string> once = Bytes();
  const qlx::config::TransactionResult again = qlx::config::RunLocalTransaction(desired, options, true);
  FUZZ_CHECK(again.planned && again.plan.problems.empty() && again.plan.steps.empty());
  FUZZ_CHECK(Bytes() == once);
  return 0;
}
