#include "dispatcher.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>

#include "api/factory.h"
#include "config/document.h"
#include "config/reply.h"
#include "config/transaction.h"
#include "api/missing_file.h"
#include "core/port_config.h"
#include "core/result_codes.h"
#include "core/scoped_lock.h"
#include "local/local_port_config.h"
#include "network/network_port_config.h"

namespace qlx::service {

namespace {

// The exports' argument checks that a request can fail, from the command's row of the protocol
// table: names and keys must not be empty. (Output pointers do not travel; the split has checked
// the presence of every string and of the binary value's bytes.)
bool ArgumentsValid(const CommandInfo& command, const ServiceRequest& r) {
  const char16_t* strings[wire::kMaxStrings] = {};
  for (uint32_t i = 0; i < r.stringCount && i < wire::kMaxStrings; ++i) strings[i] = r.strings[i].c_str();
  return r.stringCount == command.strings &&
         StringArgumentsValid(command, strings, static_cast<uint32_t>(r.bytes.size()), r.bytes.data());
}

// A client waits CNetworkPortConfig::kReplyWaitMs for the reply to each command of the table,
// from before the service reads it: the lock of a file is waited for until kLockWaitEndMs after
// the read, so that a busy file is answered as such while the client still waits, and an
// operation is not begun once the client has stopped waiting (a change made then would be one
// that its caller was told had failed).
constexpr uint64_t kLockWaitEndMs = CNetworkPortConfig::kReplyWaitMs - 1000;

uint64_t SteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Reply data under construction, little-endian whatever the host.
class ReplyData {
 public:
  void Number(uint32_t value) {
    const size_t at = bytes_.size();
    bytes_.resize(at + 4);
    WriteU32LE(bytes_.data() + at, value);
  }
  void Units(const std::vector<char16_t>& units, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      bytes_.push_back(static_cast<uint8_t>(units[i]));
      bytes_.push_back(static_cast<uint8_t>(units[i] >> 8));
    }
  }
  void Bytes(const std::vector<uint8_t>& data, uint32_t count) {
    bytes_.insert(bytes_.end(), data.begin(), data.begin() + count);
  }
  const std::vector<uint8_t>& Get() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// The whole value of an operation with the buffer contract: the needed size first (no buffer),
// then a buffer of that size. The caller's own capacity does not travel, so the reply always
// carries everything. `call(count, buffer)` runs the operation on one back-end, whose file and
// lock stay the same between the two calls.
template <typename T, typename Call>
uint32_t FetchWhole(Call call, std::vector<T>& data, uint32_t& count) {
  count = 0;
  uint32_t rc = call(&count, nullptr);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (rc != QLX_OK && rc != QLX_ERR_BUFFER_TOO_SMALL) return rc;
    if (rc == QLX_OK && count == 0) return rc;
    data.assign(std::max<uint32_t>(count, 1), T());
    uint32_t capacity = count;
    rc = call(&capacity, data.data());
    count = capacity;
    if (rc == QLX_OK) return rc;
  }
  // The size kept changing: never true of a loaded file, and "too small" must not travel.
  return rc == QLX_ERR_BUFFER_TOO_SMALL ? QLX_ERR_FAILED : rc;
}

const char16_t* Str(const ServiceRequest& r, int i) { return r.strings[i].c_str(); }

// Runs the operation on the back-end; fills `out` for result 0.
uint32_t Run(IPortConfig& c, const ServiceRequest& r, ReplyData& out) {
  const uint32_t* n = r.numbers;
  uint32_t rc = QLX_ERR_FAILED;
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t count = 0;
  std::vector<char16_t> units;
  switch (r.command) {
    case kCmdEnumPortCapabilityValue: {
      std::vector<uint32_t> values;
      rc = FetchWhole([&](uint32_t* cnt, uint32_t* buf) { return c.EnumPortCapabilityValue(n[0], cnt, buf); }, values,
                      count);
      if (rc == QLX_OK) {
        for (uint32_t i = 0; i < count; ++i) out.Number(values[i]);
      }
      return rc;
    }
    case kCmdGetPortCapabilityRange:
      rc = c.GetPortCapabilityRange(n[0], &a, &b);
      if (rc == QLX_OK) {
        out.Number(a);
        out.Number(b);
      }
      return rc;
    case kCmdGetPortCapabilityDefault:
      rc = c.GetPortCapabilityDefault(n[0], &a);
      if (rc == QLX_OK) out.Number(a);
      return rc;
    case kCmdGetPortCapabilityValue:
      rc = c.GetPortCapabilityValue(Str(r, 0), n[0], n[1], &a);
      if (rc == QLX_OK) out.Number(a);
      return rc;
    case kCmdEnumPortName:
      rc = FetchWhole([&](uint32_t* cnt, char16_t* buf) { return c.EnumPortName(cnt, buf); }, units, count);
      break;
    case kCmdAddPort:
      rc = FetchWhole([&](uint32_t* cnt, char16_t* buf) { return c.AddPort(cnt, buf); }, units, count);
      break;
    case kCmdDelPort:
      return c.DelPort(Str(r, 0));
    case kCmdGetPortConfigNumber:
      rc = c.GetPortConfigNumber(Str(r, 0), n[0], &a);
      if (rc == QLX_OK) out.Number(a);
      return rc;
    case kCmdGetPortConfigString:
      rc = FetchWhole([&](uint32_t* cnt, char16_t* buf) { return c.GetPortConfigString(Str(r, 0), n[0], cnt, buf); },
                      units, count);
      break;
    case kCmdSetPortConfigNumber:
      return c.SetPortConfigNumber(Str(r, 0), n[0], n[1]);
    case kCmdSetPortConfigString:
      return c.SetPortConfigString(Str(r, 0), n[0], Str(r, 1));
    case kCmdDelPortConfig:
      return c.DelPortConfig(Str(r, 0), n[0]);
    case kCmdEnumCustomValue:
      rc = FetchWhole([&](uint32_t* cnt, char16_t* buf) { return c.EnumCustomValue(Str(r, 0), cnt, buf); }, units,
                      count);
      break;
    case kCmdGetCustomValueNumber:
      rc = c.GetCustomValueNumber(Str(r, 0), Str(r, 1), &a);
      if (rc == QLX_OK) out.Number(a);
      return rc;
    case kCmdGetCustomValueString:
      rc = FetchWhole(
          [&](uint32_t* cnt, char16_t* buf) { return c.GetCustomValueString(Str(r, 0), Str(r, 1), cnt, buf); }, units,
          count);
      break;
    case kCmdGetCustomValueBinary: {
      std::vector<uint8_t> bytes;
      rc = FetchWhole(
          [&](uint32_t* cnt, uint8_t* buf) { return c.GetCustomValueBinary(Str(r, 0), Str(r, 1), cnt, buf); }, bytes,
          count);
      if (rc == QLX_OK) out.Bytes(bytes, count);
      return rc;
    }
    case kCmdSetCustomValueNumber:
      return c.SetCustomValueNumber(Str(r, 0), Str(r, 1), n[0]);
    case kCmdSetCustomValueString:
      return c.SetCustomValueString(Str(r, 0), Str(r, 1), Str(r, 2));
    case kCmdSetCustomValueBinary:
      return c.SetCustomValueBinary(Str(r, 0), Str(r, 1), static_cast<uint32_t>(r.bytes.size()), r.bytes.data());
    case kCmdDelCustomValue:
      return c.DelCustomValue(Str(r, 0), Str(r, 1));
    default:
      return QLX_ERR_INVALID_ARGUMENT;
  }
  // Text and name lists: every unit the local back-end counted, terminating NULs included.
  if (rc == QLX_OK) out.Units(units, count);
  return rc;
}

// A whole-document request, answered with one transaction on this machine's files. A document
// the client should never have sent is refused with QLX_ERR_FAILED (QLX_ERR_INVALID_ARGUMENT
// would read as "unknown request" to the client, which would then go call by call).
uint32_t AnswerWholeDocument(const ServiceRequest& request, std::string& data) {
  // The history names who asked as far as the service knows: the protocol carries no account.
  const std::string account = "qlxd (" + config::ProcessAccount() + ") for a client";
  switch (request.command) {
    case kCmdExportConfiguration:
      data = config::WriteExportReply(config::ReadLocalConfiguration());
      return QLX_OK;
    case kCmdReadHistory:
      data = config::WriteHistoryReply(config::ReadLocalHistory());
      return QLX_OK;
    case kCmdRollbackConfiguration:
      data = config::WriteTransactionReply(
          config::RunLocalRollback(request.numbers[0], (request.numbers[1] & kApplyRun) != 0, account));
      return QLX_OK;
    default:
      break;
  }
  config::Configuration desired;
  try {
    const std::string text(request.bytes.begin(), request.bytes.end());
    desired = config::ReadDocument(text, "request", config::Vocabulary());
  } catch (const config::DocumentError&) {
    return QLX_ERR_FAILED;
  }
  const uint32_t flags = request.numbers[0];
  const config::PlanOptions options{(flags & kApplyPrune) != 0, (flags & kApplyForce) != 0};
  data = config::WriteTransactionReply(
      config::RunLocalTransaction(desired, options, (flags & kApplyRun) != 0, nullptr, account));
  return QLX_OK;
}

}  // namespace

