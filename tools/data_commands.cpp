// Configuration as data (export, apply, diff) and the commands that look at the data folder
// itself (check, where).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <tuple>
#include <vector>

#include "command_support.h"
#include "config_data.h"
#include "config/history.h"
#include "core/text.h"
#include "file_diagnosis.h"
#include "json_writer.h"
#include "network/protocol.h"
#include "operands.h"

namespace qlx::tool {

namespace {

// The largest document the tool reads: what one whole-document request may carry.
void RequireDocumentSize(const Invocation& invocation, const std::string& file, size_t size) {
  if (size <= kMaxDocumentBytes) return;
  throw UsageError{(file == "-" ? std::string("standard input") : "'" + file + "'") + " holds " +
                       std::to_string(size) + " bytes; a configuration document holds at most " +
                       std::to_string(kMaxDocumentBytes) + " bytes",
                   invocation.command, ""};
}

std::string ReadDocumentText(const Invocation& invocation, const std::string& file) {
  if (file == "-") {
    std::string text;
    char buffer[65536];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) text.append(buffer, got);
    if (std::ferror(stdin)) throw UsageError{"standard input could not be read", invocation.command, ""};
    return text;
  }
  // A document larger than any request may carry is refused before it is read.
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(std::filesystem::u8path(file), ec);
  if (!ec) RequireDocumentSize(invocation, file, static_cast<size_t>(std::min<uintmax_t>(size, SIZE_MAX)));
  std::string text;
  std::string why;
  if (!ReadFileBytes(file, text, why)) throw UsageError{"cannot read '" + file + "': " + why, invocation.command, ""};
  return text;
}

// The plan, and for apply without --dry-run its run: the shared part of apply and diff.
Applied PlanFor(const Invocation& invocation, const CClient& client, const std::string& file, bool apply) {
  const std::string text = ReadDocumentText(invocation, file);
  RequireDocumentSize(invocation, file, text.size());
  const Configuration desired = ParseConfiguration(text, file);
  return PlanAndApply(invocation, client, desired, apply);
}

// A plan with problems runs no step: every problem is named, with exit status 7.
bool RefuseProblems(const Invocation& invocation, const Plan& plan, Output& output) {
  if (plan.problems.empty()) return false;
  const std::vector<std::string> problems = ProblemTexts(plan);
  for (const auto& problem : problems) output.notes += "qlx: " + problem + "\n";
  output.notes += "qlx: nothing was changed" + std::string(invocation.force ? "" : " (--force stores values that the capability file does not allow)") + "\n";
  if (invocation.json) {
    CJsonWriter json;
    json.BeginObject();
    json.Key("changed");
    json.Bool(false);
    json.Key("problems");
    json.BeginArray();
    for (const auto& problem : problems) json.String(problem);
    json.EndArray();
    json.EndObject();
    output.out = json.Text();
  }
  output.status = kExitNotAllowed;
  return true;
}

// Serves both diff and `apply` with dryRun set, so the two give the same output and status for the
// same plan. The null result tells PlanJson that no step has run.
void ShowPlan(const Invocation& invocation, const Plan& plan, Output& output) {
  if (invocation.json) {
    CJsonWriter json;
    json.BeginObject();
    PlanJson(json, plan, true, nullptr);
    json.EndObject();
    output.out = json.Text();
  } else {
    output.out = DifferenceText(plan);
  }
  // kExitChanged here means that changes are pending, not that any were made.
  output.status = plan.Changes() ? kExitChanged : kExitOk;
}

std::string StateWord(const FileCheck& check) {
  switch (check.state) {
    case FileCheck::kMissing: return "missing";
    case FileCheck::kIntact: return "ok";
    case FileCheck::kEmpty: return "empty";
    case FileCheck::kDamaged: return "damaged";
    case FileCheck::kUnreadable: return "unreadable";
  }
  return "";
}

}  // namespace

void RunExport(const Invocation& invocation, Output& output) {
  const CClient client = ClientFor(invocation);
  output.out = ExportDocument(ExportConfiguration(invocation, client));
}

