// The configuration of this machine's property files read, planned and changed as one
// transaction: the property file's cross-process lock taken once (and the capability file's
// under it, the order every operation takes them in), both files recovered and loaded once,
// every change made in memory through the same operations that the exports run one call at a
// time, the result checked (the document check, the size ceiling) and saved once through the
// durable save. A transaction that fails anywhere, or changes nothing, writes nothing: the file
// keeps its bytes. The bytes it saves are those the exports would have saved, call by call, for
// the same steps.
//
// qlxd answers the whole-document requests with these functions, and the tool calls them for
// this machine's files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "config/history.h"

namespace qlx::config {

// What failed, for the caller's words: the result code and what was being done.
struct Failure {
  enum Act { kRead, kWrite, kDelete, kList, kAdd, kDerive, kCapability, kSave };
  uint32_t code = 0;  // 0: nothing failed
  Act act = kRead;
  std::string port;
  std::string setting;  // catalogue name
  std::string key;
  std::string sentence;           // words of its own where the code and the act do not say it
  static constexpr size_t kNoStep = static_cast<size_t>(-1);
  size_t step = kNoStep;          // the step of the plan that failed
};

struct TransactionResult {
  Failure failure;       // reading, a step or the save failed: nothing was changed
  bool planned = false;  // the files were read and `plan` made
  Plan plan;
  Capabilities capabilities;
  bool applied = false;  // the plan ran (it had no problem) and the file holds its result
};

// Reads both files, plans the way to `desired` and, with `apply`, a plan without problems and
// `approve` (when given) returning true for it, runs it. A run that changes something first keeps
// the configuration it replaces in the history (config/history.h), naming `account` (empty: this
// process's). Never throws.
TransactionResult RunLocalTransaction(const Configuration& desired, const PlanOptions& options, bool apply,
                                      const std::function<bool(const Plan&)>& approve = nullptr,
                                      const std::string& account = "");

// Applies the configuration that the `back`-th newest change of the history replaced (1: the
// last change) as one transaction, with prune and without the capability checks (it was in
// place before); itself a change the history keeps. QLX_ERR_VALUE_UNAVAILABLE in the failure
// when the history holds no such change. Never throws.
TransactionResult RunLocalRollback(size_t back, bool apply, const std::string& account = "");

struct HistoryListing {
  Failure failure;
  std::vector<HistoryEntry> entries;  // oldest first; `before` left empty
};
// The history as it agrees with the property file, read under its lock. Never throws.
HistoryListing ReadLocalHistory();

struct ExportResult {
  Failure failure;
  Configuration configuration;
};

// The whole configuration of this machine's files, read under one lock: in one pass over the
// property file where it can be, or (always with `oneValueAtATime`) one operation per value, as
// the exports answer it. Never throws.
ExportResult ReadLocalConfiguration(bool oneValueAtATime = false);

}  // namespace qlx::config
