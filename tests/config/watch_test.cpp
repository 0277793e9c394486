// The difference between two states of a configuration, as a watch reports it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/reply.h"
#include "config/watch.h"

namespace qlx::config {
namespace {

PortConfiguration Port(const std::string& name) {
  PortConfiguration port;
  port.name = name;
  return port;
}

SettingValue Number(uint32_t n) {
  SettingValue v;
  v.number = n;
  return v;
}

SettingValue Text(const std::string& s) {
  SettingValue v;
  v.isNumber = false;
  v.text = s;
  return v;
}

CustomValueData Custom(ValueKind kind, uint32_t number, const std::string& text) {
  CustomValueData data;
  data.kind = kind;
  data.number = number;
  data.text = text;
  return data;
}

// One line a step: kind, port, what, and the values before and after where the step has them.
std::string Describe(const Plan& plan) {
  static const char* kKinds[] = {"add", "delete", "set", "unset", "set-custom", "delete-custom"};
  std::string out;
  for (const Step& step : plan.steps) {
    EXPECT_FALSE(step.temporary);
    out += std::string(kKinds[step.kind]) + " " + step.port;
    if (step.kind == Step::kSetSetting || step.kind == Step::kUnsetSetting) {
      out += " " + std::to_string(step.settingId) + (step.hasBefore ? " had" : " new");
      if (step.hasBefore) out += " " + (step.beforeSetting.isNumber ? std::to_string(step.beforeSetting.number) : step.beforeSetting.text);
      if (step.beforeDefault) out += " default";
      if (step.kind == Step::kSetSetting) out += " -> " + (step.afterSetting.isNumber ? std::to_string(step.afterSetting.number) : step.afterSetting.text);
      if (step.afterDefault) out += " default";
    }
    if (step.kind == Step::kSetCustom || step.kind == Step::kDeleteCustom) {
      out += " " + std::string(step.key.begin(), step.key.end()) + (step.hasBefore ? " had" : " new");
      if (step.kind == Step::kSetCustom) out += " -> " + std::to_string(static_cast<int>(step.afterCustom.kind));
    }
    out += "\n";
  }
  return out;
}

TEST(WatchDifferences, NameEachChangeWithItsValuesAndNothingForTheSameState) {
  Configuration base;
  base.ports.push_back(Port("LMVPRT001"));
  base.ports[0].settings[5].value = Number(9600);
  base.ports[0].settings[4].value = Text("Reader");
  base.ports[0].customs[u"Place"].data = Custom(ValueKind::kString, 0, "desk");
  base.ports.push_back(Port("LMVPRT002"));
  // DataBit reads as its default on both ports.
  for (PortConfiguration& port : base.ports) {
    port.settings[7].value = Number(8);
    port.settings[7].isDefault = true;
  }

  struct Case {
    const char* name;
    void (*change)(Configuration&);
    const char* expected;
  };
  const Case cases[] = {
      {"nothing", [](Configuration&) {}, ""},
      {"port added", [](Configuration& c) { c.ports.push_back(Port("LMVPRT003")); }, "add LMVPRT003\n"},
      {"port deleted, its values not listed", [](Configuration& c) { c.ports.erase(c.ports.begin()); },
       "delete LMVPRT001\n"},
      {"number changed", [](Configuration& c) { c.ports[0].settings[5].value = Number(19200); },
       "set LMVPRT001 5 had 9600 -> 19200\n"},
      {"string set anew", [](Configuration& c) { c.ports[1].settings[4].value = Text("Gate"); },
       "set LMVPRT002 4 new -> Gate\n"},
      {"setting removed", [](Configuration& c) { c.ports[0].settings.erase(4); }, "unset LMVPRT001 4 had Reader\n"},
      {"custom value of another type", [](Configuration& c) {
         c.ports[0].customs[u"Place"].data = Custom(ValueKind::kNumber, 4, "");
       }, "set-custom LMVPRT001 Place had -> 1\n"},
      {"custom value deleted and another stored", [](Configuration& c) {
         c.ports[0].customs.erase(u"Place");
         c.ports[1].customs[u"Mark"].data = Custom(ValueKind::kBinary, 0, std::string("\x01\xff", 2));
       }, "delete-custom LMVPRT001 Place had\nset-custom LMVPRT002 Mark new -> 2\n"},
      {"a number's text is no change", [](Configuration& c) { c.ports[0].settings[5].value.text = "ignored"; }, ""},
      {"a default stored as such is no change", [](Configuration& c) { c.ports[0].settings[7].isDefault = false; }, ""},
      {"a default replaced by a stored value", [](Configuration& c) {
         c.ports[1].settings[7] = PortConfiguration::Setting{Number(7), false, false};
       }, "set LMVPRT002 7 had 8 default -> 7\n"},
      {"a stored value set back to its default", [](Configuration& c) {
         c.ports[0].settings[5] = PortConfiguration::Setting{Number(4800), true, false};
       }, "set LMVPRT001 5 had 9600 -> 4800 default\n"},
      {"a default that the capability file no longer gives", [](Configuration& c) { c.ports[0].settings.erase(7); },
       "unset LMVPRT001 7 had 8 default\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Configuration after = base;
    test.change(after);
    EXPECT_EQ(Describe(Differences(base, after)), test.expected);
  }
}

// A notice carries the watched form: the export document and the defaults it leaves out, which
// the reader gives back to every port that does not store the setting. A notice without them
// (a service of an earlier version) reads as the export document alone.
TEST(WatchNotice, CarriesTheDefaultsThatTheExportLeavesOut) {
  ExportResult sent;
  sent.configuration.ports.push_back(Port("LMVPRT001"));
  sent.configuration.ports.push_back(Port("LMVPRT002"));
  for (PortConfiguration& port : sent.configuration.ports) {
    port.settings[5] = PortConfiguration::Setting{Number(9600), true, false};
  }
  sent.configuration.ports[1].settings[5] = PortConfiguration::Setting{Number(19200), false, false};
  sent.configuration.ports[1].settings[4].value = Text("Reader");

  ExportResult read;
  uint32_t renewMs = 0;
  ASSERT_TRUE(ReadWatchNotice(WriteWatchNotice(sent, 1000), read, renewMs));
  EXPECT_EQ(renewMs, 1000u);
  EXPECT_EQ(Describe(Differences(sent.configuration, read.configuration)), "");
  ASSERT_EQ(read.configuration.ports.size(), 2u);
  EXPECT_TRUE(read.configuration.ports[0].settings.at(5).isDefault);
  EXPECT_FALSE(read.configuration.ports[1].settings.at(5).isDefault);

  const std::string earlier = "{\"renew_ms\":1000,\"export\":" + WriteExportReply(sent) + "}";
  ASSERT_TRUE(ReadWatchNotice(earlier, read, renewMs));
  EXPECT_EQ(read.configuration.ports[0].settings.count(5), 0u);
  EXPECT_EQ(read.configuration.ports[1].settings.at(5).value.number, 19200u);
}

TEST(WatchDifferences, TheExportedFormLeavesOutWhatReadsAsItsDefault) {
  Configuration read;
  read.ports.push_back(Port("LMVPRT002"));
  read.ports.push_back(Port("LMVPRT001"));
  read.ports[0].settings[5].value = Number(9600);
  read.ports[0].settings[5].isDefault = true;
  read.ports[0].settings[7].value = Number(7);
  const Configuration exported = Exported(read);
  ASSERT_EQ(exported.ports.size(), 2u);
  EXPECT_EQ(exported.ports[0].name, "LMVPRT001");
  EXPECT_EQ(exported.ports[1].settings.count(5), 0u);
  EXPECT_EQ(exported.ports[1].settings.count(7), 1u);
}

}  // namespace
}  // namespace qlx::config
