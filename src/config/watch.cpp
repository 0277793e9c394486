/*
 * Watches a configuration and hands a sink its state and then its differences. An empty target is
 * read from this machine's files whenever the folder notice fires. Otherwise a connection to the
 * target's service stays open and its request is renewed, with whole reads at intervals if the
 * service rejects that request. Each path ends in Report, which compares against the last good
 * state it keeps, so unchanged reads stay silent. Stop and Refresh only set flags and interrupt
 * the folder wait; the loops act on them between waits.
 */
#include "config/watch.h"

#include <algorithm>
#include <memory>
#include <new>
#include <thread>

#include "config/reply.h"
#include "config/remote.h"
#include "core/result_codes.h"
#include "network/message.h"
#include "network/network_port_config.h"
#include "network/protocol.h"
#include "platform/sync.h"
#include "store/durable_save.h"

namespace qlx::config {

namespace {

// How long the local path waits for a notice before it looks at the stop flag again (Stop also
// interrupts the wait), and how long it waits before it watches the folder again after the
// watch broke (the folder was removed and is made again by the next save).
constexpr uint32_t kSliceMs = 250;
// A service that has not answered a repeated watch request within this long is taken as lost.
constexpr uint32_t kRenewAnswerMs = 10000;

Step PortStep(Step::Kind kind, const std::string& port) {
  Step step;
  step.kind = kind;
  step.port = port;
  return step;
}

// Set steps come from walking `after`, removals from walking `before`, settings ahead of customs.
// With settings {1:a, 2:b} before and {2:c, 3:d} after, the plan gets a set of 2 holding the old
// b, a set of 3 with hasBefore false, and an unset of 1.
void PortDifferences(const PortConfiguration& before, const PortConfiguration& after, Plan& plan) {
  // A setting whose value a reader gets is the same is no change, whether it is stored or the
  // default.
  for (const auto& [id, setting] : after.settings) {
    const auto old = before.settings.find(id);
    if (old != before.settings.end() && old->second.value == setting.value) continue;
    Step step = PortStep(Step::kSetSetting, after.name);
    step.settingId = id;
    step.hasBefore = old != before.settings.end();
    if (step.hasBefore) {
      step.beforeSetting = old->second.value;
      step.beforeDefault = old->second.isDefault;
    }
    step.afterSetting = setting.value;
    step.afterDefault = setting.isDefault;
    plan.steps.push_back(std::move(step));
  }
  for (const auto& [id, setting] : before.settings) {
    if (after.settings.count(id) != 0) continue;
    Step step = PortStep(Step::kUnsetSetting, after.name);
    step.settingId = id;
    step.hasBefore = true;
    step.beforeSetting = setting.value;
    step.beforeDefault = setting.isDefault;
    plan.steps.push_back(std::move(step));
  }
  for (const auto& [key, custom] : after.customs) {
    const auto old = before.customs.find(key);
    if (old != before.customs.end() && old->second.data == custom.data) continue;
    Step step = PortStep(Step::kSetCustom, after.name);
    step.key = key;
    step.hasBefore = old != before.customs.end();
    if (step.hasBefore) step.beforeCustom = old->second.data;
    step.afterCustom = custom.data;
    plan.steps.push_back(std::move(step));
  }
  for (const auto& [key, custom] : before.customs) {
    if (after.customs.count(key) != 0) continue;
    Step step = PortStep(Step::kDeleteCustom, after.name);
    step.key = key;
    step.hasBefore = true;
    step.beforeCustom = custom.data;
    plan.steps.push_back(std::move(step));
  }
}

// Cuts the path at its last separator of either kind. An empty result makes RunLocal give up with
// QLX_ERR_PATH_NOT_FOUND.
std::u16string DataFolder() {
  const std::u16string file = PropertyFilePath(u"qlx.properties");
  const size_t slash = file.find_last_of(u"/\\");
  return slash == std::u16string::npos ? std::u16string() : file.substr(0, slash);
}

}  // namespace

Configuration Exported(Configuration configuration) {
  for (auto& port : configuration.ports) {
    // The loop header has no increment because erase already returns the next entry; advancing an
    // erased iterator would be undefined.
    for (auto it = port.settings.begin(); it != port.settings.end();) {
      it = it->second.isDefault ? port.settings.erase(it) : std::next(it);
    }
    for (auto& entry : port.settings) entry.second.remove = false;
    for (auto& entry : port.customs) entry.second.remove = false;
  }
  configuration.Sort();
  return configuration;
}

// Unlike Exported, this keeps the defaults. Without them, a stored value that turns into an equal
// default would look like an unset setting, though its reader sees no change.
Configuration Watched(Configuration configuration) {
  for (auto& port : configuration.ports) {
    for (auto& entry : port.settings) entry.second.remove = false;
    for (auto& entry : port.customs) entry.second.remove = false;
  }
  configuration.Sort();
  return configuration;
}

Plan Differences(const Configuration& before, const Configuration& after) {
  Plan plan;
  for (const auto& port : after.ports) {
    const PortConfiguration* old = before.Find(port.name);
    if (old == nullptr) {
      // A new port is one step, whatever it holds; its settings and customs are found only in the
      // state that goes with the event.
      plan.steps.push_back(PortStep(Step::kAddPort, port.name));
    } else {
      PortDifferences(*old, port, plan);
    }
  }
  for (const auto& port : before.ports) {
    if (after.Find(port.name) == nullptr) plan.steps.push_back(PortStep(Step::kDeletePort, port.name));
  }
  return plan;
}

CWatch::CWatch(std::u16string target, PollRead pollRead) : target_(std::move(target)), pollRead_(std::move(pollRead)) {}

void CWatch::Stop() {
  // The flag is set before the interrupt, so a wait that wakes finds it. The other way round, the
  // loop could go back to waiting for another slice.
  stop_.store(true);
  notice_.Interrupt();
}

void CWatch::Refresh() {
  refresh_.store(true);
  notice_.Interrupt();
}

void CWatch::ReadAndReport(const std::function<void(const WatchEvent&)>& sink) {
  // Cleared before the read, not after: a Refresh that arrives while the files are being read
  // stays set and brings another read.
  refresh_.store(false);
  readsStarted_.fetch_add(1);
  Report(WatchPath::kLocal, ReadLocalConfiguration(), sink);
  readsDone_.fetch_add(1);
}

void CWatch::Report(WatchPath path, const ExportResult& read, const std::function<void(const WatchEvent&)>& sink) {
  WatchEvent event;
  event.path = path;
  // A failed read is passed on every time, with the last good state, and leaves that state alone.
  // The next good read is therefore compared with what the sink last knew, and is still `first` if
  // none succeeded before.
  if (read.failure.code != QLX_OK) {
    event.failure = read.failure;
    event.first = !reported_;
    event.state = last_;
    sink(event);
    return;
  }
  Configuration now = Watched(read.configuration);
  if (reported_) {
    event.changes = Differences(last_, now);
    if (event.changes.steps.empty()) return;
  }
  event.first = !reported_;
  reported_ = true;
  last_ = std::move(now);
  event.state = last_;
  sink(event);
}

uint32_t CWatch::Run(const std::function<void(const WatchEvent&)>& sink) {
  return target_.empty() ? RunLocal(sink) : RunRemote(sink);
}

uint32_t CWatch::RunLocal(const std::function<void(const WatchEvent&)>& sink) {
  const std::u16string folder = DataFolder();
  if (folder.empty()) return QLX_ERR_PATH_NOT_FOUND;
  // The notices are armed before the first read: a change during it is seen.
  bool watching = !notice_.Start(folder);
  ReadAndReport(sink);
  while (!stop_.load()) {
    if (!watching) {
      // The folder is gone or cannot be watched: look again after a slice, and read then in
      // case a change came meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
      // Stop does not cut this sleep short, so the flag is checked again before a new watch and
      // read begin.
      if (stop_.load()) break;
      watching = !notice_.Start(folder);
      ReadAndReport(sink);
      continue;
    }
    switch (notice_.Wait(kSliceMs)) {
      case platform::FolderNotice::Outcome::kChanged:
        ReadAndReport(sink);
        break;
      case platform::FolderNotice::Outcome::kFailed:
        // Nothing is read here; the next round sleeps a slice, arms the watch again and catches up
        // with its own read.
        watching = false;
        break;
      case platform::FolderNotice::Outcome::kTimedOut:
      case platform::FolderNotice::Outcome::kInterrupted:
        // Checked after a timeout too, so a Refresh whose interrupt met no wait is served at the
        // end of a slice.
        if (refresh_.load() && !stop_.load()) ReadAndReport(sink);
        break;
    }
  }
  return QLX_OK;
}

uint32_t CWatch::RunPolling(const std::function<void(const WatchEvent&)>& sink) {
  while (!stop_.load()) {
    ExportResult read;
    uint32_t code = QLX_OK;
    bool ok;
    if (pollRead_) {
      ok = pollRead_(read, code);
    } else {
      ok = RemoteExport(target_, read, code) == RemoteAnswer::kAnswered;
      // An unanswered request must not end the watch with QLX_OK, which callers get for a stop.
      if (!ok && code == QLX_OK) code = QLX_ERR_FAILED;
    }
    if (!ok) return code;
    Report(WatchPath::kPolling, read, sink);
    const uint32_t until = platform::TickCount() + kPollIntervalMs;
    // The signed difference survives the tick counter's wrap: with `until` at 0x10 and the clock
    // at 0xFFFFFFF0 it is 32, so the wait goes on, where a plain comparison would end it.
    while (!stop_.load() && static_cast<int32_t>(until - platform::TickCount()) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(kSliceMs, kPollIntervalMs)));
    }
  }
  return QLX_OK;
}

