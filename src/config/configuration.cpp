/*
 * Compares two configurations and works out the ordered steps that turn one into the other, along
 * with the problems that forbid running them. MakePlan only reads its arguments: it plans the
 * missing ports, then walks each desired port to collect removals, settings and stores, and last
 * appends the port deletions. A problem does not stop the planning, so one call can report
 * several, and a step may stand beside the problem that concerns it. The steps rely on their
 * order, since the name a new port gets follows from the ports present when it is added.
 */
#include "config/configuration.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/property_catalogue.h"
#include "core/text.h"

namespace qlx::config {

namespace {

// Pads to three digits: 7 gives LMVPRT007. The min keeps the subtraction from wrapping for a
// number of four digits or more, which is written unpadded.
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

// The catalogue ends at an entry with an empty name. Its order becomes the order of the setting
// steps within a port.
template <typename F>
void ForEachPortSetting(F visit) {
  for (const PropertyEntry* entry = PropertyCatalogue; entry->name[0] != u'\0'; ++entry) {
    if (IsPortSettingId(entry->id)) visit(*entry);
  }
}

Problem NewProblem(Problem::Kind kind, const std::string& port) {
  Problem problem;
  problem.kind = kind;
  problem.port = port;
  return problem;
}

}  // namespace

bool IsPortSettingId(uint32_t id) { return id != kRefusedNumberPropertyId && FindProperty(id) != nullptr; }

bool IsNumberSettingId(uint32_t id) { return PropertyHasType(id, u"number"); }

// LMVPRT042 runs through 0, 4 and 42. LMVPRT000 has the right shape but yields 0 as well, so it
// counts as a name that cannot be created.
int GeneratedNumber(const std::string& name) {
  if (name.size() != 9 || name.compare(0, 6, "LMVPRT") != 0) return 0;
  int n = 0;
  for (size_t i = 6; i < 9; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

// The pointer leads into `ports`, so it must not be kept across a change to the vector or a Sort.
const PortConfiguration* Configuration::Find(const std::string& name) const {
  for (const auto& port : ports) {
    if (port.name == name) return &port;
  }
  return nullptr;
}

void Configuration::Sort() {
  // Converted because UTF-8 bytes order differently: a character above U+FFFF begins with a
  // surrogate, which sorts before U+E000 in UTF-16 but after it in UTF-8.
  std::sort(ports.begin(), ports.end(), [](const PortConfiguration& a, const PortConfiguration& b) {
    return Utf8ToUtf16(a.name) < Utf8ToUtf16(b.name);
  });
}

bool Plan::Changes() const {
  return std::any_of(steps.begin(), steps.end(), [](const Step& s) { return !s.temporary; });
}

// The list wins over the range: with both, a value inside the range but absent from the list is
// refused. With neither, or with a null capability, only the readable limit holds.
bool NumberAllowed(uint32_t value, const SettingCapability* capability) {
  if (capability != nullptr && capability->hasList) {
    if (std::find(capability->list.begin(), capability->list.end(), value) == capability->list.end()) return false;
  } else if (capability != nullptr && capability->hasRange) {
    if (value < capability->minValue || value > capability->maxValue) return false;
  }
  return value <= kLargestReadableNumber;
}

Plan MakePlan(const Configuration& current, const Configuration& desired, const Capabilities& capabilities,
              const PlanOptions& options) {
  Plan plan;
  // The ports by name, looked up once per port and step.
  std::unordered_map<std::string, const PortConfiguration*> currentByName;
  std::unordered_map<std::string, const PortConfiguration*> desiredByName;
  // The maps point into `current` and `desired`, which must stay unchanged during the call. For a
  // repeated name emplace keeps the first port, as Find does.
  for (const auto& port : current.ports) currentByName.emplace(port.name, &port);
  for (const auto& port : desired.ports) desiredByName.emplace(port.name, &port);
  auto currentPort = [&](const std::string& name) -> const PortConfiguration* {
    const auto found = currentByName.find(name);
    return found == currentByName.end() ? nullptr : found->second;
  };
  auto capabilityOf = [&](uint32_t id) -> const SettingCapability* {
    const auto found = capabilities.settings.find(id);
    return found == capabilities.settings.end() ? nullptr : &found->second;
  };

  // Ports to create, by number: AddPort hands out the smallest free one each time.
  std::set<int> missing;
  for (const auto& port : desired.ports) {
    if (currentPort(port.name) != nullptr) continue;
    const int n = GeneratedNumber(port.name);
    if (n == 0) {
      plan.problems.push_back(NewProblem(Problem::kCannotCreatePort, port.name));
    } else {
      missing.insert(n);
    }
  }
  std::vector<std::string> temporary;
  if (!missing.empty()) {
    // Walks up to the highest missing number because AddPort fills the lowest gap first. With
    // LMVPRT001 present and only LMVPRT004 missing, 002 and 003 are added as temporary ports and
    // then 004.
    for (int n = 1; n <= *missing.rbegin(); ++n) {
      const std::string name = GeneratedName(n);
      if (currentPort(name) != nullptr) continue;
      Step step = NewStep(Step::kAddPort, name);
      step.temporary = missing.count(n) == 0;
      if (step.temporary) temporary.push_back(name);
      plan.steps.push_back(step);
    }
  }

  bool setsNumber = false;
  for (const auto& want : desired.ports) {
    const PortConfiguration* have = currentPort(want.name);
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
      // A new port stores nothing, so only a default from the capability file can stand for its
      // value. Without one there is no value before, and whatever is wanted becomes a step.
      if (capability == nullptr || !capability->hasDefault) return false;
      value.isNumber = true;
      value.number = capability->defaultValue;
      inherited = true;
      return true;
    };
    ForEachPortSetting([&](const PropertyEntry& entry) {
      const auto named = want.settings.find(entry.id);
      SettingValue now;
      bool inherited = false;
      const bool hasNow = readsAs(entry.id, now, inherited);
      // Built only for a setting that changes: most of a port's settings do not.
      auto newStep = [&](Step::Kind kind) {
        Step step = NewStep(kind, want.name);
        step.settingId = entry.id;
        step.hasBefore = hasNow;
        step.beforeSetting = now;
        return step;
      };
      if (named == want.settings.end() || named->second.remove) {
        // Removed when named as such, or with prune; a number that reads as its default is not stored.
        const bool remove = named != want.settings.end() || options.prune;
        if (remove && hasNow && !inherited) settings.push_back(newStep(Step::kUnsetSetting));
        return;
      }
      const SettingValue& value = named->second.value;
      // A wanted number equal to the inherited default ends here too: with a default of 5, asking
      // for 5 on a new port plans nothing.
      if (hasNow && now == value) return;
      Step step = newStep(Step::kSetSetting);
      if (value.isNumber) {
        // Only numbers that change get this far, so a plan that leaves them alone needs no
        // capability file.
        setsNumber = true;
        // `force` overrules the capability file, not the file's reading: a number above the
        // largest readable would be stored, read back as that largest, and planned again forever.
        const bool allowed = options.force ? value.number <= kLargestReadableNumber
                                           : NumberAllowed(value.number, capabilityOf(entry.id));
        if (!allowed) {
          Problem problem = NewProblem(Problem::kSettingValue, want.name);
          problem.settingId = entry.id;
          problem.value = value.number;
          if (const SettingCapability* capability = options.force ? nullptr : capabilityOf(entry.id)) {
            problem.hasCapability = true;
            problem.capability = *capability;
          }
          plan.problems.push_back(problem);
        }
      }
      step.afterSetting = value;
      settings.push_back(step);
    });

    // Custom values.
    static const std::map<std::u16string, PortConfiguration::Custom> kNone;
    const auto& haveCustom = have != nullptr ? have->customs : kNone;
    for (const auto& [key, custom] : want.customs) {
      const auto found = haveCustom.find(key);
      Step step = NewStep(Step::kSetCustom, want.name);
      step.key = key;
      if (found != haveCustom.end()) {
        step.hasBefore = true;
        step.beforeCustom = found->second.data;
      }
      if (custom.remove) {
        // Removing a key that the port does not have plans nothing.
        if (found != haveCustom.end()) {
          step.kind = Step::kDeleteCustom;
          removals.push_back(step);
        }
        continue;
      }
      if (found != haveCustom.end() && found->second.data == custom.data) continue;
      // One Problem serves the three checks below. Each tests a different value kind, so at most
      // one of them adds it.
      Problem problem = NewProblem(Problem::kCustomNumberTooLarge, want.name);
      problem.key = key;
      problem.value = custom.data.number;
      if (custom.data.kind == ValueKind::kNumber && custom.data.number > kLargestReadableNumber) {
        plan.problems.push_back(problem);
      }
      if (custom.data.kind == ValueKind::kBinary && custom.data.text.size() > kLargestReadableBinary) {
        problem.kind = Problem::kBinaryTooLong;
        plan.problems.push_back(problem);
      }
      if (custom.data.kind == ValueKind::kString && key.compare(0, 14, u"PortConnector.") == 0) {
        problem.kind = Problem::kConnectorKey;
        plan.problems.push_back(problem);
      }
      if (found != haveCustom.end() && found->second.data.kind != custom.data.kind) {
        // A value of another type is not overwritten by a store: remove it first.
        Step removal = step;
        removal.kind = Step::kDeleteCustom;
        removals.push_back(removal);
        // The removal carries the old value; when the store runs the key is gone. beforeCustom
        // keeps its data, so it counts only while hasBefore is set.
        step.hasBefore = false;
      }
      step.afterCustom = custom.data;
      stores.push_back(step);
    }
    if (options.prune) {
      for (const auto& [key, custom] : haveCustom) {
        // A key marked `remove` counts as named, so it is not deleted a second time.
        if (want.customs.count(key) != 0) continue;
        Step step = NewStep(Step::kDeleteCustom, want.name);
        step.key = key;
        step.hasBefore = true;
        step.beforeCustom = custom.data;
        removals.push_back(step);
      }
    }
    // Removals go first: after the store, the removal of a value that changes type would delete
    // the new one.
    for (auto* group : {&removals, &settings, &stores}) plan.steps.insert(plan.steps.end(), group->begin(), group->end());
  }

  // Deleting a gap port before the last AddPort would free its number, and the next port added
  // would get that name instead of its own.
  for (const auto& name : temporary) {
    Step step = NewStep(Step::kDeletePort, name);
    step.temporary = true;
    plan.steps.push_back(step);
  }
  if (options.prune) {
    for (const auto& port : current.ports) {
      // Temporary ports cannot turn up here, because they are planned only for names that
      // `current` lacks.
      if (desiredByName.count(port.name) == 0) plan.steps.push_back(NewStep(Step::kDeletePort, port.name));
    }
  }
  // The operations read a '/' in a port name as a path: a change to such a port would land on
  // another port (a delete of "A/B" deletes port "A").
  std::set<std::string> refused;
  // The set gives one problem per port however many steps it has. A port with '/' in its name that
  // needs no step is not reported.
  for (const auto& step : plan.steps) {
    if (step.port.find('/') != std::string::npos && refused.insert(step.port).second) {
      plan.problems.push_back(NewProblem(Problem::kSlashInPort, step.port));
    }
  }
  if (setsNumber && !capabilities.fileExists && !options.force) {
    plan.problems.push_back(NewProblem(Problem::kNoCapabilityFile, ""));
  }
  return plan;
}

}  // namespace qlx::config
