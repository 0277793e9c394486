// `qlx ui`: the configuration console in a browser. The console is a page embedded in the tool
// (ui_page.cpp) and a JSON interface over the tool's own data functions (command_support.h,
// config_data.h): it reads, checks and refuses through the same code as the command line, in the
// same words, builds its replies from the values read, and changes nothing but through the
// exports.
//
// Security: the server listens on 127.0.0.1 only, and a request whose Host is not this
// listener's loopback address and port is refused (a page of another site, reached through a
// name that resolves to 127.0.0.1, sends its own name). The browser is let in once: the start
// address carries a single-use code (256 random bits), handed to the browser in a page that only
// this account can read (ui_browser.h) or printed with --no-browser. The code buys the session
// token (256 random bits), which the page keeps in its origin's storage and sends in the header
// X-Qlx-Token with every call. Not a cookie: a browser sends a cookie of 127.0.0.1 to every port
// of that address, that is to any other account's server on it; an origin's storage and a header
// stay with this console's origin. Neither secret ever appears in a process's arguments or
// environment, and both die with the console. The page, its script and its style hold no data
// and no secret. Changes are POSTs of JSON, refused when Origin or Sec-Fetch-Site name another
// origin; no reply carries a CORS header, so another origin can neither read a reply nor send
// the header. The console reads no file of the machine on a request's behalf: binary values
// arrive as hexadecimal text.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <random>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "command_support.h"
#include "config/watch.h"
#include "config_data.h"
#include "console.h"
#include "core/text.h"
#include "file_diagnosis.h"
#include "operands.h"
#include "ui.h"
#include "ui_browser.h"
#include "ui_http.h"
#include "ui_page.h"

namespace qlx::tool {

namespace {

using nlohmann::json;

// The local files are named "local" in the console and in a targets file.
constexpr const char* kLocalName = "local";

// Eight words of 32 bits give 64 hexadecimal digits. The shifts run from 28 down to 0 and keep
// leading zeros (0x1f becomes "0000001f"), so the length is always the same. The digits need no
// escaping in a query.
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
    // The loop covers the token's length only, and a shorter text is filled up with zeros. The
    // flag set for a different size is therefore needed: without it, the right token with
    // something appended would pass.
    difference |= static_cast<unsigned char>(token[i] ^ (i < given.size() ? given[i] : 0));
  }
  return difference == 0;
}

// What one operation gave: its data, its remarks, and its failure line.
struct CommandResult {
  int status = kExitOk;
  json data;  // null: none
  std::string notes;
  std::string error;  // the line the tool prints, without "\n"; empty on success
};

std::string WithoutLineEnd(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Rethrows the stored exception to sort it by type, and gives the line and the exit status that go
// with it. RunCommand, PortPage and PlanReply share it, so that a failure reads the same wherever
// it arose. The handlers for particular types must stay before the one for std::exception, which
// would take std::bad_alloc as well.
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
    // Explain works on the error itself, so it must run before the failure line and the status are
    // taken from it.
    Explain(invocation, error);
    result.error = WithoutLineEnd(FailureLine(error));
    // A negative status means that none was set with the error; it is then derived from the
    // library's code.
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
  // ResultJson parses the command's output, so a command run for the console has to write JSON.
  invocation.json = true;
  return invocation;
}

// Runs one operation as the tool runs its command: this machine's files are checked first, and
// a failure is worded as the tool words it. `work` fills the remarks and status of `output` and
// returns the data (null for none).
template <typename Work>
CommandResult Run(const Invocation& invocation, Work&& work) {
  try {
    if (invocation.target.empty() && NeedsIntactFiles(invocation.command)) {
      RequireIntactFiles(NeedsIntactCapabilities(invocation.command));
    }
    Output output;
    CommandResult result;
    result.data = work(output);
    result.status = output.status;
    result.notes = WithoutLineEnd(output.notes);
    // A command that reports its own refusal (a value the capability file rules out) says why in
    // its remarks.
    if (output.status != kExitOk && output.status != kExitChanged) result.error = result.notes;
    return result;
  } catch (...) {
    return Failure(std::current_exception(), invocation);
  }
}

// Runs a command of the tool that prints nothing but its remarks.
CommandResult RunCommand(const Invocation& invocation, void (*command)(const Invocation&, Output&)) {
  return Run(invocation, [&](Output& output) {
    command(invocation, output);
    return json();
  });
}

// A request the console cannot take as it is: answered with 400 and the reason.
struct BadRequest {
  std::string message;
};

