// The console's HTTP server: strict parsing, one request a connection.
#include "ui_http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <thread>

#include "core/text.h"
#include "platform/listener.h"

namespace qlx::tool {

namespace {

constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 4 * 1024 * 1024;
constexpr uint32_t kReadTimeoutMs = 10000;
// Connections served at the same time; more wait in the listener's backlog.
constexpr int kMaxConnections = 16;

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 0x7F can have.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Strips spaces and tabs only. A text of nothing but blanks moves begin up to end and gives an
// empty string.
std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

// Gives 0 to 15, or -1 for a character that is no hex digit; PercentDecode relies on the negative
// value to spot a broken escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Error";
  }
}

HttpResponse ErrorResponse(int status) {
  HttpResponse response;
  response.status = status;
  response.contentType = "text/plain; charset=utf-8";
  response.body = std::string(Reason(status)) + "\n";
  return response;
}

void Reply(platform::ServerConnection& connection, const HttpResponse& response) {
  const std::string bytes = FormatResponse(response);
  if (connection.Write(bytes.data(), bytes.size())) connection.Finish(1000);
}

// Every path ends in at most one reply. A peer that closes before its request is complete gets
// none, while a Read that runs into kReadTimeoutMs is answered with 408.
void ServeConnection(platform::ServerConnection& connection, const HttpHandler& handler) {
  std::string data;
  size_t headEnd = std::string::npos;
  char buffer[8192];
  while (headEnd == std::string::npos) {
    size_t got = 0;
    const auto outcome = connection.Read(buffer, sizeof buffer, kReadTimeoutMs, &got);
    if (outcome == platform::ServerConnection::ReadOutcome::kTimeout) return Reply(connection, ErrorResponse(408));
    if (outcome == platform::ServerConnection::ReadOutcome::kClosed) return;
    data.append(buffer, got);
    // The search covers all of data, not just the new bytes, so a blank line split across two
    // reads is still found.
    headEnd = data.find("\r\n\r\n");
    if (headEnd == std::string::npos && data.size() > kMaxHead) return Reply(connection, ErrorResponse(431));
  }
  // The check in the loop is skipped once the blank line turns up. With 16000 bytes read and the
  // blank line at 20000 in the next block, only this test sees that the head is over 16384.
  if (headEnd > kMaxHead) return Reply(connection, ErrorResponse(431));
  HttpRequest request;
  int status = 400;
  if (!ParseRequestHead(data.substr(0, headEnd), request, status)) return Reply(connection, ErrorResponse(status));
  size_t length = 0;
  const std::string lengthText = request.Header("content-length");
  if (!lengthText.empty()) {
    // At most nine digits are let through, so std::stoul cannot overflow or throw below. 4194304
    // is the largest length accepted, 4194305 gives 413, and ten digits give 400.
    if (lengthText.size() > 9 || !std::all_of(lengthText.begin(), lengthText.end(), [](char c) {
          return c >= '0' && c <= '9';
        })) {
      return Reply(connection, ErrorResponse(400));
    }
    length = std::stoul(lengthText);
    if (length > kMaxBody) return Reply(connection, ErrorResponse(413));
  } else if (request.method == "POST") {
    return Reply(connection, ErrorResponse(411));
  }
  // The last read may have brought part of the body along with the head; the 4 skips the blank
  // line's own bytes.
  request.body = data.substr(headEnd + 4);
  while (request.body.size() < length) {
    size_t got = 0;
    const auto outcome = connection.Read(buffer, sizeof buffer, kReadTimeoutMs, &got);
    if (outcome == platform::ServerConnection::ReadOutcome::kTimeout) return Reply(connection, ErrorResponse(408));
    if (outcome == platform::ServerConnection::ReadOutcome::kClosed) return;
    request.body.append(buffer, got);
  }
  // The loop above has made the body at least length bytes long, so this only cuts off surplus
  // bytes. A GET without Content-Length ends up with an empty body.
  request.body.resize(length);
  HttpResponse response;
  // An exception that left a detached thread would end the whole process, so whatever the handler
  // throws becomes a 500.
  try {
    response = handler(request);
  } catch (...) {
    response = ErrorResponse(500);
  }
  Reply(connection, response);
}

}  // namespace

// The lookup is exact, so the name must be passed in lower case. A missing field and one with an
// empty value look the same to the caller.
std::string HttpRequest::Header(const std::string& lowerName) const {
  const auto found = headers.find(lowerName);
  return found == headers.end() ? std::string() : found->second;
}

// Clears decoded before it reads text, so the two must be different strings. After false, decoded
// holds the part before the broken escape.
bool PercentDecode(const std::string& text, std::string& decoded, bool plusIsSpace) {
  decoded.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2 and fails, while "%41" passes and
      // gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= text.size()) return false;
      const int high = HexDigit(text[i + 1]);
      const int low = HexDigit(text[i + 2]);
      if (high < 0 || low < 0) return false;
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      decoded += ' ';
    } else {
      decoded += c;
    }
  }
  return true;
}

