#include "dispatcher.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "api/factory.h"
#include "config/document.h"
#include "config/reply.h"
#include "config/transaction.h"
#include "core/buffer_contract.h"
#include "core/port_config.h"
#include "core/result_codes.h"
#include "local/local_port_config.h"
#include "network/network_port_config.h"
#include "platform/sync.h"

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

// Reply data under construction, little-endian whatever the host: numbers, and values of
// variable size whole, in the units the client reads them in.
class ReplyData {
 public:
  void Number(uint32_t value) {
    const size_t at = bytes_.size();
    bytes_.resize(at + 4);
    WriteU32LE(bytes_.data() + at, value);
  }
  void Numbers(const std::vector<uint32_t>& values) {
    for (const uint32_t value : values) Number(value);
  }
  void Units(const std::u16string& units) {
    for (const char16_t unit : units) {
      bytes_.push_back(static_cast<uint8_t>(unit));
      bytes_.push_back(static_cast<uint8_t>(unit >> 8));
    }
  }
  void Bytes(const std::vector<uint8_t>& data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
  const std::vector<uint8_t>& Get() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

const char16_t* Str(const ServiceRequest& r, int i) { return r.strings[i].c_str(); }

// Runs the operation on the back-end; fills `out` for result 0.
uint32_t Run(IPortConfig& c, const ServiceRequest& r, ReplyData& out) {
  const uint32_t* n = r.numbers;
  uint32_t rc = QLX_ERR_FAILED;
  uint32_t a = 0;
  uint32_t b = 0;
  std::u16string text;
  IPortConfig::Names names;
  switch (r.command) {
    case kCmdEnumPortCapabilityValue: {
      std::vector<uint32_t> values;
      rc = c.EnumPortCapabilityValue(n[0], values);
      if (rc == QLX_OK) out.Numbers(values);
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
      rc = c.EnumPortName(names);
      if (rc == QLX_OK) out.Units(NameListUnits(names));
      return rc;
    case kCmdAddPort:
      // The client's room does not travel: the port is added, and the client fits the name.
      rc = c.AddPort(std::numeric_limits<uint32_t>::max(), text);
      break;
    case kCmdDelPort:
      return c.DelPort(Str(r, 0));
    case kCmdGetPortConfigNumber:
      rc = c.GetPortConfigNumber(Str(r, 0), n[0], &a);
      if (rc == QLX_OK) out.Number(a);
      return rc;
    case kCmdGetPortConfigString:
      rc = c.GetPortConfigString(Str(r, 0), n[0], text);
      break;
    case kCmdSetPortConfigNumber:
      return c.SetPortConfigNumber(Str(r, 0), n[0], n[1]);
    case kCmdSetPortConfigString:
      return c.SetPortConfigString(Str(r, 0), n[0], Str(r, 1));
    case kCmdDelPortConfig:
      return c.DelPortConfig(Str(r, 0), n[0]);
    case kCmdEnumCustomValue:
      rc = c.EnumCustomValue(Str(r, 0), names);
      if (rc == QLX_OK) out.Units(NameListUnits(names));
      return rc;
    case kCmdGetCustomValueNumber:
      rc = c.GetCustomValueNumber(Str(r, 0), Str(r, 1), &a);
      if (rc == QLX_OK) out.Number(a);
      return rc;
    case kCmdGetCustomValueString:
      rc = c.GetCustomValueString(Str(r, 0), Str(r, 1), text);
      break;
    case kCmdGetCustomValueBinary: {
      std::vector<uint8_t> bytes;
      rc = c.GetCustomValueBinary(Str(r, 0), Str(r, 1), bytes);
      if (rc == QLX_OK) out.Bytes(bytes);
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
  // Texts: their units and the NUL.
  if (rc == QLX_OK) out.Units(TextUnits(text));
  return rc;
}

// A value of variable size travels whole, so "too small" never does: for such an operation it
// can only be the refusal of a port list past the limit of the operations that look a port up,
// which the client reads as the failure it is.
uint32_t WireResult(const CommandInfo& command, uint32_t rc) {
  const bool variable = command.reply == ReplyForm::kNumberList || command.reply == ReplyForm::kText ||
                        command.reply == ReplyForm::kNameList || command.reply == ReplyForm::kBytes;
  return variable && rc == QLX_ERR_BUFFER_TOO_SMALL ? QLX_ERR_FAILED : rc;
}

// A whole-document request, answered with one transaction on this machine's files. A document
// the client should never have sent is refused with QLX_ERR_FAILED (QLX_ERR_INVALID_ARGUMENT
// would read as "unknown request" to the client, which would then go call by call).
uint32_t AnswerWholeDocument(const ServiceRequest& request, std::string& data) {
  // The history names who asked as far as the service knows: the protocol carries no account.
  // The service's own account does not change while it runs.
  static const std::string account = "qlxd (" + config::ProcessAccount() + ") for a client";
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

FailureReason CRequestDispatcher::Diagnose(uint32_t command, uint32_t result) {
  try {
    // A time-out is diagnosed by a probe of the file's lock that does not wait, and must not wait
    // either behind the operation that is stuck on that lock.
    if (result == QLX_ERR_TIMEOUT) return DiagnoseFailure(command, result);
    FailureReason reason;
    turns_.Run([&] { reason = DiagnoseFailure(command, result); });
    return reason;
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
    // Watching needs a connection that stays open: the server answers it; here it is unknown.
    if (command->code == kCmdWatchConfiguration) return BuildReply(request.command, QLX_ERR_INVALID_ARGUMENT);
    std::string whole;
    const bool wholeDocument = IsOwnCommand(command->code);
    turns_.Run([&] {
      try {
        if (wholeDocument) {
          rc = AnswerWholeDocument(request, whole);
          return;
        }
        // Checked in the operation's turn, which may have come late.
        if (request.receivedMs != 0 && platform::SteadyMs() - request.receivedMs >= CNetworkPortConfig::kReplyWaitMs) {
          rc = QLX_ERR_TIMEOUT;
          return;
        }
        // The deadline is of the thread that runs the operation (the turns may run it on another
        // worker's).
        const CLocalPortConfig::LockDeadline lockDeadline(
            (request.receivedMs != 0 ? request.receivedMs : platform::SteadyMs()) + kLockWaitEndMs);
        std::unique_ptr<IPortConfig> backend;
        rc = OpenBackend(u"", *command, backend);
        // A missing file that is a success (an empty port list) is a reply without data: the
        // client derives count 0 from it.
        if (backend != nullptr) rc = WireResult(*command, Run(*backend, request, data));
      } catch (...) {
        rc = QLX_ERR_FAILED;
        whole.clear();
      }
    });
    if (wholeDocument) return BuildReply(request.command, rc, whole.data(), whole.size());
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
