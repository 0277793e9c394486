#include "file_diagnosis.h"

#include <vector>

#include "client.h"
#include "core/ip_text.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "diagnosis/failure_reason.h"
#include "network/message.h"
#include "network/protocol.h"
#include "platform/net.h"
#include "platform/pipe.h"
#include "platform/service.h"
#include "platform/sync.h"
#include "transport/channel.h"
#include "transport/service_control.h"

namespace qlx::tool {

namespace {

// Splits a target into host and port. On failure the result is empty and port is 0, and ProbePeer
// gives up on either.
std::string TargetHost(const std::string& target, uint16_t& port) {
  const std::u16string wide = Utf8ToUtf16(target);
  std::u16string_view host;
  std::u16string_view portText;
  port = 0;
  if (!SplitTarget(wide, &host, &portText)) return "";
  port = static_cast<uint16_t>(ParseSignedDecimal(portText));
  return Utf16ToUtf8(host);
}

// Sends one port-list request to the peer as the library would and looks at what comes back.
// "": the peer answered as the service does (or could not be asked); otherwise what it is.
std::string ProbePeer(const std::string& target) {
  uint16_t port = 0;
  const std::string host = TargetHost(target, port);
  if (host.empty() || port == 0) return "";
  // A host with ':' is an IPv6 address (from "[ADDRESS]:PORT").
  const bool ipv6 = host.find(':') != std::string::npos;
  platform::Ipv4Address address{};
  platform::Ipv6Address address6{};
  if (platform::InitializeSockets()) return "";
  if (ipv6 ? !ParseIpv6Text(Utf8ToUtf16(host), address6.bytes)
           : static_cast<bool>(platform::ResolveIpv4(Utf8ToUtf16(host), &address))) {
    return "";
  }
  platform::Socket owner;
  if (ipv6 ? platform::OpenTcp6Socket(&owner) : platform::OpenTcpSocket(&owner)) return "";
  const platform::SocketHandle socket = owner.Get();
  platform::Error error;
  std::string verdict;
  if (!platform::SetNonBlocking(socket) &&
      !(ipv6 ? platform::ConnectIpv6(socket, address6, port) : platform::ConnectIpv4(socket, address, port)) &&
      platform::WaitWritable(socket, 1000, &error) == 1) {
    uint8_t request[32] = {};
    auto put = [&](size_t at, uint32_t v) {
      for (int b = 0; b < 4; ++b) request[at + b] = static_cast<uint8_t>(v >> (8 * b));
    };
    put(0, 32);
    put(4, 20);
    put(16, kCmdEnumPortName);
    put(20, 12);
    if (platform::SendSome(socket, request, sizeof request, &error) == static_cast<int64_t>(sizeof request)) {
      std::string reply;
      while (reply.size() < 64 && platform::WaitReadable(socket, 1500, &error) == 1) {
        char buffer[64];
        const int64_t got = platform::ReceiveSome(socket, buffer, sizeof buffer - reply.size(), &error);
        if (got <= 0) break;
        reply.append(buffer, static_cast<size_t>(got));
        if (reply.size() >= 20) break;
      }
      auto word = [&](size_t at) {
        uint32_t v = 0;
        for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<uint8_t>(reply[at + b]);
        return v;
      };
      const bool looksLikeReply =
          reply.size() >= 20 && word(0) >= 28 && word(0) <= (1u << 20) && word(16) == kCmdEnumPortName;
      if (!reply.empty() && !looksLikeReply) {
        std::string shown;
        for (char ch : reply.substr(0, 24)) {
          shown += (ch >= 0x20 && ch < 0x7F) ? ch : '.';
        }
        verdict = "the peer at " + target + " is not the service: it answered \"" + shown + "\"";
      } else if (reply.empty()) {
        verdict = "the peer at " + target + " accepts connections but sent nothing back; it may not be the service";
      }
    }
  }
  return verdict;
}

// What the service said, or why it could not be asked.
struct ServiceAnswer {
  LinkFault link;      // kNone: connected and a frame came back
  bool known = false;  // the service answered the request: `reason` holds its answer
  FailureReason reason;
};

// Asks the service of `target`, on a connection of its own, why `command` failed with `result`
// (the export's connection is closed by now). A service that does not know the request answers
// it with a failure, which leaves `known` false.
ServiceAnswer AskService(const std::string& target, uint32_t command, uint32_t result) {
  ServiceAnswer answer;
  std::u16string_view host;
  std::u16string_view portText;
  const std::u16string wide = Utf8ToUtf16(target);
  if (!SplitTarget(wide, &host, &portText)) return answer;
  CChannel channel;
  if (channel.Open(std::u16string(host), static_cast<uint16_t>(ParseSignedDecimal(portText))) != 0) {
    answer.link = channel.Fault();
    return answer;
  }
  std::vector<uint8_t> message;
  if (BuildRequest(Request(kCmdFailureReason).Number(command).Number(result), &message) != 0) return answer;
  if (channel.WriteAll(message.data(), message.size()) != 0) {
    answer.link = LinkFault{LinkFailure::kClosed, 0};
    return answer;
  }
  const uint32_t deadline = platform::TickCount() + 3000;
  Reply reply;
  if (channel.ReadFrame(deadline, kMaxClientFrameSize, &reply) != 0) {
    answer.link = channel.Fault();
    return answer;
  }
  if (!AnswersCommand(reply, kCmdFailureReason)) return answer;
  std::u16string text;
  if (ReadReplyText(reply, text) != QLX_OK) return answer;
  answer.known = DecodeFailureReason(text, &answer.reason);
  return answer;
}

std::string ServiceName(const Invocation& invocation) {
  if (invocation.target.empty() || invocation.target[0] == ':') return "the local service";
  return "the service at " + invocation.target;
}

std::string HostOf(const std::string& target) {
  uint16_t port = 0;
  return TargetHost(target, port);
}

// The sentence and exit status of a connection that failed for `fault`.
void ApplyLinkFault(const Invocation& invocation, const LinkFault& fault, OperationError& error) {
  const std::string service = ServiceName(invocation);
  const std::string pipe = Utf16ToUtf8(platform::LocalPipeName());
  const std::string words = Utf16ToUtf8(platform::DescribeError(platform::Error::FromSystem(fault.systemCode)));
  switch (fault.kind) {
    case LinkFailure::kNone:
      return;
    case LinkFailure::kRefused:
      error.sentence = service + " could not be reached: the connection was refused (nothing listens on that port)";
      error.status = kExitUnreachable;
      return;
    case LinkFailure::kNoSuchHost:
      error.sentence = service + " could not be reached: no such host '" + HostOf(invocation.target) + "' (" +
                       Utf16ToUtf8(platform::ResolveErrorText(platform::Error::FromSystem(fault.systemCode))) + ")";
      error.status = kExitUnreachable;
      return;
    case LinkFailure::kDenied: {
      const std::string group = Utf16ToUtf8(platform::PipeGroupName(platform::LocalPipeName()));
      error.sentence =
          "permission denied on the local service's " +
          std::string(platform::ClientStartsService() ? "pipe " : "socket ") + pipe +
          (group.empty() ? "; ask an administrator for access"
                         : "; join the group " + group + " (usermod -aG " + group + " NAME, then log in again)");
      error.status = kExitDenied;
      return;
    }
    case LinkFailure::kNoPipe:
      error.sentence = platform::ClientStartsService()
                           ? "the local service does not run: its pipe " + pipe +
                                 " is not there; start it with 'sc start " + Utf16ToUtf8(kServiceName) +
                                 "' as an administrator"
                           : "the local service does not run: there is no socket " + pipe +
                                 "; start it with 'systemctl enable --now qlxd.socket' (or run 'qlxd run')";
      error.status = kExitUnreachable;
      return;
    case LinkFailure::kNotInstalled:
      error.sentence =
          "the service " + Utf16ToUtf8(kServiceName) + " is not installed; run qlxd install as an administrator";
      error.status = kExitUnreachable;
      return;
    case LinkFailure::kCannotStart:
      error.sentence = "the service " + Utf16ToUtf8(kServiceName) + " failed to start (" + words +
                       "); its start-up error is in the system's event log";
      error.status = kExitUnreachable;
      return;
    case LinkFailure::kTimedOut:
      error.sentence = service + " did not answer in time";
      error.status = kExitTimedOut;
      return;
    case LinkFailure::kClosedMidReply:
      error.sentence = service + " closed the connection in the middle of a reply";
      error.status = kExitBrokenReply;
      return;
    case LinkFailure::kClosed:
    case LinkFailure::kNotTheService: {
      const std::string verdict = invocation.target[0] == ':' ? std::string() : ProbePeer(invocation.target);
      if (!verdict.empty()) {
        error.sentence = verdict;
        error.status = kExitNotTheService;
      } else if (fault.kind == LinkFailure::kNotTheService) {
        error.sentence = "the peer at " + invocation.target + " is not the service: its reply is not of the protocol";
        error.status = kExitNotTheService;
      } else {
        error.sentence = service + " closed the connection without a reply";
        error.status = kExitBrokenReply;
      }
      return;
    }
    case LinkFailure::kOther:
      error.sentence = service + " could not be reached: " + words;
      error.status = kExitUnreachable;
      return;
  }
}

// The results whose sentence a reason can make more precise.
bool MayHaveAReason(uint32_t code) {
  switch (code) {
    case QLX_ERR_FAILED:
    case QLX_ERR_VALUE_UNAVAILABLE:
    case QLX_ERR_NO_FREE_PORT_NAME:
    case QLX_ERR_FILE_BUSY:
    case QLX_ERR_FILE_ACCESS_DENIED:
    case QLX_ERR_FILE_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

bool IsConnectionCode(uint32_t code) {
  return code == QLX_ERR_CONNECT_FAILED || code == QLX_ERR_TIMEOUT || code == QLX_ERR_SEND_FAILED ||
         code == QLX_ERR_NOT_CONNECTED;
}

}  // namespace

DataFiles LocateDataFiles() {
  DataFiles files;
  const DataFilePaths paths = DataFilePathsNow();
  if (paths.folder.empty()) return files;
  files.found = true;
  files.folder = paths.folder;
  files.properties = paths.properties;
  files.capabilities = paths.capabilities;
  return files;
}

FileCheck CheckDataFile(const std::string& path) {
  const qlx::FileCheck found = qlx::CheckDataFile(path);
  FileCheck check;
  check.state = static_cast<FileCheck::State>(found.state);
  check.detail = found.line != 0 ? "at line " + std::to_string(found.line) + ": " + found.detail : found.detail;
  return check;
}

// This lists the exceptions, so a newly added command has its files checked unless it is named
// here.
bool NeedsIntactFiles(const std::string& command) {
  return command != "help" && command != "version" && command != "settings" && command != "where" &&
         command != "check" && command != "ui";  // the console checks the files for each request
}

bool NeedsIntactCapabilities(const std::string& command) {
  // Here the list works the other way round: a new command that reads the capability file must be
  // added, or that file goes unchecked.
  for (const char* name : {"show", "get", "set", "caps", "capvalue", "export", "apply", "diff"}) {
    if (command == name) return true;
  }
  return false;
}

void RequireIntactFiles(bool capabilities) {
  const DataFiles files = LocateDataFiles();
  if (!files.found) return;
  std::vector<std::string> paths{files.properties};
  if (capabilities) paths.push_back(files.capabilities);
  for (const std::string& path : paths) {
    const qlx::FileCheck check = qlx::CheckDataFile(path);
    // The library installs a leftover temporary file only where the file itself is missing, so a
    // damaged file stays damaged whatever lies beside it. The library refuses the file the same
    // way (0x80000001), so the line is the one a call would end with.
    if (check.state == qlx::FileCheck::kDamaged) {
      FailureReason reason;
      reason.kind = FailureReason::kDamaged;
      reason.file = path;
      reason.line = check.line;
      reason.words = check.detail;
      OperationError error{QLX_ERR_FAILED, ""};
      ApplyReason(reason, "", error);
      throw error;
    }
  }
}

void ApplyReason(const FailureReason& reason, const std::string& where, OperationError& error) {
  const std::string file = reason.file + where;
  const std::string wrote = (reason.folder ? "cannot create files in " : "cannot write ") + file + ": " + reason.words;
  switch (reason.kind) {
    case FailureReason::kNone:
    case FailureReason::kNoCapabilityFile:
      // The result code's sentence says it (and names 'qlxd install' for the capability file).
      return;
    case FailureReason::kDamaged:
      error.sentence = "the file " + file + " is damaged" +
                       (reason.line != 0 ? " at line " + std::to_string(reason.line) : std::string()) + ": " +
                       reason.words +
                       "; it was left untouched (restore it from a copy, or move it away to start afresh)";
      error.status = kExitDamaged;
      return;
    case FailureReason::kBusy:
      error.sentence = "the file " + file + " is busy: another process held its lock throughout the wait; try again";
      error.status = kExitDenied;
      return;
    case FailureReason::kDenied:
      if (error.code == QLX_ERR_FILE_ACCESS_DENIED) {
        error.sentence = "access to " + file + " was denied";
      } else {
        error.sentence += ": " + wrote;
      }
      error.status = kExitDenied;
      return;
    case FailureReason::kReadOnly:
      error.sentence += ": " + wrote;
      error.status = kExitDenied;
      return;
    case FailureReason::kNoSpace:
      error.sentence += ": " + wrote;
      error.status = kExitFailure;
      return;
    case FailureReason::kNoFolder:
      error.sentence += ": the data folder " + file + " does not exist";
      error.status = kExitNotFound;
      return;
  }
}

void Explain(const Invocation& invocation, OperationError& error) {
  const LastFailure last = CClient::LastFailureWith(error.code);
  // Only the failure of a call just made has a reason to ask for; the tool's own refusals have
  // their words already.
  if (error.code == QLX_OK || last.command == 0) return;
  if (invocation.target.empty()) {
    if (MayHaveAReason(error.code)) ApplyReason(DiagnoseFailure(last.command, error.code), "", error);
    return;
  }
  if (!MayHaveAReason(error.code) && !IsConnectionCode(error.code)) return;
  const ServiceAnswer answer = AskService(invocation.target, last.command, error.code);
  if (answer.link.kind != LinkFailure::kNone) {
    // The service answered the call itself: a second connection that fails says nothing of it
    // (a service that knows only the protocol's twenty commands may close on our request).
    if (IsConnectionCode(error.code)) ApplyLinkFault(invocation, answer.link, error);
  } else if (answer.known) {
    ApplyReason(answer.reason, " on " + invocation.target, error);
  }
  // Nothing more found: the code's own words, "did not answer in time", and their status.
  if (error.code == QLX_ERR_TIMEOUT && error.status < 0) error.status = kExitTimedOut;
}

}  // namespace qlx::tool
