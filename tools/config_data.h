// Configuration as data: the whole configuration of a target (every port, its settings by
// catalogue name, its custom values with their types) as a JSON document, and the plan that
// makes a target match such a document.
//
// The interface, in the order a caller uses it:
//
//   CClient client(target);                  // u"" for this machine's files, or u"host:port"
//   // `inv` is the Invocation of the command (cli.h): its target words the failure messages.
//   Configuration now = ReadConfiguration(inv, client);     // every port, read through the exports
//   std::string json = ExportDocument(now);                 // the document `qlx export` prints
//
//   Configuration want = ParseConfiguration(text, "fleet.json");   // throws DocumentError
//   Capabilities caps = ReadCapabilities(inv, client);      // lists, ranges, defaults
//   Plan plan = MakePlan(now, want, caps, {prune, force});  // nothing is touched yet
//   plan.problems                                           // non-empty: the plan must not run
//   DifferenceText(plan)                                    // the printable difference
//   ApplyResult done = ApplyPlan(inv, client, plan);        // runs the steps in order
//   PlanJson(json, plan, dryRun, &done or nullptr)         // the --json shape
//
// The document:
//   {"format": "qlx-configuration", "version": 1,          (both optional when reading)
//    "ports": {"LMVPRT001": {"settings": {"BaudRate": 19200, "ModelName": "Reader"},
//                            "custom": {"Location": {"type": "string", "value": "desk"}}}}}
// Custom types are "number", "string" and "binary" (pairs of hexadecimal digits).
//
// Semantics:
// - Values are compared as the exports return them. A number setting that a port does not store
//   reads as its default; the document names only the settings whose value differs from the
//   default (or that have none), so an unchanged port exports as "settings": {}. Strings are
//   named when stored. BaudRate.RP, which the setting operations refuse, is never part of it.
// - Ports and custom values are exported sorted by name (UTF-16 code units), so that two
//   targets with the same configuration export the same bytes.
// - A port is created through QLX_AddPort, which hands out the smallest free generated name:
//   to reach a named set, the plan adds ports in numeric order and deletes the temporary ones
//   that fill the gaps once the named ones exist. Only generated names (LMVPRT001..LMVPRT999)
//   can be created; any other name that the target lacks is a problem of the plan.
// - A document may name a setting or custom value as null: it is removed. Nothing else is deleted
//   unless `prune` is set; with it, ports, stored settings and custom values that the document
//   does not name are removed (a number equal to its default is not "stored").
// - Values are checked against the target's capability file (list, then range) and against what
//   the files can read back (numbers up to 2147483647, binary values up to 4092 bytes, no string
//   key beginning with "PortConnector."); `force` skips the capability and number checks.
// - Steps run in this order: add ports, then per port remove custom values (those of another
//   type first, to be stored again), set and unset settings, store custom values, then delete the
//   temporary ports, then the pruned ports. A step that fails stops the run: the result names
//   the steps done, the one that failed and those not run; temporary ports made so far are
//   deleted again (best effort; the result says when that failed too).
// - A port whose name holds '/' is refused as a problem (the exports would read it as a path).
// - Nothing is cached: every read and step is one exported call on the client's target.
// - Errors: reading a target throws OperationError (see cli.h), a bad document DocumentError;
//   MakePlan and DifferenceText never throw; ApplyPlan reports a failed step in its result.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli.h"
#include "client.h"
#include "core/property_catalogue.h"

namespace qlx::tool {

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
  // numbers that read as their default. From a document: the settings it names; `remove` for
  // one named as null (to be removed).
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
  std::vector<PortConfiguration> ports;  // sorted by name
  const PortConfiguration* Find(const std::string& name) const;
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

// Why a number may not be stored in a setting, or "" when it may: not in the capability file's
// list (when it has one), else outside its range (when it has one), naming what is allowed; or
// above 2147483647, which the files read back as 2147483647. `capability` may be nullptr.
std::string NumberValueProblem(const PropertyEntry& entry, uint32_t value, const SettingCapability* capability);
// The capability of one setting as the client's target has it (for `qlx set`).
SettingCapability ReadSettingCapability(const Invocation& invocation, const CClient& client,
                                        const PropertyEntry& entry, bool& fileExists);

// A document that cannot be used: `where` is "FILE:LINE:COLUMN" (or the file alone).
struct DocumentError : std::runtime_error {
  DocumentError(const std::string& where, const std::string& message)
      : std::runtime_error(where + ": " + message), where(where) {}
  std::string where;
};

// The whole configuration of the client's target. Throws OperationError (through Check) when a
// read fails; a value that cannot be read back faithfully (an empty binary value) is an error too.
Configuration ReadConfiguration(const Invocation& invocation, const CClient& client);
Capabilities ReadCapabilities(const Invocation& invocation, const CClient& client);

// The document of `qlx export`, a line end after it.
std::string ExportDocument(const Configuration& configuration);
// Reads a document; `source` names it in errors ("-" reads as "standard input"). Settings are
// named by catalogue name in any letter case; enumerated settings also take the names of their
// values (see EnumeratedValue in operands.h). Throws DocumentError.
Configuration ParseConfiguration(const std::string& text, const std::string& source);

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
};

struct Plan {
  std::vector<Step> steps;
  std::vector<std::string> problems;  // each one sentence; the plan runs only without any
  bool Changes() const;               // true when some step is not temporary
};

Plan MakePlan(const Configuration& current, const Configuration& desired, const Capabilities& capabilities,
              const PlanOptions& options);

// One line a change ("+ port LMVPRT003", "~ LMVPRT001 BaudRate: 9600 -> 19200"), temporary ports
// left out; "no changes\n" for an empty plan.
std::string DifferenceText(const Plan& plan);

struct ApplyResult {
  size_t done = 0;            // steps of the plan that ran
  bool failed = false;        // steps[done] failed, and the ones after it did not run
  uint32_t code = 0;          // its result code
  std::string failure;        // its sentence
  std::vector<std::string> leftovers;  // temporary ports that could not be deleted again
  bool Changed(const Plan& plan) const;  // some step that is not temporary ran
};

// Runs the plan; never throws for a failed step (see ApplyResult).
ApplyResult ApplyPlan(const Invocation& invocation, const CClient& client, const Plan& plan);

// {"changed": ..., "dry_run": ..., "changes": [...], "difference": "..."} and, after a run,
// "failed" and "not_done". Written into an open writer as members of the current object.
class CJsonWriter;
void PlanJson(CJsonWriter& json, const Plan& plan, bool dryRun, const ApplyResult* result);

// The text of a step ("set LMVPRT001 BaudRate to 19200").
std::string StepText(const Step& step);

}  // namespace qlx::tool
