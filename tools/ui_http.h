// A small HTTP/1.1 server for the console of `qlx ui`: one request a connection (the reply
// closes it), on a loopback listener of the platform layer. Connections wait for their bytes in
// the platform's readiness watcher, so hundreds of slow or silent clients hold no thread; two
// threads read what arrives and four answer complete requests. A request's head must arrive
// within 10 s of the connection and the whole request within 30 s (else 408). It parses strictly
// and refuses what the console never sends: request heads over 16 KiB, bodies over 4 MiB and
// chunked bodies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qlx::tool {

struct HttpRequest {
  std::string method;  // "GET", "POST"
  std::string path;    // without the query, not decoded
  std::map<std::string, std::string> query;    // decoded
  std::map<std::string, std::string> headers;  // names in lower case, values trimmed
  std::string body;
  std::string Header(const std::string& lowerName) const;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beside the ones every reply has
};

// One connection's request while its bytes arrive, against its deadlines: the head must have
// arrived 10 s after the connection was accepted, the whole request (head and body) 30 s after.
// Times are milliseconds of one steady clock, whichever the caller keeps.
class IncomingRequest {
 public:
  enum class Verdict {
    kWaiting,   // not whole yet, and within its deadline: read on when more arrives
    kComplete,  // `request` holds it
    kRefused,   // answer `status` (408 once the deadline has passed)
    kDropped,   // the client closed its end before the request was whole: nothing to answer
  };
  explicit IncomingRequest(int64_t acceptedMs) : accepted_(acceptedMs) {}
  void Append(const char* bytes, size_t size);
  // Holds as much as a request may be: reading more would only grow the buffer.
  bool Full() const;
  // What the bytes so far make at `nowMs`; `closed` when the client has closed its end.
  Verdict Examine(int64_t nowMs, bool closed, HttpRequest& request, int& status) const;
  // A request still waiting at `nowMs` has passed its deadline.
  bool Late(int64_t nowMs) const;

 private:
  std::string data_;
  size_t headEnd_ = std::string::npos;  // where the blank line after the head starts, once it came
  int64_t accepted_;
};

// Parses the head of a request (request line and header fields, without the blank line).
// false with the status to answer (400, 405, 431, 501) when it is not acceptable.
bool ParseRequestHead(const std::string& head, HttpRequest& request, int& status);
// "a%20b+c" as "a b c"; false for a broken escape.
bool PercentDecode(const std::string& text, std::string& decoded, bool plusIsSpace);
// The reply's bytes: status line, Content-Type, Content-Length, Connection: close, the headers
// that keep a page private and in one origin, then the body.
std::string FormatResponse(const HttpResponse& response);

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Listens on 127.0.0.1:port (0: the system chooses) and serves until the process ends. Returns
// an error sentence when it cannot listen; `onListening` is called once with the bound port.
std::string ServeHttp(uint16_t port, const HttpHandler& handler, const std::function<void(uint16_t)>& onListening);

}  // namespace qlx::tool
