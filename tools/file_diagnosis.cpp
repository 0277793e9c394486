/*
 * Judges the data files before a command runs and looks for the cause of a failure afterwards.
 * RequireIntactFiles takes the paths from LocateDataFiles and asks CheckDataFile about them; there
 * the XML engine decides, and FirstFault supplies a line number once the engine has refused the
 * text. Explain chooses its inquiry by the target: WriteProblem for the data folder,
 * LocalServiceVerdict for a target beginning with ':', ProbePeer for other targets. These helpers
 * share no state and return an empty string when they have nothing to say, and Explain then leaves
 * the error as it was.
 */
#include "file_diagnosis.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "core/result_codes.h"
#include "core/ip_text.h"
#include "core/text.h"
#include "network/protocol.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/service.h"
#include "transport/service_control.h"
#include "store/durable_save.h"
#include "xml/xml_document.h"

namespace qlx::tool {

namespace {

namespace fs = std::filesystem;

fs::path PathOf(const std::string& utf8) { return fs::u8path(utf8); }

// The system's words for an errno value ("Read-only file system").
std::string Reason(int error) {
  // Codes not listed here fall through to the standard library's text for the errno value, whose
  // wording depends on the platform.
  if (error == EACCES || error == EPERM) return "access denied";
  if (error == EROFS) return "read-only file system";
  if (error == ENOSPC) return "no space left on the device";
#ifdef EDQUOT
  if (error == EDQUOT) return "disk quota exceeded";
#endif
  if (error == EBUSY) return "busy";
  return std::generic_category().message(error);
}

bool IsXmlSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }
bool IsNameStart(char16_t c) {
  // Any character from 0x80 up counts as a name character, surrogate halves included. This is
  // wider than the XML rules, so the scan does not report a fault merely because a name is not
  // ASCII.
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' || c == u':' || c >= 0x80;
}
bool IsNameChar(char16_t c) {
  return IsNameStart(c) || (c >= u'0' && c <= u'9') || c == u'-' || c == u'.';
}

// The first place where the text stops being one well-formed XML document: "at line N: what".
// Empty when this scan finds no fault (the engine may still refuse the text, for instance for
// bytes that are no characters of its encoding).
std::string FirstFault(const std::u16string& t) {
  // One pass from left to right, with i as the shared cursor. Each branch below either returns a
  // fault or moves i past the construct it recognised, so the loop always advances.
  size_t i = 0;
  const size_t n = t.size();
  auto lineAt = [&](size_t at) {
    size_t line = 1;
    for (size_t k = 0; k < at && k < n; ++k) line += t[k] == u'\n';
    return line;
  };
  auto fault = [&](size_t at, const std::string& what) { return "at line " + std::to_string(lineAt(at)) + ": " + what; };
  // Near the end of the text compare() sees a shorter piece and reports a difference, so no length
  // check is needed. The offset itself must not exceed the size, or compare() throws.
  auto starts = [&](size_t at, std::u16string_view s) { return t.compare(at, s.size(), s) == 0; };
  // Moves the caller's cursor past the name. If no name starts there, the cursor stays put and the
  // result is empty, which the callers test for.
  auto nameAt = [&](size_t& at) {
    const size_t begin = at;
    if (at < n && IsNameStart(t[at])) {
      while (at < n && IsNameChar(t[at])) ++at;
    }
    return t.substr(begin, at - begin);
  };
  // The elements still open, innermost last, each with the offset of its '<' so that a later fault
  // can name the line where the element began.
  std::vector<std::pair<std::u16string, size_t>> open;
  bool rootSeen = false;
  while (i < n) {
    const char16_t c = t[i];
    if (c == u'<') {
      // The order of these tests matters: comments and CDATA sections also begin with "<!", so
      // they must be recognised before the general declaration branch, which would end them at the
      // first '>'.
      if (starts(i, u"<?")) {
        const size_t end = t.find(u"?>", i + 2);
        if (end == std::u16string::npos) return fault(i, "a processing instruction is not closed");
        i = end + 2;
      } else if (starts(i, u"<!--")) {
        const size_t end = t.find(u"-->", i + 4);
        if (end == std::u16string::npos) return fault(i, "a comment is not closed");
        i = end + 3;
      } else if (starts(i, u"<![CDATA[")) {
        if (open.empty()) return fault(i, "a CDATA section outside the root element");
        const size_t end = t.find(u"]]>", i + 9);
        if (end == std::u16string::npos) return fault(i, "a CDATA section is not closed");
        i = end + 3;
      } else if (starts(i, u"<!")) {
        const size_t end = t.find(u'>', i + 2);
        if (end == std::u16string::npos) return fault(i, "a declaration is not closed");
        i = end + 1;
      } else if (starts(i, u"</")) {
        // The offset of the '<' is kept because i moves on while the name is read, and the fault
        // should point at the start of the tag.
        const size_t at = i;
        i += 2;
        const std::u16string name = nameAt(i);
        while (i < n && IsXmlSpace(t[i])) ++i;
        if (name.empty() || i >= n || t[i] != u'>') return fault(at, "a malformed end tag");
        if (open.empty()) return fault(at, "end tag </" + Utf16ToUtf8(name) + "> closes no element");
        // Elements must close in reverse order of opening. For <a><b></a> the stack ends in b, so
        // the message says that </a> does not close <b> and gives the line of <b>.
        if (open.back().first != name) {
          return fault(at, "end tag </" + Utf16ToUtf8(name) + "> does not close <" + Utf16ToUtf8(open.back().first) +
                               "> (line " + std::to_string(lineAt(open.back().second)) + ")");
        }
        open.pop_back();
        ++i;
      } else {
        const size_t at = i;
        ++i;
        const std::u16string name = nameAt(i);
        if (name.empty()) return fault(at, "a '<' that begins no tag");
        // An empty stack with rootSeen set means that the root element has already been closed, or
        // closed itself with "/>".
        if (open.empty() && rootSeen) return fault(at, "a second top-level element <" + Utf16ToUtf8(name) + ">");
        bool empty = false;
        for (;;) {
          // Remembers where the white space would begin, so that the test further down can tell
          // whether there was any.
          const size_t before = i;
          while (i < n && IsXmlSpace(t[i])) ++i;
          if (i >= n) return fault(at, "tag <" + Utf16ToUtf8(name) + "> is not closed");
          if (t[i] == u'>') {
            ++i;
            break;
          }
          if (starts(i, u"/>")) {
            i += 2;
            empty = true;
            break;
          }
          // No white space was skipped, yet the tag has not ended. In <a b="1"c="2"> the cursor
          // stands on c directly after the closing quote, and XML requires a space there.
          if (i == before) return fault(i, "a malformed attribute in <" + Utf16ToUtf8(name) + ">");
          const std::u16string attribute = nameAt(i);
          while (i < n && IsXmlSpace(t[i])) ++i;
          if (attribute.empty() || i >= n || t[i] != u'=') {
            return fault(i, "a malformed attribute in <" + Utf16ToUtf8(name) + ">");
          }
          ++i;
          while (i < n && IsXmlSpace(t[i])) ++i;
          if (i >= n || (t[i] != u'"' && t[i] != u'\'')) {
            return fault(i, "attribute " + Utf16ToUtf8(attribute) + " has no quoted value");
          }
          // The value ends at the same kind of quote that opened it, so the other kind may appear
          // inside.
          const size_t close = t.find(t[i], i + 1);
          // A '<' is not allowed in an attribute value, so one that comes before the closing quote
          // shows that the quote was forgotten. In <a b="x><c d="y"> the next quote belongs to d,
          // but the '<' of c comes first, and the fault is placed at b's value instead of
          // somewhere later.
          const size_t lt = t.find(u'<', i + 1);
          if (close == std::u16string::npos || (lt != std::u16string::npos && lt < close)) {
            return fault(i, "the value of attribute " + Utf16ToUtf8(attribute) + " is not closed");
          }
          i = close + 1;
        }
        // This must be tested before the push below, while an empty stack still means that the
        // element is at the top level. An element closed by "/>" is never pushed, but it still
        // counts as the root.
        if (open.empty()) rootSeen = true;
        if (!empty) open.emplace_back(name, at);
      }
    } else if (c == u'&') {
      // Checks the shape of a reference and not whether the entity exists. "&amp;" has its ';' 4
      // places on and passes; "&;" fails, and so does a ';' more than 12 places away, which more
      // likely belongs to ordinary text after a bare '&'.
      const size_t end = t.find(u';', i);
      if (end == std::u16string::npos || end == i + 1 || end - i > 12) return fault(i, "a '&' that begins no reference");
      i = end + 1;
    } else {
      if (open.empty() && !IsXmlSpace(c)) return fault(i, "text outside the root element");
      ++i;
    }
  }
  // If several elements are open at the end, the innermost one is reported, at the line of its
  // start tag.
  if (!open.empty()) {
    return fault(open.back().second, "element <" + Utf16ToUtf8(open.back().first) + "> is never closed");
  }
  if (!rootSeen) return "no root element";
  return "";
}

// Why the file, or a new file beside it, cannot be written; empty when the tool finds no reason.
// Only opens for appending (which changes nothing) and creates and removes a probe file of its
// own in the folder.
std::string WriteProblem(const fs::path& file, int& status) {
  // The filesystem calls below take this error code so that they report trouble through it instead
  // of throwing while another failure is being explained.
  std::error_code ec;
  const fs::path folder = file.parent_path();
  if (!fs::is_directory(folder, ec)) {
    status = kExitNotFound;
    return "the data folder " + folder.u8string() + " does not exist";
  }
  // Status is not set here, so the caller's initial value stands.
  if (fs::is_directory(file, ec)) {
    return file.u8string() + " is a folder, not a file";
  }
  if (fs::exists(file, ec)) {
    // A stream need not set errno when it fails to open. Clearing it first keeps a stale value
    // from being reported, and a value still 0 afterwards is taken as EACCES.
    errno = 0;
    std::ofstream existing(file, std::ios::binary | std::ios::app);
    if (!existing) {
      // Copied at once, because building the message calls other functions that may change errno.
      const int error = errno;
      status = error == ENOSPC ? kExitFailure : kExitDenied;
      return "cannot write " + file.u8string() + ": " + Reason(error != 0 ? error : EACCES);
    }
  }
  // The save writes a temporary file beside the property file.
  const fs::path probe = folder / (file.filename().u8string() + ".qlx-check");
  errno = 0;
  {
    // Opening with trunc also takes over a probe file left behind by an interrupted run.
    std::ofstream created(probe, std::ios::binary | std::ios::trunc);
    if (!created) {
      const int error = errno;
      status = error == ENOSPC ? kExitFailure : kExitDenied;
      return "cannot create files in " + folder.u8string() + ": " + Reason(error != 0 ? error : EACCES);
    }
    // Creating an empty file can succeed on a full disk, so some data is written as well. The
    // flush pushes it out of the stream's buffer, so that a refusal shows here and not unnoticed
    // in the destructor.
    const std::string room(4096, '\0');
    created.write(room.data(), static_cast<std::streamsize>(room.size()));
    created.flush();
    if (!created) {
      fs::remove(probe, ec);
      status = kExitFailure;
      return "cannot write in " + folder.u8string() + ": " + Reason(ENOSPC);
    }
  }
  // The inner block has ended, so the stream is closed before its file is removed.
  fs::remove(probe, ec);
  const uintmax_t size = fs::exists(file, ec) ? fs::file_size(file, ec) : 0;
  // On success fs::space clears ec, so the test below speaks for this call alone. If the free
  // space cannot be learned, the check is skipped.
  const fs::space_info space = fs::space(folder, ec);
  // The old file still takes up its room while the new copy is written, so its full size must be
  // free, plus 65536 bytes of margin. A file of 10000 bytes needs 75536 bytes available.
  if (!ec && space.available < size + 65536) {
    status = kExitFailure;
    return "no space left for a new copy of " + file.u8string() + " (" + std::to_string(space.available) +
           " bytes free)";
  }
  return "";
}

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
  int error = 0;
  // A host with ':' is an IPv6 address (from "[ADDRESS]:PORT").
  const bool ipv6 = host.find(':') != std::string::npos;
  platform::Ipv4Address address{};
  platform::Ipv6Address address6{};
  // Failures from here to the opening of the socket return an empty verdict: being unable to ask
  // says nothing about the peer.
  if (!platform::InitializeSockets(&error)) return "";
  if (ipv6 ? !ParseIpv6Text(Utf8ToUtf16(host), address6.bytes)
           : !platform::ResolveIpv4(Utf8ToUtf16(host), &address, &error)) {
    return "";
  }
  const platform::SocketHandle socket = ipv6 ? platform::OpenTcp6Socket(&error) : platform::OpenTcpSocket(&error);
  if (socket == platform::kInvalidSocket) return "";
  std::string verdict;
  // The socket is non-blocking so that WaitWritable can limit the wait for the connection to 1000
  // ms. A peer that cannot be reached in that time gets no verdict.
  if (platform::SetNonBlocking(socket, &error) &&
      (ipv6 ? platform::ConnectIpv6(socket, address6, port, &error)
            : platform::ConnectIpv4(socket, address, port, &error)) &&
      platform::WaitWritable(socket, 1000, &error) == 1) {
    uint8_t request[32] = {};
    // Stores a 32-bit value with its lowest byte first whatever the byte order of this machine:
    // put(0, 32) writes the bytes 20 00 00 00 in hexadecimal.
    auto put = [&](size_t at, uint32_t v) {
      for (int b = 0; b < 4; ++b) request[at + b] = static_cast<uint8_t>(v >> (8 * b));
    };
    // The first word is the size of the whole request and must stay equal to the size of the
    // array.
    put(0, 32);
    put(4, 20);
    put(16, kCmdEnumPortName);
    put(20, 12);
    // A partial send is not continued; the peer is then left unjudged.
    if (platform::SendSome(socket, request, sizeof request, &error) == static_cast<int64_t>(sizeof request)) {
      std::string reply;
      // A reply may arrive in pieces, so reading goes on until 20 bytes are there, enough for the
      // word at offset 16. Each wait lasts at most 1500 ms, and a closed connection or an error
      // ends the loop with what has arrived.
      while (reply.size() < 64 && platform::WaitReadable(socket, 1500, &error) == 1) {
        char buffer[64];
        const int64_t got = platform::ReceiveSome(socket, buffer, sizeof buffer - reply.size(), &error);
        if (got <= 0) break;
        reply.append(buffer, static_cast<size_t>(got));
        if (reply.size() >= 20) break;
      }
      // Reads a word in the byte order that put writes. The cast to uint8_t keeps a negative char
      // from spreading its sign bits over the higher bytes.
      auto word = [&](size_t at) {
        uint32_t v = 0;
        for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<uint8_t>(reply[at + b]);
        return v;
      };
      // The size test must come first, since word(16) reads up to byte 19. A reply that begins
      // with "HTTP" gives 0x50545448 as its first word, far above the limit of 1048576, and is
      // rejected.
      const bool looksLikeReply = reply.size() >= 20 && word(0) >= 28 && word(0) <= (1u << 20) &&
                                  word(16) == kCmdEnumPortName;
      // A reply of 1 to 19 bytes counts as a wrong answer too, while complete silence gets the
      // more careful wording below.
      if (!reply.empty() && !looksLikeReply) {
        std::string shown;
        for (char ch : reply.substr(0, 24)) {
          // Bytes outside printable ASCII become dots, so that a binary reply cannot upset the
          // terminal.
          shown += (ch >= 0x20 && ch < 0x7F) ? ch : '.';
        }
        verdict = "the peer at " + target + " is not the service: it answered \"" + shown + "\"";
      } else if (reply.empty()) {
        verdict = "the peer at " + target + " accepts connections but sent nothing back; it may not be the service";
      }
    }
  }
  // Every path after the socket was opened leads here, so new code above must not return early.
  platform::CloseSocket(socket);
  return verdict;
}

}  // namespace