// What apply and rollback print and exit with, once the plan has been made (and run).
void ReportApplied(const Invocation& invocation, const Applied& applied, Output& output) {
  const Plan& plan = applied.plan;
  if (RefuseProblems(invocation, plan, output)) return;
  if (invocation.dryRun) {
    ShowPlan(invocation, plan, output);
    return;
  }
  const ApplyResult& result = applied.result;
  if (invocation.json) {
    CJsonWriter json;
    json.BeginObject();
    PlanJson(json, plan, false, &result);
    json.EndObject();
    output.out = json.Text();
  } else {
    if (!result.failed) {
      output.out = DifferenceText(plan);
    } else {
      for (size_t i = 0; i < result.done; ++i) {
        if (!plan.steps[i].temporary) output.out += "done: " + StepText(plan.steps[i]) + "\n";
      }
    }
  }
  if (!result.failed) {
    // Success is 0 whether or not anything changed; 8 for a change only to those who ask.
    output.status = invocation.detailedExitCode && result.Changed(plan) ? kExitChanged : kExitOk;
    return;
  }
  OperationError error{result.code, result.failure};
  error.write = true;
  Explain(invocation, error);
  const bool atStep = result.failedStep < plan.steps.size();
  output.notes += "qlx: " + (atStep ? StepText(plan.steps[result.failedStep]) : std::string("saving the property file")) +
                  " failed: " + error.sentence + "\n";
  if (result.nothingChanged) {
    output.notes += "qlx: nothing was changed; run " + invocation.command + " again once the cause is fixed\n";
  } else {
    size_t notDone = 0;
    for (size_t i = result.failedStep + 1; i < plan.steps.size(); ++i) notDone += plan.steps[i].temporary ? 0 : 1;
    output.notes += "qlx: " + std::to_string(notDone) + " further change(s) not made; run " + invocation.command +
                    " again once the cause is fixed\n";
  }
  for (const auto& name : result.leftovers) {
    output.notes += "qlx: the temporary port " + name + " could not be deleted again; 'qlx del " + name + "' removes it\n";
  }
  output.status = error.status >= 0 ? error.status : ExitStatusFor(error.code);
}

void RunApply(const Invocation& invocation, Output& output) {
  const CClient client = ClientFor(invocation);
  ReportApplied(invocation, PlanFor(invocation, client, invocation.operands[0], !invocation.dryRun), output);
}

nlohmann::ordered_json HistoryValue(const std::vector<config::HistoryEntry>& entries) {
  nlohmann::ordered_json changes = nlohmann::ordered_json::array();
  for (size_t i = entries.size(); i-- > 0;) {
    const config::HistoryEntry& entry = entries[i];
    changes.push_back({{"number", entries.size() - i},
                       {"time", entry.time},
                       {"account", entry.account},
                       {"changes", entry.changes},
                       {"ports", entry.ports}});
  }
  return {{"changes", changes}};
}

std::string HistoryTable(const std::vector<config::HistoryEntry>& entries) {
  if (entries.empty()) return "no changes kept\n";
  std::vector<std::vector<std::string>> rows = {{"N", "time", "account", "changes", "ports"}};
  for (size_t i = entries.size(); i-- > 0;) {
    const config::HistoryEntry& entry = entries[i];
    std::string ports;
    for (const auto& port : entry.ports) ports += (ports.empty() ? "" : " ") + port;
    rows.push_back({std::to_string(entries.size() - i), entry.time, Escaped(entry.account),
                    std::to_string(entry.changes), Escaped(ports)});
  }
  return Table(rows);
}

void RunHistory(const Invocation& invocation, Output& output) {
  const std::vector<config::HistoryEntry> entries = ReadHistory(invocation, ClientFor(invocation));
  if (invocation.json) {
    output.out = JsonText(HistoryValue(entries));
  } else {
    output.out = HistoryTable(entries);
  }
}

size_t RollbackNumber(const Invocation& invocation) {
  if (invocation.operands.empty()) return 1;
  const size_t back = NumberOperand(invocation.operands[0], "N", invocation);
  if (back == 0) throw UsageError{"N counts from 1 (the last change)", invocation.command, ""};
  return back;
}

void RunRollback(const Invocation& invocation, Output& output) {
  const size_t back = RollbackNumber(invocation);
  const CClient client = ClientFor(invocation);
  ReportApplied(invocation, Rollback(invocation, client, back, !invocation.dryRun), output);
}

void RunDiff(const Invocation& invocation, Output& output) {
  const CClient client = ClientFor(invocation);
  const Applied applied = PlanFor(invocation, client, invocation.operands[0], false);
  if (RefuseProblems(invocation, applied.plan, output)) return;
  ShowPlan(invocation, applied.plan, output);
}

