// Watching a configuration: the state of a target's ports as `qlx export` reads it, and each
// change of it as it happens.
//
// Paths:
// - This machine's files: the data folder's change notices (platform/folder_notice.h) wake the
//   watcher, which reads both files afresh under their locks and compares the result with the
//   last state it reported. Notices that come while a read runs lead to one more read, so that a
//   change may be merged with the next one but is never missed.
// - A service: one connection and the request WatchConfiguration (network/protocol.h); the service
//   sends the whole state once at once and again after each change, and names the interval at
//   which the client repeats the request to keep its place. A lost connection is opened once
//   more (the first state then brings what was missed).
// - A service that does not know the request: the state is read every kPollIntervalMs.
// In every path the last state reported is the target's state once changes stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "config/configuration.h"
#include "config/transaction.h"
#include "platform/folder_notice.h"

namespace qlx::config {

// How often a target whose service does not know the watch request is read.
constexpr uint32_t kPollIntervalMs = 1000;

// The configuration as an export shows it: numbers that read as their default left out.
Configuration Exported(Configuration configuration);
// The configuration as a reader gets it: every setting with a value, those that read as their
// default marked `isDefault` (which an export leaves out); no `remove` marks; sorted.
Configuration Watched(Configuration configuration);

// The steps that turn `before` into `after` (both watched forms): ports added or deleted,
// settings set (a new value, also a default one: `afterDefault`) or left without a value,
// custom values stored or deleted, with their values before and after. No temporary steps; the
// steps of a port that is added or deleted are not listed.
Plan Differences(const Configuration& before, const Configuration& after);

enum class WatchPath { kLocal, kService, kPolling };

struct WatchEvent {
  WatchPath path = WatchPath::kLocal;
  bool first = false;     // the first state: `changes` is empty
  Failure failure;        // the state could not be read: `state` is the last one read
  Configuration state;    // watched form (its export leaves the defaults out)
  Plan changes;           // from the state reported before
};

class CWatch {
 public:
  // Reads the target's state for the polling path (a service that does not know the request);
  // false with `code` when it cannot. Without it the export request is used.
  using PollRead = std::function<bool(ExportResult& state, uint32_t& code)>;

  // `target` empty: this machine's files; "host:port" or ":port": the service.
  explicit CWatch(std::u16string target, PollRead pollRead = nullptr);
  CWatch(const CWatch&) = delete;
  CWatch& operator=(const CWatch&) = delete;

  // Calls `sink` with the first state and then with every state that differs from the one before,
  // until Stop or a failure. Returns 0 after Stop, or the result code of the failure (the service
  // cannot be reached, or its connection was lost twice in a row; this machine's data folder
  // cannot be found). `sink` runs on the calling thread; a sink that throws ends the watch (the
  // exception goes on to the caller).
  uint32_t Run(const std::function<void(const WatchEvent&)>& sink);
  // Ends Run from any thread (also from the sink) within a fraction of a second.
  void Stop();

  // This machine's files: asks for a read now, as if a notice had come (from any thread).
  // ReadsStarted and ReadsDone count the reads; a read numbered above ReadsStarted() before the
  // call began after it, and its state (when it differs) has gone to the sink once ReadsDone()
  // passes that number.
  void Refresh();
  uint64_t ReadsStarted() const { return readsStarted_.load(); }
  uint64_t ReadsDone() const { return readsDone_.load(); }

 private:
  uint32_t RunLocal(const std::function<void(const WatchEvent&)>& sink);
  uint32_t RunRemote(const std::function<void(const WatchEvent&)>& sink);
  uint32_t RunPolling(const std::function<void(const WatchEvent&)>& sink);
  // Reports `read` when it differs from the last state (or is the first).
  void Report(WatchPath path, const ExportResult& read, const std::function<void(const WatchEvent&)>& sink);
  // Reads this machine's files and reports the state.
  void ReadAndReport(const std::function<void(const WatchEvent&)>& sink);

  std::u16string target_;
  PollRead pollRead_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> refresh_{false};
  std::atomic<uint64_t> readsStarted_{0};
  std::atomic<uint64_t> readsDone_{0};
  platform::FolderNotice notice_;  // the local path's notices (Stop interrupts its wait)
  bool reported_ = false;
  Configuration last_;
};

}  // namespace qlx::config
