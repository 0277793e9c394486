// `qlx ui`: the configuration console in a browser. The console is a page embedded in the tool
// (ui_page.cpp) and a JSON interface that runs the tool's own commands, so that it checks, words
// and refuses exactly as the command line does and changes nothing but through the exports.
//
// Security: the server listens on 127.0.0.1 only. Every request must carry the token, 256 random
// bits printed on the console, in the query ("t") or in the header X-Qlx-Token; a request whose
// Host is not this listener's loopback address and port is refused (a page of another site,
// reached through a name that resolves to 127.0.0.1, sends its own name). Changes are POSTs of
// JSON with the token, refused when Origin or Sec-Fetch-Site name another origin; no reply
// carries a CORS header, so another origin can neither read a reply nor send JSON.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "command_support.h"
#include "config_data.h"
#include "console.h"
#include "core/text.h"
#include "file_diagnosis.h"
#include "operands.h"
#include "ui_http.h"
#include "ui_page.h"

namespace qlx::tool {

namespace {

using nlohmann::json;

// The local files are named "local" in the console and in a targets file.
constexpr const char* kLocalName = "local";

std::string MakeToken() {
  std::random_device device;
  std::string token;
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    const uint32_t word = device();
    for (int shift = 28; shift >= 0; shift -= 4) token += kHex[(word >> shift) & 0xF];
  }
  return token;
}

bool SameSecret(const std::string& given, const std::string& token) {
  // Compares every byte whatever the first difference, so that timing tells nothing.
  unsigned char difference = given.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < token.size(); ++i) {
    difference |= static_cast<unsigned char>(token[i] ^ (i < given.size() ? given[i] : 0));
  }
  return difference == 0;
}

// What one command of the tool gave: its data, its remarks, and its failure line.
struct CommandResult {
  int status = kExitOk;
  std::string out;
  std::string notes;
  std::string error;  // the line the tool prints, without "\n"; empty on success
};