// Builds the paths without checking that anything exists there. When found is false the paths are
// empty, so callers test it first.
DataFiles LocateDataFiles() {
  DataFiles files;
  std::u16string base;
  if (!platform::CommonAppDataFolder(base)) return files;
  const std::u16string folder = platform::JoinPath(platform::JoinPath(base, u"zorvel"), u"quillane");
  files.found = true;
  files.folder = Utf16ToUtf8(folder);
  files.properties = Utf16ToUtf8(platform::JoinPath(folder, u"qlx.properties"));
  files.capabilities = Utf16ToUtf8(platform::JoinPath(folder, u"qlx.portcapability"));
  return files;
}

// The state starts as kMissing, so returning check untouched reports a missing file.
FileCheck CheckDataFile(const std::string& path) {
  FileCheck check;
  std::error_code ec;
  const fs::path file = PathOf(path);
  if (!fs::exists(file, ec)) return check;
  if (fs::is_directory(file, ec)) {
    check.state = FileCheck::kUnreadable;
    check.detail = "it is a folder";
    return check;
  }
  CXmlDocument document;
  // An error converts to true when the read failed, so this branch handles failure.
  if (const platform::Error error = document.ReadDocumentFile(Utf8ToUtf16(path))) {
    check.state = FileCheck::kUnreadable;
    check.detail = error == platform::ErrorKind::kAccessDenied ? "access denied"
                   : error == platform::ErrorKind::kSharingViolation
                       ? "in use by another process"
                       : "it cannot be read: " + Utf16ToUtf8(platform::DescribeError(error));
    return check;
  }
  const std::u16string& text = document.DocumentText();
  bool blank = true;
  // A byte-order mark counts as blank. A text of length 0 never enters the loop and is blank as
  // well, so both end as kEmpty and not as damaged.
  for (char16_t c : text) blank = blank && (IsXmlSpace(c) || c == 0xFEFF);
  if (blank) {
    check.state = FileCheck::kEmpty;
    return check;
  }
  // Parsing must come before the two questions put to the document below. Its outcome is judged by
  // them and not by a return value.
  document.ParseDocument();
  if (IsWritablePropertyDocument(document)) {
    check.state = FileCheck::kIntact;
    return check;
  }
  check.state = FileCheck::kDamaged;
  // The engine has already refused the document, so this scan just looks for the place. If it
  // finds none, the cause is either text that the engine could not read or a well-formed document
  // with the wrong root.
  check.detail = FirstFault(text);
  if (check.detail.empty()) {
    check.detail = document.IsIllFormed() ? "it holds bytes that are no text in its encoding"
                                          : "its root element is not <xmlroot>";
  }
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

// Stops at the first damaged file, with the property file examined first. Missing, empty and
// unreadable files pass, and so does the case where the folder could not be determined.
void RequireIntactFiles(bool capabilities) {
  const DataFiles files = LocateDataFiles();
  if (!files.found) return;
  std::vector<std::string> paths{files.properties};
  if (capabilities) paths.push_back(files.capabilities);
  for (const std::string& path : paths) {
    const FileCheck check = CheckDataFile(path);
    // The library installs a leftover temporary file only where the file itself is missing, so a
    // damaged file stays damaged whatever lies beside it.
    if (check.state == FileCheck::kDamaged) {
      // The code is QLX_OK because no library call has failed. Explain has no case for that code,
      // so it would leave this sentence and its exit status alone.
      throw OperationError{QLX_OK,
                           "the file " + path + " is damaged " + check.detail +
                               "; it was left untouched (restore it from a copy, or move it away to start afresh)",
                           kExitDamaged};
    }
  }
}

// Why the service on this machine could not be reached, when its manager knows: a service that
// was started and stopped again with an error of its own failed to start, which is a different
// matter from a service that is merely absent or busy. Empty when there is nothing to add.
std::string LocalServiceVerdict() {
  platform::ServiceHandle manager;
  platform::ServiceHandle service;
  if (platform::OpenServiceManager(manager)) return "";
  if (platform::OpenServiceByName(manager, kServiceName, platform::kServiceQueryStatus, service)) return "";
  platform::ServiceStatus status;
  if (platform::QueryServiceBasicStatus(service, status)) return "";
  // A service that has not been started since the machine started has not failed either.
  const platform::Error exit = platform::Error::FromSystem(status.exitCode);
  // A verdict needs a stopped service with a real exit error. A running service, a clean stop and
  // one never started yield nothing.
  if (status.currentState != platform::kServiceStopped || exit.ok() ||
      exit == platform::ErrorKind::kServiceNeverStarted) {
    return "";
  }
  return "the service " + Utf16ToUtf8(kServiceName) + " failed to start (" +
         Utf16ToUtf8(platform::DescribeError(exit)) + "); its start-up error is in the system's event log";
}

// Rewrites the error in place; it is left unchanged wherever nothing better is known.
void Explain(const Invocation& invocation, OperationError& error) {
  if (!invocation.target.empty()) {
    if (invocation.target[0] == ':') {
      if (error.code == QLX_ERR_CONNECT_FAILED) {
        const std::string verdict = LocalServiceVerdict();
        if (!verdict.empty()) {
          error.sentence = verdict;
          error.status = kExitUnreachable;
        }
      }
      return;
    }
    // ProbePeer opens a connection of its own and may take several seconds, so it runs for these
    // codes alone, where a peer that is not the service is a plausible cause.
    if (error.code == QLX_ERR_TIMEOUT || error.code == QLX_ERR_FAILED || error.code == QLX_ERR_NOT_CONNECTED ||
        error.code == QLX_ERR_SEND_FAILED) {
      const std::string verdict = ProbePeer(invocation.target);
      if (!verdict.empty()) {
        error.sentence = verdict;
        error.status = kExitUnreachable;
      }
    }
    return;
  }
  const DataFiles files = LocateDataFiles();
  if (!files.found) return;
  switch (error.code) {
    case QLX_ERR_FILE_BUSY:
      error.sentence = "the file " + files.properties +
                       " is busy: another process held its lock for 5 seconds; try again";
      return;
    case QLX_ERR_FILE_ACCESS_DENIED:
      error.sentence = "access to " + files.properties + " was denied";
      return;
    case QLX_ERR_FAILED:
    case QLX_ERR_VALUE_UNAVAILABLE:
    case QLX_ERR_NO_FREE_PORT_NAME:
      break;
    default:
      return;
  }
  // Of the three codes let through above, QLX_ERR_FAILED is always followed up, the other two just
  // when the failed operation was a write. An unavailable value during a read therefore does not
  // lead to a write test.
  if (!error.write && error.code != QLX_ERR_FAILED) return;
  int status = kExitFailure;
  const std::string problem = WriteProblem(PathOf(files.properties), status);
  if (problem.empty()) return;
  // The reason is appended here, not substituted as in the other branches, so the original
  // sentence stays in front.
  error.sentence += ": " + problem;
  error.status = status;
}

}  // namespace qlx::tool