// The console's words for a line of the tool: no program name in front, the document named as
// the person knows it.
std::string ConsoleWords(const std::string& text) {
  std::string words;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("qlx: ", 0) == 0) line.erase(0, 5);
    const std::string document = "the document:";
    if (line.rfind(document, 0) == 0) {
      // "the document:LINE:COLUMN: why" reads "the document, line LINE, column COLUMN: why".
      const size_t lineEnd = line.find(':', document.size());
      const size_t columnEnd = lineEnd == std::string::npos ? lineEnd : line.find(':', lineEnd + 1);
      if (columnEnd != std::string::npos) {
        line = "the document, line " + line.substr(document.size(), lineEnd - document.size()) + ", column " +
               line.substr(lineEnd + 1, columnEnd - lineEnd - 1) + line.substr(columnEnd);
      }
    }
    words += (words.empty() ? "" : "\n") + line;
  }
  return words;
}

json ResultJson(const CommandResult& result) {
  json reply{{"ok", result.error.empty()}, {"status", result.status}};
  if (!result.error.empty()) reply["error"] = ConsoleWords(result.error);
  if (!result.notes.empty() && result.error.empty()) reply["notes"] = ConsoleWords(result.notes);
  if (!result.data.is_null()) reply["data"] = result.data;
  return reply;
}

json Refusal(const std::string& words, int status = kExitUsage) {
  return json{{"ok", false}, {"status", status}, {"error", words}};
}

// The changes of one target as the page's long polls see them: a thread of its own watches the
// target (config/watch.h) and numbers each state that differs from the one before.
struct TargetWatch {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t version = 0;  // 0 until the first state was read
  std::deque<std::pair<uint64_t, json>> recent;  // the changes that led to the last states
};

// How many changed states a watch keeps for polls that come late; an older one reloads the view.
constexpr size_t kKeptStates = 32;
// How long a long poll waits for a change before it answers that there was none.
constexpr auto kWatchWait = std::chrono::seconds(25);
// Long polls waiting at once, fewer than the server's workers, so that they never hold every one.
constexpr int kMaxWaitingPolls = 2;