// Status starts at 400, so a bare return false means a malformed head; only the method and
// transfer-encoding checks change it. It has meaning only after false, when request may be partly
// filled.
bool ParseRequestHead(const std::string& head, HttpRequest& request, int& status) {
  status = 400;
  size_t lineEnd = head.find("\r\n");
  const std::string line = head.substr(0, lineEnd);
  // The line is cut at its first and last space. In "GET / HTTP/1.1" these are at 3 and 5, which
  // leaves "/" as the target; further spaces stay inside the target and are refused by the
  // character check below.
  const size_t firstSpace = line.find(' ');
  const size_t lastSpace = line.rfind(' ');
  if (firstSpace == std::string::npos || lastSpace == firstSpace) return false;
  request.method = line.substr(0, firstSpace);
  const std::string target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  const std::string version = line.substr(lastSpace + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  if (target.empty() || target[0] != '/') return false;
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return false;
  }
  if (request.method != "GET" && request.method != "POST") {
    status = 405;
    return false;
  }
  const size_t question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos) {
    const std::string query = target.substr(question + 1);
    size_t begin = 0;
    // The test is <= so that a trailing & is read as one more, empty pair. For "a=1&b", of size 5,
    // begin goes 0, 4, 6 and the loop ends.
    while (begin <= query.size()) {
      size_t end = query.find('&', begin);
      if (end == std::string::npos) end = query.size();
      const std::string pair = query.substr(begin, end - begin);
      if (!pair.empty()) {
        const size_t equals = pair.find('=');
        std::string name;
        std::string value;
        // The pair is split at its first = before decoding, so "a=b=c" gives the value "b=c" and
        // an escaped & or = stays data. Names are compared after decoding, so "a" and "%61" count
        // as the same name.
        if (!PercentDecode(pair.substr(0, equals), name, true)) return false;
        if (equals != std::string::npos && !PercentDecode(pair.substr(equals + 1), value, true)) return false;
        // A name given twice is ambiguous: refuse rather than guess which one counts.
        if (!request.query.emplace(name, value).second) return false;
      }
      begin = end + 1;
    }
  }
  // lineEnd is the line break before the next field; npos means that the line just handled was the
  // last one.
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string field = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    if (field.empty()) continue;
    if (field[0] == ' ' || field[0] == '\t') return false;  // obsolete line folding
    const size_t colon = field.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    // Lower case makes names match whatever their spelling. The check that follows also refuses a
    // blank before the colon, as in "Host : x".
    const std::string name = Lower(field.substr(0, colon));
    for (char c : name) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    }
    const std::string value = Trim(field.substr(colon + 1));
    // Host, Origin and the length decide what a request may do: each may be given once only.
    if (!request.headers.emplace(name, value).second &&
        (name == "host" || name == "origin" || name == "content-length" || name == "sec-fetch-site" ||
         name == "x-qlx-token" || name == "content-type")) {
      // Other repeated fields are let through, and emplace keeps their first value.
      return false;
    }
  }
  // ServeConnection finds the end of a body by Content-Length alone, so it could not read one sent
  // in a transfer coding.
  if (!request.Header("transfer-encoding").empty()) {
    status = 501;
    return false;
  }
  return true;
}

// Header names and values are written as they are, so a handler must supply them without line
// breaks. Content-Length counts the bytes of the body, not its characters.
std::string FormatResponse(const HttpResponse& response) {
  std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + Reason(response.status) + "\r\n";
  text += "Content-Type: " + response.contentType + "\r\n";
  text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  text += "Connection: close\r\n";
  text += "Cache-Control: no-store\r\n";
  text += "X-Content-Type-Options: nosniff\r\n";
  text += "X-Frame-Options: DENY\r\n";
  text += "Referrer-Policy: no-referrer\r\n";
  text += "Cross-Origin-Opener-Policy: same-origin\r\n";
  text += "Cross-Origin-Resource-Policy: same-origin\r\n";
  // Scripts, styles and fetches may come from this server only, which fits a page that loads
  // /app.js and /app.css. Inline script or style added to the page would be blocked by the
  // browser.
  text +=
      "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
      "connect-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'\r\n";
  for (const auto& [name, value] : response.headers) text += name + ": " + value + "\r\n";
  text += "\r\n";
  text += response.body;
  return text;
}

std::string ServeHttp(uint16_t port, const HttpHandler& handler, const std::function<void(uint16_t)>& onListening) {
  platform::TcpListener listener;
  const platform::ListenAddress address{{127, 0, 0, 1}, port};
  if (const platform::Error rc = listener.Listen(address)) {
    return "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + Utf16ToUtf8(platform::DescribeError(rc)) +
           (port != 0 ? "; is another program using the port? --port 0 lets the system choose one" : "");
  }
  // Called after Listen has succeeded, so that with port 0 the caller learns the port the system
  // chose.
  onListening(listener.BoundAddress().port);
  // Shared ownership keeps the counter alive for detached threads that still run after this
  // function returns. The handler is captured by reference, so the caller must keep it alive for
  // them.
  auto active = std::make_shared<std::atomic<int>>(0);
  for (;;) {
    std::unique_ptr<platform::ServerConnection> connection;
    const platform::Error accepted = listener.Accept(connection, 1000);
    if (accepted == platform::ErrorKind::kTimedOut) continue;
    if (accepted) {
      if (accepted == platform::ErrorKind::kAborted) break;
      // The pause keeps an error that persists from turning the loop into a busy one.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    while (active->load() >= kMaxConnections) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Only this thread adds to the counter, so it cannot pass kMaxConnections between the test
    // above and this step.
    ++*active;
    std::thread([connection = std::move(connection), &handler, active]() mutable {
      ServeConnection(*connection, handler);
      // The connection is destroyed before the counter drops, so a slot becomes free only when its
      // connection is gone.
      connection.reset();
      --*active;
    }).detach();
  }
  return "the listener stopped";
}

}  // namespace qlx::tool