uint32_t CWatch::RunRemote(const std::function<void(const WatchEvent&)>& sink) {
  std::vector<uint8_t> request;
  uint32_t rc = BuildRequest(Request(kCmdWatchConfiguration), &request);
  if (rc != QLX_OK) return rc;
  bool answeredBefore = false;
  // Only a connection lost after its request was sent is tried again; failing to connect or send
  // returns at once. Two losses in a row without an answer end the watch. After an answer the
  // count restarts from -1, so two fresh connections may fail before it does.
  for (int attempt = 0; !stop_.load(); ++attempt) {
    std::unique_ptr<CNetworkPortConfig> service(new (std::nothrow) CNetworkPortConfig());
    if (service == nullptr) return QLX_ERR_FAILED;
    rc = service->Initialize(target_.c_str(), false);
    if (rc != QLX_OK) return rc;
    rc = service->SendRaw(request);
    if (rc != QLX_OK) return rc;
    bool answered = false;
    uint32_t renewMs = 0;
    uint32_t renewAt = 0;
    uint32_t answerBy = platform::TickCount() + CNetworkPortConfig::kReplyWaitMs;
    for (;;) {
      if (stop_.load()) return QLX_OK;
      std::string data;
      const uint32_t now = platform::TickCount();
      if (answered && static_cast<int32_t>(now - renewAt) >= 0) {
        if (service->SendRaw(request) != QLX_OK) break;
        renewAt = now + renewMs;
        answerBy = now + kRenewAnswerMs;
      }
      if (static_cast<int32_t>(now - answerBy) >= 0) break;  // no answer in time: lost
      bool closed = false;
      // The short deadline brings the loop round to look at the stop flag, the renewal and the
      // answer limit.
      rc = service->NextReply(kCmdWatchConfiguration, now + kSliceMs, kMaxDocumentFrame, data, closed);
      if (closed) break;
      if (rc == QLX_ERR_TIMEOUT) continue;
      // Once any connection has answered, the same code is an ordinary failure and ends the watch.
      if (rc == QLX_ERR_INVALID_ARGUMENT && !answered && !answeredBefore) {
        // A service that does not know the request.
        service.reset();
        return RunPolling(sink);
      }
      ExportResult read;
      if (rc != QLX_OK || !ReadWatchNotice(data, read, renewMs)) return rc != QLX_OK ? rc : QLX_ERR_FAILED;
      if (!answered) {
        answered = answeredBefore = true;
        attempt = -1;  // a connection that served counts as a fresh start
        renewAt = platform::TickCount() + renewMs;
      }
      // Silence until the renewal is normal, so the limit counts from there. With a first answer
      // at tick 1000 and renewMs 30000, renewal is due at 31000 and the limit is 41000; a notice
      // at 5000 leaves both unchanged.
      answerBy = std::max<uint32_t>(renewAt, platform::TickCount()) + kRenewAnswerMs;
      Report(WatchPath::kService, read, sink);
    }
    // The connection was lost: once more, then the failure.
    if (attempt >= 1) return QLX_ERR_NOT_CONNECTED;
  }
  return QLX_OK;
}

}  // namespace qlx::config
