// qlx watch: the changes of a target's configuration as they happen (config/watch.h).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "command_support.h"
#include "config/watch.h"
#include "config_data.h"
#include "console.h"
#include "core/text.h"
#include "json_writer.h"

namespace qlx::tool {

namespace {

const char* PathName(config::WatchPath path) {
  switch (path) {
    case config::WatchPath::kLocal: return "local";
    case config::WatchPath::kService: return "service";
    case config::WatchPath::kPolling: return "polling";
  }
  return "";
}

}  // namespace

void RunWatch(const Invocation& invocation, Output&) {
  const CClient client = ClientFor(invocation);
  std::vector<std::string> ports;
  for (size_t i = 0; i < invocation.operands.size(); ++i) ports.push_back(Utf16ToUtf8(PortOperand(invocation, i)));
  const auto wanted = [&](const std::string& port) {
    return ports.empty() || std::find(ports.begin(), ports.end(), port) != ports.end();
  };

  // The polling path reads as `qlx export` does, call by call against a service of the twenty.
  bool pollFailed = false;
  OperationError pollError{QLX_OK, ""};
  config::CWatch watch(client.TargetName(), [&](config::ExportResult& state, uint32_t& code) {
    try {
      state.configuration = ExportConfiguration(invocation, client);
      return true;
    } catch (const OperationError& error) {
      pollFailed = true;
      pollError = error;
      code = error.code;
      return false;
    }
  });

  bool noted = false;
  // A state that cannot be read at the start ends the watch with that failure; later ones are
  // noted and the watch goes on.
  bool startFailed = false;
  OperationError startError{QLX_OK, ""};
  const uint32_t rc = watch.Run([&](const config::WatchEvent& event) {
    std::string out;
    if (event.path == config::WatchPath::kPolling && !noted) {
      Write(Stream::kErr, "qlx: the service does not know the watch request; reading the configuration every " +
                              std::to_string(config::kPollIntervalMs) + " ms\n");
    }
    noted = true;
    if (event.failure.code != QLX_OK) {
      const std::string sentence = event.failure.sentence.empty()
                                       ? Sentence(invocation, event.failure.code, Topic{Topic::kList, "", "", "", ""})
                                       : event.failure.sentence;
      if (event.first) {
        startFailed = true;
        startError = OperationError{event.failure.code, sentence};
        watch.Stop();
        return;
      }
      Write(Stream::kErr, "qlx: " + sentence + "; still watching\n");
      FlushOutput();
      return;
    }
    if (event.first && !invocation.json) {
      Write(Stream::kErr, "qlx: watching " + std::to_string(event.state.ports.size()) + " port(s); Ctrl-C ends it\n");
    }
    if (event.first && invocation.json) {
      nlohmann::ordered_json start = {{"event", "start"}, {"path", PathName(event.path)}};
      start["configuration"] = nlohmann::ordered_json::parse(ExportDocument(event.state));
      out += start.dump() + "\n";
    }
    for (const Step& step : event.changes.steps) {
      if (!wanted(step.port)) continue;
      if (invocation.json) {
        CJsonWriter json;
        StepJson(json, step);
        nlohmann::ordered_json line = {{"event", "change"}};
        line.update(nlohmann::ordered_json::parse(json.Text()));
        if (step.kind == Step::kSetSetting || step.kind == Step::kUnsetSetting) {
          // Where each value comes from, in the words of `qlx show --json`: a default is what a
          // reader of the setting gets when the port does not store it.
          line["before_source"] = !step.hasBefore ? "unset" : step.beforeDefault ? "default" : "stored";
          line["after_source"] = step.kind != Step::kSetSetting ? "unset" : step.afterDefault ? "default" : "stored";
        }
        out += line.dump() + "\n";
      } else {
        Plan one;
        one.steps.push_back(step);
        out += DifferenceText(one);
      }
    }
    if (out.empty()) {
      FlushOutput();
      return;
    }
    Write(Stream::kOut, out);
    // A reader that has gone away ends the watch.
    if (!FlushOutput()) watch.Stop();
  });
  if (startFailed) throw startError;
  if (pollFailed) throw pollError;
  if (rc != QLX_OK) Check(invocation, rc, Topic{Topic::kList, "", "", "", ""});
}

}  // namespace qlx::tool