// Looks only at local files, so a target is refused rather than ignored: the answer would describe
// the wrong machine.
void RunCheck(const Invocation& invocation, Output& output) {
  if (!invocation.target.empty()) {
    throw UsageError{"'check' looks at this machine's files; run it on the machine of the service", "check", ""};
  }
  const DataFiles files = LocateDataFiles();
  if (!files.found) throw OperationError{QLX_ERR_PATH_NOT_FOUND, "the machine-wide data folder could not be found"};
  const FileCheck properties = CheckDataFile(files.properties);
  const FileCheck capabilities = CheckDataFile(files.capabilities);
  CJsonWriter json;
  json.BeginObject();
  std::vector<std::vector<std::string>> rows;
  // The first element spells out its tuple type because nested braces alone give the loop nothing
  // to deduce. The tuples hold references, which is fine as `files` and both checks outlive the
  // loop.
  for (const auto& [name, path, check] :
       {std::tuple<const char*, const std::string&, const FileCheck&>{"properties", files.properties, properties},
        {"capabilities", files.capabilities, capabilities}}) {
    std::string state = StateWord(check);
    // A detail X reads as "damaged X" after that state, but as "unreadable (X)" after another one.
    // These additions go to the table only; the JSON keeps the bare state word and the detail
    // apart.
    if (!check.detail.empty()) state += check.state == FileCheck::kDamaged ? " " + check.detail : " (" + check.detail + ")";
    if (check.state == FileCheck::kMissing && std::string(name) == "capabilities") {
      state += " (install it with 'qlxd install', or copy the default capability file there)";
    }
    rows.push_back({path, state});
    json.Key(name);
    json.BeginObject();
    json.Key("path");
    json.String(path);
    json.Key("state");
    json.String(StateWord(check));
    json.Key("detail");
    check.detail.empty() ? json.Null() : json.String(check.detail);
    json.EndObject();
  }
  json.EndObject();
  output.out = invocation.json ? json.Text() : Table(rows);
  // The worse finding decides for both files: one unreadable and one damaged give kExitDamaged. A
  // missing or empty file alone still gives kExitOk.
  const bool damaged = properties.state == FileCheck::kDamaged || capabilities.state == FileCheck::kDamaged;
  const bool unreadable = properties.state == FileCheck::kUnreadable || capabilities.state == FileCheck::kUnreadable;
  output.status = damaged ? kExitDamaged : unreadable ? kExitDenied : kExitOk;
}

void RunWhere(const Invocation& invocation, Output& output) {
  // Unlike `check`, a target is no error here; the answer says that the folder is not known from
  // this side, as null in JSON.
  if (!invocation.target.empty()) {
    output.out = invocation.json ? "{\n  \"target\": " + JsonQuote(invocation.target) + ",\n  \"folder\": null\n}\n"
                                 : "target " + invocation.target +
                                       ": the service uses the files of its own machine ('qlx where' there shows them)\n";
    return;
  }
  const DataFiles files = LocateDataFiles();
  if (!files.found) throw OperationError{QLX_ERR_PATH_NOT_FOUND, "the machine-wide data folder could not be found"};
  std::error_code ec;
  // With an error code passed, exists() does not throw for a path that cannot be examined but
  // returns false, so such a path shows as missing. u8path is needed because the paths are UTF-8,
  // which Windows would otherwise read in its own code page.
  auto exists = [&](const std::string& path) { return std::filesystem::exists(std::filesystem::u8path(path), ec); };
  if (invocation.json) {
    CJsonWriter json;
    json.BeginObject();
    json.Key("folder");
    json.String(files.folder);
    json.Key("folder_exists");
    json.Bool(exists(files.folder));
    json.Key("properties");
    json.String(files.properties);
    json.Key("properties_exists");
    json.Bool(exists(files.properties));
    json.Key("capabilities");
    json.String(files.capabilities);
    json.Key("capabilities_exists");
    json.Bool(exists(files.capabilities));
    json.EndObject();
    output.out = json.Text();
    return;
  }
  auto word = [&](const std::string& path) { return exists(path) ? std::string("exists") : std::string("missing"); };
  output.out = Table({{"data folder", files.folder, word(files.folder)},
                      {"property file", files.properties, word(files.properties)},
                      {"capability file", files.capabilities,
                       exists(files.capabilities) ? "exists" : "missing (install it with 'qlxd install')"}});
}

}  // namespace qlx::tool