void CFifoLock::Enter() {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t ticket = nextTicket_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

void CFifoLock::Leave() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++serving_;
  }
  turn_.notify_all();
}

FailureReason CRequestDispatcher::Diagnose(uint32_t command, uint32_t result) {
  try {
    // A time-out is diagnosed by a probe of the file's lock that does not wait, and must not wait
    // either behind the operation that is stuck on that lock.
    if (result == QLX_ERR_TIMEOUT) return DiagnoseFailure(command, result);
    CScopedLock<CFifoLock> lock(&lock_);
    return DiagnoseFailure(command, result);
  } catch (...) {
    return FailureReason();
  }
}

std::vector<uint8_t> CRequestDispatcher::Answer(const ServiceRequest& request) {
  uint32_t rc = QLX_ERR_FAILED;
  ReplyData data;
  try {
    const CommandInfo* command = FindCommand(request.command);
    // FailureReason is answered by the server, which knows the connection it came on.
    if (command == nullptr || request.command == kCmdFailureReason || !ArgumentsValid(*command, request)) {
      return BuildReply(request.command, QLX_ERR_INVALID_ARGUMENT);
    }
    CScopedLock<CFifoLock> lock(&lock_);
    // Watching needs a connection that stays open: the server answers it; here it is unknown.
    if (command->code == kCmdWatchConfiguration) return BuildReply(request.command, QLX_ERR_INVALID_ARGUMENT);
    if (IsOwnCommand(command->code)) {
      std::string whole;
      rc = AnswerWholeDocument(request, whole);
      return BuildReply(request.command, rc, whole.data(), whole.size());
    }
    if (request.receivedMs != 0 && SteadyMs() - request.receivedMs >= CNetworkPortConfig::kReplyWaitMs) {
      return BuildReply(request.command, QLX_ERR_TIMEOUT);
    }
    const CLocalPortConfig::LockDeadline lockDeadline(request.receivedMs != 0 ? request.receivedMs + kLockWaitEndMs
                                                                              : SteadyMs() + kLockWaitEndMs);
    IPortConfig* raw = nullptr;
    rc = CreatePortConfig(u"", FileNameOf(*command), command->createIfMissing, &raw);
    if (rc != QLX_OK) {
      uint32_t noPorts = 0;
      rc = TranslateFactoryResult(rc, command->missing, &noPorts);
      // An empty port list is a reply without data: the client derives count 0 from it.
    } else {
      std::unique_ptr<IPortConfig> backend(raw);
      rc = Run(*backend, request, data);
    }
  } catch (const std::bad_alloc&) {
    rc = QLX_ERR_FAILED;
  } catch (...) {
    rc = QLX_ERR_FAILED;
  }
  try {
    return BuildReply(request.command, rc, data.Get().data(), data.Get().size());
  } catch (...) {
    return std::vector<uint8_t>();
  }
}

}  // namespace qlx::service
