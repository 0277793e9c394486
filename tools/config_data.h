// Configuration as data for the tool: the document `qlx export` prints, the reading of documents
// with the command line's names, and export, diff and apply on a target. The model, the planner
// and the transaction are the library's (src/config/); this file words them.
//
// The interface, in the order a caller uses it:
//
//   CClient client(target);                  // u"" for this machine's files, or u"host:port"
//   // `inv` is the Invocation of the command (cli.h): its target words the failure messages.
//   Configuration now = ExportConfiguration(inv, client);   // every port
//   std::string json = ExportDocument(now);                 // the document `qlx export` prints
//
//   Configuration want = ParseConfiguration(text, "fleet.json");   // throws DocumentError
//   Applied done = PlanAndApply(inv, client, want, apply);  // the plan, and with `apply` its run
//   ProblemTexts(done.plan)                                 // non-empty: nothing ran
//   DifferenceText(done.plan)                               // the printable difference
//   PlanJson(json, done.plan, dryRun, &done.result or nullptr)   // the --json shape
//
// Paths: this machine's files are read, planned and changed as one transaction (one lock, one
// save; a failure changes nothing). A target's service that knows the whole-document requests
// does the same in one request; one that does not (a service that speaks only the twenty
// commands) is read and changed call by call through the exports, where a step that fails stops
// the run, the steps before it stay made, and temporary ports made so far are deleted again.
// Errors: reading a target throws OperationError (see cli.h), a bad document DocumentError.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "client.h"
#include "config/configuration.h"
#include "config/document.h"
#include "config/history.h"
#include "core/property_catalogue.h"

namespace qlx::tool {

using config::Capabilities;
using config::Configuration;
using config::CustomValueData;
using config::DocumentError;
using config::Plan;
using config::PlanOptions;
using config::PortConfiguration;
using config::Problem;
using config::SettingCapability;
using config::SettingValue;
using config::Step;

// Why a number may not be stored in a setting, or "" when it may: not in the capability file's
// list (when it has one), else outside its range (when it has one), naming what is allowed; or
// above 2147483647, which the files read back as 2147483647. `capability` may be nullptr.
std::string NumberValueProblem(const PropertyEntry& entry, uint32_t value, const SettingCapability* capability);
// The capability of one setting as the client's target has it (for `qlx set`).
SettingCapability ReadSettingCapability(const Invocation& invocation, const CClient& client,
                                        const PropertyEntry& entry, bool& fileExists);

// Through the exports, call by call. Throw OperationError (through Check) when a read fails; a
// value that cannot be read back faithfully (an empty binary value) is an error too.
Configuration ReadConfiguration(const Invocation& invocation, const CClient& client);
Capabilities ReadCapabilities(const Invocation& invocation, const CClient& client);

// The whole configuration of the client's target by the first path that serves (see above).
Configuration ExportConfiguration(const Invocation& invocation, const CClient& client);

// The document of `qlx export`, a line end after it.
std::string ExportDocument(const Configuration& configuration);
// Reads a document; `source` names it in errors ("-" reads as "standard input"). Settings are
// named by catalogue name in any letter case; enumerated settings also take the names of their
// values (see EnumeratedValue in operands.h). Throws DocumentError.
Configuration ParseConfiguration(const std::string& text, const std::string& source);

// One sentence per problem of a plan, in the plan's order.
std::vector<std::string> ProblemTexts(const Plan& plan);

// One line a change ("+ port LMVPRT003", "~ LMVPRT001 BaudRate: 9600 -> 19200"), temporary ports
// left out; "no changes\n" for an empty plan.
std::string DifferenceText(const Plan& plan);

struct ApplyResult {
  size_t done = 0;            // steps of the plan that were made
  bool failed = false;        // steps[failedStep] (or, past the steps, the save) failed
  size_t failedStep = 0;
  bool nothingChanged = false;  // on failure: the run was one transaction and left the target as it was
  uint32_t code = 0;          // the failure's result code
  std::string failure;        // its sentence
  std::vector<std::string> leftovers;  // temporary ports that could not be deleted again
  bool Changed(const Plan& plan) const;  // some step that is not temporary was made
};

struct Applied {
  Plan plan;
  bool ran = false;     // the plan had no problem, was approved and was run
  ApplyResult result;   // when it ran
};

// The plan from the target's configuration to `desired`, and with `apply` (and a plan without
// problems that `approve`, when given, accepts) its run. Throws OperationError when the target
// cannot be read; never for a failed step (see ApplyResult).
Applied PlanAndApply(const Invocation& invocation, const CClient& client, const Configuration& desired, bool apply,
                     const std::function<bool(const Plan&)>& approve = nullptr);

// The changes kept by the target (oldest first), and the rollback to the configuration the
// `back`-th newest one replaced. Through a service that does not know them: OperationError.
std::vector<config::HistoryEntry> ReadHistory(const Invocation& invocation, const CClient& client);
Applied Rollback(const Invocation& invocation, const CClient& client, size_t back, bool apply);

// {"changed": ..., "dry_run": ..., "changes": [...], "difference": "..."} and, after a run that
// failed, "failed", "not_done" and "temporary_ports_left". After a run "changes" holds the
// changes made; otherwise those to be made. Written into an open writer as members of the
// current object.
class CJsonWriter;
void PlanJson(CJsonWriter& json, const Plan& plan, bool dryRun, const ApplyResult* result);

// One step as the members of "changes" show it: {"action": ..., "port": ..., ...}.
nlohmann::ordered_json StepValue(const Step& step);
void StepJson(CJsonWriter& json, const Step& step);

// The text of a step ("set LMVPRT001 BaudRate to 19200").
std::string StepText(const Step& step);

}  // namespace qlx::tool