std::string WithoutLineEnd(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

CommandResult Failure(const std::exception_ptr& failure, const Invocation& invocation) {
  CommandResult result;
  try {
    std::rethrow_exception(failure);
  } catch (const UsageError& error) {
    result.error = "qlx: " + error.message;
    result.status = kExitUsage;
  } catch (const DocumentError& error) {
    result.error = std::string("qlx: ") + error.what();
    result.status = kExitUsage;
  } catch (OperationError& error) {
    Explain(invocation, error);
    result.error = WithoutLineEnd(FailureLine(error));
    result.status = error.status >= 0 ? error.status : ExitStatusFor(error.code);
  } catch (const std::bad_alloc&) {
    result.error = "qlx: out of memory";
    result.status = kExitFailure;
  } catch (const std::exception& error) {
    result.error = std::string("qlx: ") + error.what();
    result.status = kExitFailure;
  }
  return result;
}

Invocation MakeInvocation(const std::string& command, std::vector<std::string> operands, const std::string& target) {
  Invocation invocation;
  invocation.command = command;
  invocation.operands = std::move(operands);
  invocation.target = target;
  invocation.json = true;
  return invocation;
}

// Runs a command of the tool as `qlx --json COMMAND OPERANDS` would.
CommandResult RunCommand(const Invocation& invocation) {
  try {
    const CommandSpec* command = FindCommand(invocation.command);
    if (command == nullptr) throw UsageError{"unknown command '" + invocation.command + "'", "", ""};
    if (invocation.operands.size() < command->minOperands || invocation.operands.size() > command->maxOperands) {
      throw UsageError{"wrong number of operands for '" + invocation.command + "'", "", ""};
    }
    if (invocation.target.empty() && NeedsIntactFiles(invocation.command)) {
      RequireIntactFiles(NeedsIntactCapabilities(invocation.command));
    }
    Output output;
    command->run(invocation, output);
    CommandResult result;
    result.status = output.status;
    result.out = output.out;
    result.notes = WithoutLineEnd(output.notes);
    // A command that reports its own refusal (a value the capability file rules out) says why in
    // its remarks.
    if (output.status != kExitOk && output.status != kExitChanged) result.error = result.notes;
    return result;
  } catch (...) {
    return Failure(std::current_exception(), invocation);
  }
}

json ResultJson(const CommandResult& result) {
  json reply{{"ok", result.error.empty()}, {"status", result.status}};
  if (!result.error.empty()) reply["error"] = result.error;
  if (!result.notes.empty() && result.error.empty()) reply["notes"] = result.notes;
  if (!result.out.empty()) {
    json data = json::parse(result.out, nullptr, false);
    if (!data.is_discarded()) reply["data"] = data;
  }
  return reply;
}

struct Console {
  std::string token;
  uint16_t port = 0;
  std::vector<std::string> targets;  // as the console names them; "local" for the files
  std::mutex mutex;                  // one operation on the targets at a time

  bool HostAllowed(const std::string& host) const {
    const std::string suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
  }
  bool OriginAllowed(const std::string& origin) const {
    const std::string suffix = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
  }
};

HttpResponse JsonResponse(const json& body, int status = 200) {
  HttpResponse response;
  response.status = status;
  response.body = body.dump();
  return response;
}

HttpResponse TextResponse(int status, const std::string& text) {
  HttpResponse response;
  response.status = status;
  response.contentType = "text/plain; charset=utf-8";
  response.body = text + "\n";
  return response;
}

// The target of a request, as the tool takes it ("" for the local files); false when the
// console does not serve it.
bool TargetOf(const Console& console, const std::string& name, std::string& target) {
  const std::string wanted = name.empty() ? console.targets.front() : name;
  for (const auto& known : console.targets) {
    if (known == wanted) {
      target = known == kLocalName ? "" : known;
      return true;
    }
  }
  return false;
}

std::string Text(const json& body, const char* name) {
  const auto found = body.find(name);
  if (found == body.end() || found->is_null()) return "";
  if (found->is_string()) return found->get<std::string>();
  if (found->is_number_unsigned() || found->is_number_integer()) return found->dump();
  throw UsageError{std::string("'") + name + "' must be a text", "", ""};
}

json PortPage(const std::string& target, const std::string& port) {
  CommandResult shown = RunCommand(MakeInvocation("show", {port}, target));
  if (!shown.error.empty()) return ResultJson(shown);
  json reply = ResultJson(shown);
  json& settings = reply["data"]["settings"];
  try {
    const Invocation invocation = MakeInvocation("caps", {}, target);
    const CClient client = ClientFor(invocation);
    const Capabilities capabilities = ReadCapabilities(invocation, client);
    reply["data"]["capability_file"] = capabilities.fileExists;
    for (auto& setting : settings) {
      const uint32_t id = setting["id"].get<uint32_t>();
      const PropertyEntry* entry = FindSetting(std::to_string(id));
      const auto found = capabilities.settings.find(id);
      if (found != capabilities.settings.end()) {
        const SettingCapability& capability = found->second;
        if (capability.hasList) {
          json list = json::array();
          for (uint32_t value : capability.list) {
            const char* name = entry != nullptr ? ValueName(*entry, value) : nullptr;
            list.push_back({{"value", value}, {"name", name != nullptr ? name : ""}});
          }
          setting["list"] = list;
        }
        if (capability.hasRange) {
          setting["min"] = capability.minValue;
          setting["max"] = capability.maxValue;
        }
        if (capability.hasDefault) setting["default"] = capability.defaultValue;
      }
    }
  } catch (...) {
    return ResultJson(Failure(std::current_exception(), MakeInvocation("caps", {}, target)));
  }
  CommandResult custom = RunCommand(MakeInvocation("custom list", {port}, target));
  if (!custom.error.empty()) return ResultJson(custom);
  reply["data"]["custom"] = json::parse(custom.out)["values"];
  return reply;
}

// The difference between a target and a document, and with `apply` the run that removes it.
json PlanReply(const std::string& target, const json& body, bool apply) {
  Invocation invocation = MakeInvocation(apply ? "apply" : "diff", {"uploaded file"}, target);
  invocation.prune = body.value("prune", false);
  try {
    if (target.empty()) RequireIntactFiles(true);
    const std::string document = Text(body, "document");
    const CClient client = ClientFor(invocation);
    const Configuration desired = ParseConfiguration(document, "uploaded file");
    // The run goes ahead only on the difference that was shown: had the target changed since,
    // the person would approve one thing and get another.
    bool stale = false;
    const Applied applied = PlanAndApply(invocation, client, desired, apply, [&](const Plan& plan) {
      stale = Text(body, "expect") != DifferenceText(plan);
      return !stale;
    });
    const Plan& plan = applied.plan;
    json reply{{"ok", plan.problems.empty()}, {"changed", false}, {"difference", DifferenceText(plan)}};
    const std::vector<std::string> problems = ProblemTexts(plan);
    reply["problems"] = problems;
    if (!problems.empty()) {
      std::string lines;
      for (const auto& problem : problems) lines += (lines.empty() ? "" : "\n") + ("qlx: " + problem);
      reply["error"] = lines + "\nqlx: nothing was changed";
      reply["status"] = kExitNotAllowed;
      return reply;
    }
    reply["status"] = plan.Changes() ? kExitChanged : kExitOk;
    if (!apply) return reply;
    if (stale) {
      reply["ok"] = false;
      reply["status"] = kExitFailure;
      reply["error"] = "qlx: the target has changed since the difference was shown; nothing was changed, review the new difference";
      return reply;
    }
    const ApplyResult& result = applied.result;
    reply["changed"] = result.Changed(plan);
    if (!result.failed) {
      reply["status"] = result.Changed(plan) ? kExitChanged : kExitOk;
      return reply;
    }
    OperationError error{result.code, result.failure};
    error.write = true;
    Explain(invocation, error);
    std::string done;
    for (size_t i = 0; i < result.done; ++i) {
      if (!plan.steps[i].temporary) done += "done: " + StepText(plan.steps[i]) + "\n";
    }
    reply["ok"] = false;
    reply["status"] = error.status >= 0 ? error.status : ExitStatusFor(error.code);
    std::string leftovers;
    for (const auto& name : result.leftovers) {
      leftovers += "\nqlx: the temporary port " + name + " could not be deleted again; delete it on the page of ports";
    }
    reply["error"] = done +
                     WithoutLineEnd(FailureLine(OperationError{
                         error.code, (result.failedStep < plan.steps.size() ? StepText(plan.steps[result.failedStep])
                                                                             : std::string("saving the property file")) +
                                         " failed: " + error.sentence})) +
                     (result.nothingChanged ? "\nqlx: nothing was changed; apply again once the cause is fixed"
                                            : "\nqlx: the further changes were not made; apply again once the cause is fixed") +
                     leftovers;
    return reply;
  } catch (...) {
    return ResultJson(Failure(std::current_exception(), invocation));
  }
}

json TargetRows(const Console& console) {
  json rows = json::array();
  for (const auto& name : console.targets) {
    const std::string target = name == kLocalName ? "" : name;
    CommandResult listed = RunCommand(MakeInvocation("ports", {}, target));
    json row{{"target", name}, {"reachable", listed.error.empty()}};
    if (listed.error.empty()) {
      const json data = json::parse(listed.out, nullptr, false);
      row["ports"] = data.is_object() && data.contains("ports") ? data["ports"].size() : 0;
    } else {
      row["error"] = listed.error;
    }
    rows.push_back(row);
  }
  return rows;
}

HttpResponse Handle(Console& console, const HttpRequest& request) {
  // Where the request may come from, before anything else is looked at.
  if (!console.HostAllowed(request.Header("host"))) return TextResponse(403, "forbidden: unexpected Host");
  const auto tokenInQuery = request.query.find("t");
  const std::string given = tokenInQuery != request.query.end() ? tokenInQuery->second : request.Header("x-qlx-token");
  if (!SameSecret(given, console.token)) return TextResponse(403, "forbidden: the address lacks the console's token");

  if (request.method == "POST") {
    const std::string origin = request.Header("origin");
    const std::string site = request.Header("sec-fetch-site");
    if ((!origin.empty() && !console.OriginAllowed(origin)) || (!site.empty() && site != "same-origin")) {
      return TextResponse(403, "forbidden: cross-origin request");
    }
    if (request.Header("content-type").rfind("application/json", 0) != 0) {
      return TextResponse(415, "unsupported: send application/json");
    }
  }

  const std::string& path = request.path;
  if (request.method != "POST") {
    if (path == "/") {
      HttpResponse response;
      response.contentType = "text/html; charset=utf-8";
      response.body = PageHtml(console.token);
      return response;
    }
    if (path == "/app.js") {
      HttpResponse response;
      response.contentType = "text/javascript; charset=utf-8";
      response.body = PageScript();
      return response;
    }
    if (path == "/app.css") {
      HttpResponse response;
      response.contentType = "text/css; charset=utf-8";
      response.body = PageStyle();
      return response;
    }
  }
  if (path.rfind("/api/", 0) != 0) return TextResponse(404, "not found");

  // Reads are GETs; every change is a POST.
  static const char* const kReads[] = {"/api/info", "/api/targets", "/api/ports", "/api/port", "/api/export"};
  bool isRead = false;
  for (const char* read : kReads) isRead = isRead || path == read;
  if (isRead != (request.method != "POST")) return TextResponse(405, "method not allowed");

  json body = json::object();
  if (request.method == "POST") {
    body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return JsonResponse({{"ok", false}, {"error", "qlx: the request is not a JSON object"}}, 400);
  } else {
    for (const auto& [name, value] : request.query) {
      if (name != "t") body[name] = value;
    }
  }

  std::lock_guard<std::mutex> lock(console.mutex);
  try {
    if (path == "/api/info") {
      return JsonResponse({{"ok", true}, {"targets", console.targets}});
    }
    if (path == "/api/targets") return JsonResponse({{"ok", true}, {"rows", TargetRows(console)}});
    std::string target;
    if (!TargetOf(console, Text(body, "target"), target)) {
      return JsonResponse({{"ok", false}, {"error", "qlx: the console does not serve target '" + Text(body, "target") + "'"}});
    }
    const std::string port = Text(body, "port");
    if (path == "/api/ports") return JsonResponse(ResultJson(RunCommand(MakeInvocation("ports", {}, target))));
    if (path == "/api/port") return JsonResponse(PortPage(target, port));
    if (path == "/api/export") return JsonResponse(ResultJson(RunCommand(MakeInvocation("export", {}, target))));
    if (path == "/api/add") return JsonResponse(ResultJson(RunCommand(MakeInvocation("add", {}, target))));
    if (path == "/api/delete") return JsonResponse(ResultJson(RunCommand(MakeInvocation("del", {port}, target))));
    if (path == "/api/set") {
      return JsonResponse(ResultJson(
          RunCommand(MakeInvocation("set", {port, Text(body, "setting"), Text(body, "value")}, target))));
    }
    if (path == "/api/unset") {
      return JsonResponse(ResultJson(RunCommand(MakeInvocation("unset", {port, Text(body, "setting")}, target))));
    }
    if (path == "/api/custom/set" || path == "/api/custom/delete") {
      const bool set = path == "/api/custom/set";
      Invocation invocation = set ? MakeInvocation("custom set", {port, Text(body, "key"), Text(body, "value")}, target)
                                  : MakeInvocation("custom del", {port, Text(body, "key")}, target);
      if (set) {
        const std::string type = Text(body, "type");
        invocation.kindGiven = true;
        if (type == "number") {
          invocation.kind = ValueKind::kNumber;
        } else if (type == "binary") {
          invocation.kind = ValueKind::kBinary;
        } else if (type == "string") {
          invocation.kind = ValueKind::kString;
        } else {
          return JsonResponse({{"ok", false}, {"error", "qlx: a custom value is a string, a number or binary"}});
        }
      }
      return JsonResponse(ResultJson(RunCommand(invocation)));
    }
    if (path == "/api/diff") return JsonResponse(PlanReply(target, body, false));
    if (path == "/api/apply") return JsonResponse(PlanReply(target, body, true));
  } catch (const UsageError& error) {
    return JsonResponse({{"ok", false}, {"error", "qlx: " + error.message}});
  }
  return TextResponse(404, "not found");
}

std::vector<std::string> ReadTargets(const Invocation& invocation) {
  std::vector<std::string> targets{invocation.target.empty() ? std::string(kLocalName) : invocation.target};
  if (invocation.targetsFile.empty()) return targets;
  std::string text;
  std::string why;
  if (!ReadFileBytes(invocation.targetsFile, text, why)) {
    throw UsageError{"cannot read '" + invocation.targetsFile + "': " + why, invocation.command, ""};
  }
  std::istringstream lines(text);
  std::string line;
  size_t number = 0;
  bool targetGiven = !invocation.target.empty();
  std::vector<std::string> listed;
  while (std::getline(lines, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t begin = line.find_first_not_of(" \t");
    if (begin == std::string::npos || line[begin] == '#') continue;
    const size_t end = line.find_last_not_of(" \t");
    const std::string entry = line.substr(begin, end - begin + 1);
    std::string error;
    if (entry != kLocalName && !CheckTarget(entry, error)) {
      throw UsageError{invocation.targetsFile + ":" + std::to_string(number) + ": bad target '" + entry + "': " + error,
                       invocation.command, ""};
    }
    if (std::find(listed.begin(), listed.end(), entry) == listed.end()) listed.push_back(entry);
  }
  if (listed.empty()) throw UsageError{invocation.targetsFile + " names no target", invocation.command, ""};
  // Without --target, the first target of the file opens first.
  if (!targetGiven) targets.clear();
  for (const auto& entry : listed) {
    if (std::find(targets.begin(), targets.end(), entry) == targets.end()) targets.push_back(entry);
  }
  return targets;
}

// Opens the address in a browser when one is found on PATH; never fails.
void OpenBrowser(const std::string& url) {
#ifdef _WIN32
  // The address holds only [0-9a-z:/.?=]: nothing that cmd would read as an operator.
  std::system(("start \"\" \"" + url + "\"").c_str());
#else
  const char* path = std::getenv("PATH");
  if (path == nullptr) return;
  std::stringstream folders(path);
  std::string folder;
  std::vector<std::string> found;
  while (std::getline(folders, folder, ':')) {
    for (const char* program : {"xdg-open", "chromium", "chromium-browser", "google-chrome", "firefox"}) {
      std::error_code error;
      const std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : folder) / program;
      if (std::filesystem::is_regular_file(candidate, error)) found.push_back(candidate.string());
    }
    if (!found.empty()) break;
  }
  if (found.empty()) {
    Write(Stream::kErr, "qlx: no browser found on PATH; open the address above yourself\n");
    return;
  }
  const std::string command = "'" + found.front() + "' '" + url + "' >/dev/null 2>&1 &";
  if (found.front().find('\'') == std::string::npos) std::system(command.c_str());
#endif
}

}  // namespace

void RunUi(const Invocation& invocation, Output&) {
  uint32_t port = 0;
  if (!invocation.port.empty() && (!ParseUnsigned32(invocation.port, port) || port > 65535)) {
    throw UsageError{"--port takes a number from 0 to 65535, not '" + invocation.port + "'", invocation.command, ""};
  }
  static Console console;
  console.targets = ReadTargets(invocation);
  console.token = MakeToken();
  const std::string failure = ServeHttp(
      static_cast<uint16_t>(port), [](const HttpRequest& request) { return Handle(console, request); },
      [&invocation](uint16_t bound) {
        console.port = bound;
        const std::string url = "http://127.0.0.1:" + std::to_string(bound) + "/?t=" + console.token;
        Write(Stream::kOut, "qlx: the console is at " + url + "\nqlx: anyone with this address can change the configuration; Ctrl-C ends it\n");
        FlushOutput();
        if (!invocation.noBrowser) OpenBrowser(url);
      });
  throw OperationError{QLX_OK, failure, kExitFailure};
}

}  // namespace qlx::tool