void WatchTarget(TargetWatch& watch, const std::string& target) {
  for (;;) {
    try {
      const Invocation invocation = MakeInvocation("export", {}, target);
      const CClient client = ClientFor(invocation);
      config::CWatch watcher(client.TargetName(), [&](config::ExportResult& state, uint32_t& code) {
        try {
          state.configuration = ExportConfiguration(invocation, client);
          return true;
        } catch (const OperationError& error) {
          code = error.code;
          return false;
        }
      });
      watcher.Run([&](const config::WatchEvent& event) {
        if (event.failure.code != QLX_OK) return;
        json changes = json::array();
        for (const Step& step : event.changes.steps) changes.push_back(json(StepValue(step)));
        std::lock_guard<std::mutex> lock(watch.mutex);
        ++watch.version;
        watch.recent.emplace_back(watch.version, std::move(changes));
        if (watch.recent.size() > kKeptStates) watch.recent.pop_front();
        watch.changed.notify_all();
      });
    } catch (...) {
      // A target that cannot be read now is watched again below.
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

struct Console {
  std::string session;    // the token of every call after the start
  std::string startCode;  // buys the cookie once; empty once used
  std::string startPage;  // the browser's start page, removed once the code is used
  uint16_t port = 0;
  std::vector<std::string> targets;  // as the console names them; "local" for the files
  std::mutex turnsMutex;             // guards `turns`
  // One operation on a target at a time; the others, the page and its script are served
  // meanwhile (an apply that waits for a busy file holds up nothing else).
  std::map<std::string, std::unique_ptr<std::mutex>> turns;
  std::mutex startMutex;
  std::mutex watchMutex;  // guards `watches`
  std::map<std::string, std::unique_ptr<TargetWatch>> watches;  // started by the first poll of a target
  std::atomic<int> waitingPolls{0};

  std::mutex& TurnOf(const std::string& target) {
    std::lock_guard<std::mutex> lock(turnsMutex);
    auto& turn = turns[target];
    if (!turn) turn = std::make_unique<std::mutex>();
    return *turn;
  }

  TargetWatch& WatchOf(const std::string& target) {
    std::lock_guard<std::mutex> lock(watchMutex);
    auto& watch = watches[target];
    if (!watch) {
      watch = std::make_unique<TargetWatch>();
      TargetWatch* started = watch.get();
      std::thread([started, target] { WatchTarget(*started, target); }).detach();
    }
    return *watch;
  }

  bool HostAllowed(const std::string& host) const {
    const std::string suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
  }
  bool OriginAllowed(const std::string& origin) const {
    const std::string suffix = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
  }
  std::string StartAddress() const {
    return "http://127.0.0.1:" + std::to_string(port) + "/start?code=" + startCode;
  }
};

// A command that fails still answers with HTTP status 200; the page learns of the failure from
// "ok" and "error" in the body. Other statuses are passed for requests that are malformed in
// themselves.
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

// The first request of the browser: the single-use code buys the session token, which the
// answering page (start.js) keeps in its origin's storage before it moves on to the console.
HttpResponse Start(Console& console, const HttpRequest& request) {
  const auto code = request.query.find("code");
  {
    std::lock_guard<std::mutex> lock(console.startMutex);
    if (code == request.query.end() || console.startCode.empty() || !SameSecret(code->second, console.startCode)) {
      return TextResponse(403, "forbidden: this start address was used already or is not this console's; "
                               "start qlx ui again for a new one");
    }
    console.startCode.clear();
    RemoveStartPage(console.startPage);
    console.startPage.clear();
  }
  HttpResponse response;
  response.contentType = "text/html; charset=utf-8";
  response.body = StartHtml(console.session);
  return response;
}

// The target of a request, as the tool takes it ("" for the local files); false when the
// console does not serve it.
bool TargetOf(const Console& console, const std::string& name, std::string& target) {
  // A request without a target means the first one, so the list must never be empty; ReadTargets
  // sees to that. A name that is not in the list is refused, which keeps requests to the targets
  // chosen at the start.
  const std::string wanted = name.empty() ? console.targets.front() : name;
  for (const auto& known : console.targets) {
    if (known == wanted) {
      target = known == kLocalName ? "" : known;
      return true;
    }
  }
  return false;
}

// Reads a request's JSON body whole or not at all: a key given twice, a NUL inside a text or
// any malformed byte refuses it, so that what the console acts on is what was sent.
json ParseBody(const std::string& text) {
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  const json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  json body = json::parse(text, check, false);
  if (body.is_discarded()) throw BadRequest{"the request is not well-formed JSON"};
  if (!duplicate.empty()) throw BadRequest{"the request names '" + duplicate + "' twice"};
  if (!body.is_object()) throw BadRequest{"the request is not a JSON object"};
  return body;
}

// Refuses a text holding a NUL: the files end a text there, so the rest would be lost silently
// (and a port name cut short would name another port).
void RequireWhole(const json& body) {
  // Through a list of its own rather than by recursion: a body may nest as deep as it likes.
  std::vector<const json*> pending{&body};
  while (!pending.empty()) {
    const json& value = *pending.back();
    pending.pop_back();
    if (value.is_string()) {
      if (value.get_ref<const std::string&>().find('\0') != std::string::npos) {
        throw BadRequest{"a text in the request holds a NUL character, which cannot be stored; nothing was changed"};
      }
    } else if (value.is_structured()) {
      for (auto item = value.begin(); item != value.end(); ++item) {
        if (value.is_object() && item.key().find('\0') != std::string::npos) {
          throw BadRequest{"a name in the request holds a NUL character; nothing was changed"};
        }
        pending.push_back(&*item);
      }
    }
  }
}

std::string Text(const json& body, const char* name) {
  const auto found = body.find(name);
  if (found == body.end() || found->is_null()) return "";
  if (found->is_string()) return found->get<std::string>();
  if (found->is_number_unsigned() || found->is_number_integer()) return found->dump();
  throw BadRequest{std::string("'") + name + "' must be a text"};
}

bool Flag(const json& body, const char* name) {
  const auto found = body.find(name);
  if (found == body.end() || found->is_null()) return false;
  if (!found->is_boolean()) throw BadRequest{std::string("'") + name + "' must be true or false"};
  return found->get<bool>();
}

// The unit of a number setting, where its name tells it.
const char* UnitOf(const std::string& setting) {
  if (setting == "BaudRate") return "bit/s";
  if (setting == "DataBit") return "bits";
  for (const char* name : {"MonitorInterval", "MonitorTimeout", "PowerOffMonitorTimeout", "PowerOffMonitorInterval",
                           "BtOpenRetryTime", "KeepaliveInterval", "KeepaliveTimeout"}) {
    if (setting == name) return "ms";
  }
  return "";
}

// The settings shown in the port list beside each port's name.
const uint32_t kListedSettings[] = {0, 5, 2};  // PortType, BaudRate, DeviceType

json PortsReply(const std::string& target) {
  const Invocation invocation = MakeInvocation("ports", {}, target);
  return ResultJson(Run(invocation, [&](Output&) {
    const CClient client = ClientFor(invocation);
    const std::vector<std::u16string> names = ReadPortNames(invocation, client);
    json data = PortNamesValue(names);
    json rows = json::array();
    for (const auto& port : names) {
      json row{{"port", Utf16ToUtf8(port)}};
      for (uint32_t id : kListedSettings) {
        const PropertyEntry* entry = FindSetting(std::to_string(id));
        if (entry == nullptr) continue;
        uint32_t value = 0;
        const std::string setting = SettingName(*entry);
        if (client.GetNumber(port, id, value) != QLX_OK) {
          row[setting] = nullptr;
          continue;
        }
        const char* valueName = ValueName(*entry, value);
        std::string shown = Decimal(value);
        if (valueName != nullptr) shown += std::string(" (") + valueName + ")";
        if (*UnitOf(setting) != '\0') shown += std::string(" ") + UnitOf(setting);
        row[setting] = shown;
      }
      rows.push_back(row);
    }
    data["rows"] = rows;
    return data;
  }));
}

// One port: its settings as `show` reads them, with their units, value names and what the
// capability file allows, and its custom values as `custom list` reads them.
json PortPage(const std::string& target, const std::string& port) {
  const Invocation show = MakeInvocation("show", {port}, target);
  std::vector<SettingRow> rows;
  CommandResult shown = Run(show, [&](Output& output) {
    PortSettings settings = ReadPortSettings(show);
    output.notes = settings.notes;
    rows = std::move(settings.rows);
    return json(PortSettingsValue(port, rows));
  });
  if (!shown.error.empty()) return ResultJson(shown);
  json reply = ResultJson(shown);
  json& settings = reply["data"]["settings"];
  const Invocation caps = MakeInvocation("caps", {}, target);
  try {
    const CClient client = ClientFor(caps);
    const Capabilities capabilities = ReadCapabilities(caps, client);
    reply["data"]["capability_file"] = capabilities.fileExists;
    for (size_t i = 0; i < rows.size(); ++i) {
      json& setting = settings[i];
      const uint32_t id = rows[i].entry->id;
      const PropertyEntry* entry = FindSetting(std::to_string(id));
      if (entry == nullptr) continue;
      setting["unit"] = UnitOf(SettingName(*entry));
      if (rows[i].hasNumber) {
        const char* name = ValueName(*entry, rows[i].number);
        if (name != nullptr) setting["value_name"] = name;
      }
      const auto found = capabilities.settings.find(id);
      if (found != capabilities.settings.end()) {
        const SettingCapability& capability = found->second;
        if (capability.hasList) {
          json list = json::array();
          for (uint32_t value : capability.list) {
            const char* name = ValueName(*entry, value);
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
    return ResultJson(Failure(std::current_exception(), caps));
  }
  const Invocation customList = MakeInvocation("custom list", {port}, target);
  CommandResult custom = Run(customList, [&](Output&) {
    return json(CustomValuesValue(port, ReadCustomValues(customList))["values"]);
  });
  if (!custom.error.empty()) return ResultJson(custom);
  reply["data"]["custom"] = custom.data;
  return reply;
}

// The steps of a plan that were made and kept (not the temporary ports), as the watch reports
// them: the page knows them for its own.
json MadeSteps(const Applied& applied) {
  json steps = json::array();
  for (size_t i = 0; i < applied.result.done && i < applied.plan.steps.size(); ++i) {
    if (!applied.plan.steps[i].temporary) steps.push_back(json(StepValue(applied.plan.steps[i])));
  }
  return steps;
}

// Stores a setting. A number is checked against the capability file first, as `qlx set` does;
// with `force` it is stored all the same (the console's "store anyway").
json SetReply(const std::string& target, const std::string& port, const std::string& name, const std::string& text,
              bool force) {
  Invocation invocation = MakeInvocation("set", {port, name, text}, target);
  const PropertyEntry* entry = FindSetting(name);
  if (entry != nullptr && IsNumberSetting(*entry) && !force) {
    uint32_t value = 0;
    if (ParseSettingNumber(*entry, text, value)) {
      try {
        const CClient client = ClientFor(invocation);
        bool capabilityFile = true;
        const SettingCapability capability = ReadSettingCapability(invocation, client, *entry, capabilityFile);
        std::string problem = NumberValueProblem(*entry, value, &capability);
        if (problem.empty() && !capabilityFile) {
          problem = "the capability file is missing, so " + text + " cannot be checked for " + SettingName(*entry) +
                    " (qlxd install puts it in place)";
        }
        if (!problem.empty()) {
          json reply = Refusal(problem + "; nothing was stored", kExitNotAllowed);
          reply["refused"] = true;
          return reply;
        }
      } catch (...) {
        return ResultJson(Failure(std::current_exception(), invocation));
      }
    }
  }
  // Checked above, or stored anyway at the person's word.
  invocation.force = true;
  return ResultJson(RunCommand(invocation, RunSet));
}

json CustomSetReply(const std::string& target, const std::string& port, const json& body) {
  const std::string type = Text(body, "type");
  std::string value = Text(body, "value");
  Invocation invocation = MakeInvocation("custom set", {port, Text(body, "key"), value}, target);
  invocation.kindGiven = true;
  if (type == "number") {
    invocation.kind = ValueKind::kNumber;
  } else if (type == "string") {
    invocation.kind = ValueKind::kString;
  } else if (type == "binary") {
    invocation.kind = ValueKind::kBinary;
    // Only hexadecimal text: the console reads no file of this machine for a request (a file
    // the person chooses is read by the page and arrives as hexadecimal).
    std::string bytes;
    if (!ParseHexBytes(value, bytes) || bytes.empty()) {
      return Refusal("a binary value is pairs of hexadecimal digits, such as 01 a0 ff, or a file chosen in the page");
    }
    static const char kHex[] = "0123456789abcdef";
    value.clear();
    for (unsigned char byte : bytes) {
      value += kHex[byte >> 4];
      value += kHex[byte & 0xF];
    }
    invocation.operands[2] = value;
  } else {
    return Refusal("a custom value is a string, a number or binary");
  }
  return ResultJson(RunCommand(invocation, RunCustomSet));
}

// The difference between a target and a document, and with `apply` the run that removes it.
json PlanReply(const std::string& target, const json& body, bool apply) {
  Invocation invocation = MakeInvocation(apply ? "apply" : "diff", {"the document"}, target);
  invocation.prune = Flag(body, "prune");
  invocation.force = Flag(body, "force");
  const std::string document = Text(body, "document");
  const std::string expected = Text(body, "expect");
  try {
    if (target.empty()) RequireIntactFiles(true);
    const CClient client = ClientFor(invocation);
    const Configuration desired = ParseConfiguration(document, "the document");
    // The run goes ahead only on the difference that was shown: had the target changed since,
    // the person would approve one thing and get another.
    bool stale = false;
    const Applied applied = PlanAndApply(invocation, client, desired, apply, [&](const Plan& plan) {
      stale = expected != DifferenceText(plan);
      return !stale;
    });
    const Plan& plan = applied.plan;
    json reply{{"ok", plan.problems.empty()}, {"changed", false}, {"difference", DifferenceText(plan)}};
    const std::vector<std::string> problems = ProblemTexts(plan);
    reply["problems"] = problems;
    if (!problems.empty()) {
      std::string lines;
      for (const auto& problem : problems) lines += (lines.empty() ? "" : "\n") + problem;
      reply["error"] = lines + "\nnothing was changed";
      reply["status"] = kExitNotAllowed;
      return reply;
    }
    reply["status"] = plan.Changes() ? kExitChanged : kExitOk;
    if (!apply) return reply;
    if (stale) {
      reply["ok"] = false;
      reply["status"] = kExitFailure;
      reply["error"] = "the target has changed since the difference was shown; nothing was changed, review the new difference";
      return reply;
    }
    const ApplyResult& result = applied.result;
    reply["changed"] = result.Changed(plan);
    reply["steps"] = MadeSteps(applied);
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
      leftovers += "\nthe temporary port " + name + " could not be deleted again; delete it on the page of ports";
    }
    reply["error"] = done +
                     ConsoleWords(WithoutLineEnd(FailureLine(OperationError{
                         error.code, (result.failedStep < plan.steps.size() ? StepText(plan.steps[result.failedStep])
                                                                             : std::string("saving the property file")) +
                                         " failed: " + error.sentence}))) +
                     (result.nothingChanged ? "\nnothing was changed; apply again once the cause is fixed"
                                            : "\nthe further changes were not made; apply again once the cause is fixed") +
                     leftovers;
    return reply;
  } catch (...) {
    return ResultJson(Failure(std::current_exception(), invocation));
  }
}

// The changes the target keeps, newest first, as `qlx history --json` lists them; `text` is what
// `qlx history` prints.
json HistoryReply(const std::string& target) {
  const Invocation invocation = MakeInvocation("history", {}, target);
  std::string text;
  json reply = ResultJson(Run(invocation, [&](Output&) {
    const std::vector<config::HistoryEntry> entries = ReadHistory(invocation, ClientFor(invocation));
    text = HistoryTable(entries);
    return json(HistoryValue(entries));
  }));
  if (reply["ok"].get<bool>()) reply["text"] = text;
  return reply;
}

// The difference that rolling back the `number`-th newest change would make (as `qlx rollback
// N --dry-run` prints it), and with `run` the rollback, which goes ahead only on the difference
// that was shown (`expect`): had another change been kept since, N would name another one.
json RollbackReply(const std::string& target, const json& body, bool run) {
  Invocation invocation = MakeInvocation("rollback", {Text(body, "number")}, target);
  invocation.json = false;
  invocation.dryRun = true;
  // Rolls back (or, as a dry run, plans) and words the outcome as `qlx rollback` does; `printed`
  // is what it prints on standard output.
  std::string printed;
  json steps = json::array();
  const auto rollback = [&](Output& output) {
    const size_t back = RollbackNumber(invocation);
    const Applied applied = Rollback(invocation, ClientFor(invocation), back, !invocation.dryRun);
    if (!invocation.dryRun) steps = MadeSteps(applied);
    ReportApplied(invocation, applied, output);
    printed = output.out;
    return json();
  };
  CommandResult shown = Run(invocation, rollback);
  if (!shown.error.empty()) return ResultJson(shown);
  const std::string difference = printed;
  json reply{{"ok", true}, {"status", shown.status}, {"changed", false}, {"difference", difference}};
  if (!run) return reply;
  if (difference != Text(body, "expect")) {
    reply["ok"] = false;
    reply["status"] = kExitFailure;
    reply["error"] = "the target has changed since the difference was shown; nothing was changed, review the new difference";
    return reply;
  }
  invocation.dryRun = false;
  printed.clear();
  CommandResult done = Run(invocation, rollback);
  if (!done.error.empty()) {
    json failed = ResultJson(done);
    if (!printed.empty()) failed["error"] = ConsoleWords(printed + done.error);
    failed["steps"] = steps;
    return failed;
  }
  reply["status"] = done.status;
  reply["steps"] = steps;
  reply["changed"] = shown.status == kExitChanged;
  return reply;
}

// The configuration of a target as `qlx export` prints it.
CommandResult ExportText(const std::string& target, std::string& text) {
  const Invocation invocation = MakeInvocation("export", {}, target);
  return Run(invocation, [&](Output&) {
    text = ExportDocument(ExportConfiguration(invocation, ClientFor(invocation)));
    return json();
  });
}

json TargetRows(Console& console) {
  json rows = json::array();
  for (const auto& name : console.targets) {
    const std::string target = name == kLocalName ? "" : name;
    std::lock_guard<std::mutex> turn(console.TurnOf(target));
    const Invocation invocation = MakeInvocation("ports", {}, target);
    size_t ports = 0;
    CommandResult listed = Run(invocation, [&](Output&) {
      ports = ReadPortNames(invocation, ClientFor(invocation)).size();
      return json();
    });
    json row{{"target", name}, {"reachable", listed.error.empty()}};
    if (listed.error.empty()) {
      row["ports"] = ports;
    } else {
      row["error"] = ConsoleWords(listed.error);
    }
    rows.push_back(row);
  }
  return rows;
}

// Every target's export, for the comparison side by side: the document's own text (as `qlx
// export` prints it) or the reason it could not be read.
json CompareReply(Console& console) {
  json rows = json::array();
  for (const auto& name : console.targets) {
    const std::string target = name == kLocalName ? "" : name;
    std::string text;
    std::unique_lock<std::mutex> turn(console.TurnOf(target));
    CommandResult exported = ExportText(target, text);
    turn.unlock();
    json row{{"target", name}, {"ok", exported.error.empty()}};
    if (exported.error.empty()) {
      row["text"] = text;
    } else {
      row["error"] = ConsoleWords(exported.error);
    }
    rows.push_back(row);
  }
  // How the page shows a number: the names of enumerated values, and units.
  json names = json::object();
  json units = json::object();
  for (uint32_t id = 0; id < 64; ++id) {
    const PropertyEntry* entry = FindSetting(std::to_string(id));
    if (entry == nullptr || !IsNumberSetting(*entry)) continue;
    const std::string setting = SettingName(*entry);
    if (*UnitOf(setting) != '\0') units[setting] = UnitOf(setting);
    for (uint32_t value = 0; value < 16; ++value) {
      const char* name = ValueName(*entry, value);
      if (name != nullptr) names[setting][std::to_string(value)] = name;
    }
  }
  return json{{"ok", true}, {"targets", rows}, {"names", names}, {"units", units}};
}

// The page, its script and its style: the same for everyone, no data and no secret in them.
bool StaticPage(const std::string& path, HttpResponse& response) {
  if (path == "/") {
    response.contentType = "text/html; charset=utf-8";
    response.body = PageHtml();
  } else if (path == "/app.js") {
    response.contentType = "text/javascript; charset=utf-8";
    response.body = PageScript();
  } else if (path == "/start.js") {
    response.contentType = "text/javascript; charset=utf-8";
    response.body = StartScript();
  } else if (path == "/app.css") {
    response.contentType = "text/css; charset=utf-8";
    response.body = PageStyle();
  } else {
    return false;
  }
  return true;
}

// A long poll: answers once the target's state has moved past `since` (the version the page last
// saw; 0 asks for the version now), or after kWatchWait with no changes. `changes` lists the steps
// since `since`; `reload` says that some are no longer kept. When kMaxWaitingPolls wait already,
// it answers at once with `busy`, and the page asks again later.
HttpResponse WatchReply(Console& console, const HttpRequest& request) {
  std::string name;
  uint64_t since = 0;
  for (const auto& [key, value] : request.query) {
    if (!IsValidUtf8(value)) throw BadRequest{"a text in the query is not UTF-8"};
    if (key == "target") {
      name = value;
    } else if (key == "since") {
      uint32_t number = 0;
      if (!ParseUnsigned32(value, number)) throw BadRequest{"since takes a number, not '" + value + "'"};
      since = number;
    } else {
      throw BadRequest{"unexpected '" + key + "'"};
    }
  }
  std::string target;
  if (!TargetOf(console, name, target)) {
    return JsonResponse(Refusal("the console does not serve the target '" + name + "'"));
  }
  TargetWatch& watch = console.WatchOf(target);
  const bool mayWait = ++console.waitingPolls <= kMaxWaitingPolls;
  std::unique_lock<std::mutex> lock(watch.mutex);
  const auto moved = [&] { return watch.version != 0 && (since == 0 || watch.version > since); };
  if (mayWait) watch.changed.wait_for(lock, since == 0 ? std::chrono::seconds(5) : kWatchWait, moved);
  --console.waitingPolls;
  json changes = json::array();
  bool reload = since != 0 && watch.version < since;  // the console started again
  if (since != 0 && watch.version > since) {
    reload = watch.recent.empty() || watch.recent.front().first > since + 1;
    for (const auto& [version, steps] : watch.recent) {
      if (version > since) changes.insert(changes.end(), steps.begin(), steps.end());
    }
  }
  return JsonResponse({{"ok", true}, {"version", watch.version}, {"changes", changes}, {"reload", reload},
                       {"busy", !mayWait}});
}

HttpResponse Route(Console& console, const HttpRequest& request) {
  const std::string& path = request.path;
  // Reads are GETs; every change is a POST.
  static const char* const kReads[] = {"/api/info", "/api/targets", "/api/ports", "/api/port", "/api/export",
                                       "/api/compare", "/api/history"};
  bool isRead = false;
  for (const char* read : kReads) isRead = isRead || path == read;
  if (isRead != (request.method != "POST")) return TextResponse(405, "method not allowed");

  json body = json::object();
  if (request.method == "POST") {
    body = ParseBody(request.body);
  } else {
    for (const auto& [name, value] : request.query) {
      // A JSON body is UTF-8 by its parser's check; a query's escapes may decode to any bytes.
      if (!IsValidUtf8(name) || !IsValidUtf8(value)) throw BadRequest{"a text in the query is not UTF-8"};
      body[name] = value;
    }
  }
  RequireWhole(body);

  if (path == "/api/info") return JsonResponse({{"ok", true}, {"targets", console.targets}});
  if (path == "/api/targets") return JsonResponse({{"ok", true}, {"rows", TargetRows(console)}});
  if (path == "/api/compare") return JsonResponse(CompareReply(console));
  std::string target;
  if (!TargetOf(console, Text(body, "target"), target)) {
    return JsonResponse(Refusal("the console does not serve the target '" + Text(body, "target") + "'"));
  }
  const std::string port = Text(body, "port");
  std::lock_guard<std::mutex> turn(console.TurnOf(target));
  if (path == "/api/ports") return JsonResponse(PortsReply(target));
  if (path == "/api/port") return JsonResponse(PortPage(target, port));
  if (path == "/api/export") {
    std::string text;
    CommandResult exported = ExportText(target, text);
    if (!exported.error.empty()) return JsonResponse(ResultJson(exported));
    return JsonResponse({{"ok", true}, {"status", kExitOk}, {"text", text}});
  }
  if (path == "/api/add") {
    const Invocation add = MakeInvocation("add", {}, target);
    return JsonResponse(ResultJson(Run(add, [&](Output&) { return json{{"port", AddPort(add)}}; })));
  }
  if (path == "/api/delete") return JsonResponse(ResultJson(RunCommand(MakeInvocation("del", {port}, target), RunDel)));
  if (path == "/api/set") {
    return JsonResponse(SetReply(target, port, Text(body, "setting"), Text(body, "value"), Flag(body, "force")));
  }
  if (path == "/api/unset") {
    const Invocation unset = MakeInvocation("unset", {port, Text(body, "setting")}, target);
    return JsonResponse(ResultJson(RunCommand(unset, RunUnset)));
  }
  if (path == "/api/custom/set") return JsonResponse(CustomSetReply(target, port, body));
  if (path == "/api/custom/delete") {
    const Invocation del = MakeInvocation("custom del", {port, Text(body, "key")}, target);
    return JsonResponse(ResultJson(RunCommand(del, RunCustomDel)));
  }
  if (path == "/api/diff") return JsonResponse(PlanReply(target, body, false));
  if (path == "/api/apply") return JsonResponse(PlanReply(target, body, true));
  if (path == "/api/history") return JsonResponse(HistoryReply(target));
  if (path == "/api/rollback/diff") return JsonResponse(RollbackReply(target, body, false));
  if (path == "/api/rollback") return JsonResponse(RollbackReply(target, body, true));
  return TextResponse(404, "not found");
}

HttpResponse Handle(Console& console, const HttpRequest& request) {
  // Where the request may come from, before anything else is looked at.
  if (!console.HostAllowed(request.Header("host"))) return TextResponse(403, "forbidden: unexpected Host");
  if (request.method == "GET") {
    if (request.path == "/start") return Start(console, request);
    HttpResponse page;
    if (StaticPage(request.path, page)) return page;
  }
  if (request.path.rfind("/api/", 0) != 0) return TextResponse(404, "not found");
  if (!SameSecret(request.Header("x-qlx-token"), console.session)) {
    return TextResponse(403, "forbidden: open the console through the start address that qlx ui gave");
  }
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
  try {
    // Waits without the lock of the targets: a change made meanwhile must get through.
    if (request.path == "/api/watch") {
      if (request.method != "GET") return TextResponse(405, "method not allowed");
      return WatchReply(console, request);
    }
    return Route(console, request);
  } catch (const BadRequest& error) {
    return JsonResponse(Refusal(error.message), 400);
  } catch (const UsageError& error) {
    return JsonResponse(Refusal(ConsoleWords(error.message)));
  }
}

std::vector<std::string> ReadTargets(const Invocation& invocation) {
  std::vector<std::string> targets{invocation.target.empty() ? std::string(kLocalName) : invocation.target};
  for (const auto& more : invocation.moreTargets) {
    const std::string name = more.empty() ? std::string(kLocalName) : more;
    if (std::find(targets.begin(), targets.end(), name) == targets.end()) targets.push_back(name);
  }
  if (invocation.targetsFile.empty()) return targets;
  std::string text;
  std::string why;
  if (!ReadFileBytes(invocation.targetsFile, text, why)) {
    throw UsageError{"cannot read '" + invocation.targetsFile + "': " + why, invocation.command, ""};
  }
  std::istringstream lines(text);
  std::string line;
  size_t number = 0;
  bool targetGiven = !invocation.target.empty() || !invocation.moreTargets.empty();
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

}  // namespace

HttpHandler ConsoleHandler(std::vector<std::string> targets, uint16_t port, std::string session) {
  auto console = std::make_shared<Console>();
  console->targets = std::move(targets);
  console->port = port;
  console->session = std::move(session);
  return [console](const HttpRequest& request) { return Handle(*console, request); };
}

void RunUi(const Invocation& invocation, Output&) {
  uint32_t port = 0;
  if (!invocation.port.empty() && (!ParseUnsigned32(invocation.port, port) || port > 65535)) {
    throw UsageError{"--port takes a number from 0 to 65535, not '" + invocation.port + "'", invocation.command, ""};
  }
  static Console console;
  console.targets = ReadTargets(invocation);
  console.session = MakeToken();
  console.startCode = MakeToken();
  const std::string failure = ServeHttp(
      static_cast<uint16_t>(port), [](const HttpRequest& request) { return Handle(console, request); },
      [&invocation](uint16_t bound) {
        console.port = bound;
        const std::string address = console.StartAddress();
        if (invocation.noBrowser) {
          Write(Stream::kOut, "qlx: open the console at " + address +
                                  "\nqlx: the address lets one browser in, once; Ctrl-C ends the console\n");
          FlushOutput();
          return;
        }
        // The browser is given a page that only this account can read, never the address itself:
        // a process's arguments are visible to every account.
        std::string why;
        std::lock_guard<std::mutex> lock(console.startMutex);
        console.startPage = WriteStartPage(address, why);
        if (console.startPage.empty() || !OpenInBrowser(console.startPage, why)) {
          RemoveStartPage(console.startPage);
          console.startPage.clear();
          Write(Stream::kOut, "qlx: " + why + "; open the console at " + address +
                                  "\nqlx: the address lets one browser in, once; Ctrl-C ends the console\n");
        } else {
          Write(Stream::kOut, "qlx: the console is open in the browser (at http://127.0.0.1:" +
                                  std::to_string(bound) + "/); Ctrl-C ends it\n");
        }
        FlushOutput();
      });
  throw OperationError{QLX_OK, failure, kExitFailure};
}

}  // namespace qlx::tool
