// The console's HTTP server: strict parsing, one request a connection, a deadline per request.
#include "ui_http.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "core/text.h"
#include "platform/listener.h"

namespace qlx::tool {

namespace {

constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 4 * 1024 * 1024;
// A request's head must have arrived this long after the connection was accepted, and the whole
// request (head and body) this long after: a client that sends slowly holds nothing longer.
constexpr int64_t kHeadDeadlineMs = 10000;
constexpr int64_t kRequestDeadlineMs = 30000;
// Connections kept open while their requests arrive; beyond it the one closest to its deadline
// is closed to make room. Far more than the threads: a waiting connection costs no thread.
constexpr size_t kMaxOpenConnections = 768;
// Threads that read what has arrived, and threads that answer complete requests.
constexpr int kReaders = 2;
constexpr int kWorkers = 4;
// How long an answered connection is given to close its end before it is closed.
constexpr uint32_t kLingerMs = 500;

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

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The connections of one server, from accept to answer. A connection waits in the readiness
// watcher while its request arrives, costing no thread; a reader takes what has arrived when it
// is readable; a complete request goes to a worker. The accepting thread also closes what passed
// its deadline.
class Server {
 public:
  explicit Server(const HttpHandler& handler) : handler_(handler) {}

  // Serves until the listener stops; an error sentence when the watch cannot start.
  std::string Run(platform::TcpListener& listener) {
    if (const platform::Error rc = watcher_.Start()) {
      return "cannot watch connections: " + Utf16ToUtf8(platform::DescribeError(rc));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i) threads.emplace_back([this] { ReadLoop(); });
    for (int i = 0; i < kWorkers; ++i) threads.emplace_back([this] { WorkLoop(); });
    threads.emplace_back([this] { CloseLoop(); });
    int64_t lastSweep = NowMs();
    for (;;) {
      std::unique_ptr<platform::ServerConnection> connection;
      const platform::Error accepted = listener.Accept(connection, 200);
      if (!accepted) {
        Admit(std::move(connection));
      } else if (accepted == platform::ErrorKind::kAborted) {
        break;
      } else if (accepted != platform::ErrorKind::kTimedOut) {
        // Out of descriptors, most likely: room is made, and the client waiting is taken next.
        EvictOne();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (NowMs() - lastSweep >= 200) {
        lastSweep = NowMs();
        Sweep();
      }
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
    }
    workReady_.notify_all();
    closeReady_.notify_all();
    watcher_.Interrupt();
    for (auto& thread : threads) thread.join();
    watcher_.Stop();
    return "the listener stopped";
  }

 private:
  enum class State { kWatched, kRunning, kArming, kReadyWhileArming };
  struct Pending {
    explicit Pending(int64_t accepted) : request(accepted) {}
    std::unique_ptr<platform::ServerConnection> connection;
    IncomingRequest request;
    State state = State::kRunning;
  };
  struct Job {
    std::unique_ptr<platform::ServerConnection> connection;
    HttpRequest request;
    int status = 0;  // an error to answer instead of calling the handler
  };

  void Admit(std::unique_ptr<platform::ServerConnection> connection) {
    auto pending = std::make_unique<Pending>(NowMs());
    pending->connection = std::move(connection);
    pending->state = State::kArming;
    Pending* p = pending.get();
    uint64_t token = 0;
    bool full = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      token = nextToken_++;
      pending_.emplace(token, std::move(pending));
      full = pending_.size() > kMaxOpenConnections;
    }
    if (full) EvictOne();
    Arm(token, p);
  }

  // Watches the connection again; when bytes are there already, a reader is told at once.
  void Arm(uint64_t token, Pending* p) {
    const auto outcome = watcher_.Watch(*p->connection, token);
    bool again = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (outcome == platform::ReadinessWatcher::WatchOutcome::kFailed) {
        Remove(token);
        return;
      }
      if (outcome == platform::ReadinessWatcher::WatchOutcome::kReady || p->state == State::kReadyWhileArming) {
        p->state = State::kRunning;
        again = true;
      } else {
        p->state = State::kWatched;
      }
    }
    if (again) Serve(token, p);
  }

  // Under the lock: drops a connection (it is closed when the returned owner goes).
  std::unique_ptr<Pending> Remove(uint64_t token) {
    const auto found = pending_.find(token);
    if (found == pending_.end()) return nullptr;
    std::unique_ptr<Pending> p = std::move(found->second);
    pending_.erase(found);
    watcher_.Forget(*p->connection);
    return p;
  }

  void ReadLoop() {
    uint64_t token = 0;
    while (watcher_.Next(token)) {
      Pending* p = nullptr;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto found = pending_.find(token);
        if (found == pending_.end()) continue;  // closed meanwhile
        p = found->second.get();
        if (p->state == State::kArming) {
          p->state = State::kReadyWhileArming;
          continue;
        }
        if (p->state != State::kWatched) continue;
        p->state = State::kRunning;
      }
      Serve(token, p);
    }
  }

  // Takes what has arrived on a connection that this thread runs.
  void Serve(uint64_t token, Pending* p) {
    char buffer[16384];
    bool closed = false;
    for (;;) {
      size_t got = 0;
      const auto outcome = p->connection->Read(buffer, sizeof buffer, 0, &got);
      if (outcome == platform::ServerConnection::ReadOutcome::kTimeout) break;
      if (outcome == platform::ServerConnection::ReadOutcome::kClosed) {
        closed = true;
        break;
      }
      p->request.Append(buffer, got);
      if (p->request.Full()) break;
    }
    Job job;
    const IncomingRequest::Verdict verdict = p->request.Examine(NowMs(), closed, job.request, job.status);
    if (verdict == IncomingRequest::Verdict::kWaiting) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        p->state = State::kArming;
      }
      return Arm(token, p);
    }
    std::unique_ptr<Pending> owner;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      owner = Remove(token);
    }
    if (owner == nullptr || verdict == IncomingRequest::Verdict::kDropped) return;
    if (verdict == IncomingRequest::Verdict::kComplete) job.status = 0;
    job.connection = std::move(owner->connection);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      jobs_.push_back(std::move(job));
    }
    workReady_.notify_one();
  }

  // Closes the connections whose requests did not arrive in time, with 408.
  void Sweep() {
    const int64_t now = NowMs();
    std::vector<std::unique_ptr<Pending>> late;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      std::vector<uint64_t> tokens;
      for (const auto& [token, p] : pending_) {
        if (p->state == State::kWatched && p->request.Late(now)) tokens.push_back(token);
      }
      for (uint64_t token : tokens) late.push_back(Remove(token));
      for (auto& p : late) closing_.push_back(std::move(p->connection));
    }
    if (!late.empty()) closeReady_.notify_one();
  }

  // Answers the late connections with 408 and closes them, away from the accepting thread.
  void CloseLoop() {
    const std::string bytes = FormatResponse(ErrorResponse(408));
    for (;;) {
      std::unique_ptr<platform::ServerConnection> connection;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        closeReady_.wait(lock, [this] { return stopping_ || !closing_.empty(); });
        if (stopping_) return;
        connection = std::move(closing_.front());
        closing_.pop_front();
      }
      connection->Write(bytes.data(), bytes.size());
    }
  }

  // Closes the waiting connection that has waited longest, to make room for a new one.
  void EvictOne() {
    std::unique_ptr<Pending> victim;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Tokens grow with the time of acceptance: the first one watched has waited longest.
      uint64_t oldest = 0;
      for (const auto& [token, p] : pending_) {
        if (p->state == State::kWatched) {
          oldest = token;
          break;
        }
      }
      if (oldest != 0) victim = Remove(oldest);
    }
  }

  void WorkLoop() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        workReady_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      HttpResponse response;
      if (job.status != 0) {
        response = ErrorResponse(job.status);
      } else {
        try {
          response = handler_(job.request);
        } catch (...) {
          response = ErrorResponse(500);
        }
      }
      const std::string bytes = FormatResponse(response);
      if (job.connection->Write(bytes.data(), bytes.size())) job.connection->Finish(kLingerMs);
    }
  }

  const HttpHandler& handler_;
  platform::ReadinessWatcher watcher_;
  std::mutex mutex_;
  std::condition_variable workReady_;
  std::condition_variable closeReady_;
  std::deque<std::unique_ptr<platform::ServerConnection>> closing_;
  std::map<uint64_t, std::unique_ptr<Pending>> pending_;
  std::deque<Job> jobs_;
  uint64_t nextToken_ = 1;
  bool stopping_ = false;
};

}  // namespace

void IncomingRequest::Append(const char* bytes, size_t size) {
  // The blank line may begin in what came before.
  const size_t from = data_.size() < 3 ? 0 : data_.size() - 3;
  data_.append(bytes, size);
  if (headEnd_ == std::string::npos) headEnd_ = data_.find("\r\n\r\n", from);
}

bool IncomingRequest::Full() const { return data_.size() > kMaxHead + kMaxBody + 4; }

bool IncomingRequest::Late(int64_t nowMs) const {
  return nowMs - accepted_ >= (headEnd_ != std::string::npos ? kRequestDeadlineMs : kHeadDeadlineMs);
}

IncomingRequest::Verdict IncomingRequest::Examine(int64_t nowMs, bool closed, HttpRequest& request,
                                                  int& status) const {
  // What the bytes make whatever the time: a whole request, one refused, or not yet one.
  const auto waiting = [&] {
    if (closed) return Verdict::kDropped;
    if (!Late(nowMs)) return Verdict::kWaiting;
    status = 408;
    return Verdict::kRefused;
  };
  const auto refused = [&](int code) {
    status = code;
    return closed ? Verdict::kDropped : Verdict::kRefused;
  };
  // Until 4 bytes past the limit, the blank line may still begin within it.
  if (headEnd_ == std::string::npos) return data_.size() >= kMaxHead + 4 ? refused(431) : waiting();
  if (headEnd_ > kMaxHead) return refused(431);
  request = HttpRequest{};
  if (!ParseRequestHead(data_.substr(0, headEnd_), request, status)) return refused(status);
  size_t length = 0;
  const std::string lengthText = request.Header("content-length");
  if (!lengthText.empty()) {
    if (lengthText.size() > 9 ||
        !std::all_of(lengthText.begin(), lengthText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return refused(400);
    }
    length = std::stoul(lengthText);
    if (length > kMaxBody) return refused(413);
  } else if (request.method == "POST") {
    return refused(411);
  }
  if (data_.size() - (headEnd_ + 4) < length) return waiting();
  request.body = data_.substr(headEnd_ + 4, length);
  return Verdict::kComplete;
}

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

bool ParseRequestHead(const std::string& head, HttpRequest& request, int& status) {
  status = 400;
  size_t lineEnd = head.find("\r\n");
  const std::string line = head.substr(0, lineEnd);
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
    while (begin <= query.size()) {
      size_t end = query.find('&', begin);
      if (end == std::string::npos) end = query.size();
      const std::string pair = query.substr(begin, end - begin);
      if (!pair.empty()) {
        const size_t equals = pair.find('=');
        std::string name;
        std::string value;
        if (!PercentDecode(pair.substr(0, equals), name, true)) return false;
        if (equals != std::string::npos && !PercentDecode(pair.substr(equals + 1), value, true)) return false;
        // A name given twice is ambiguous: refuse rather than guess which one counts.
        if (!request.query.emplace(name, value).second) return false;
      }
      begin = end + 1;
    }
  }
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string field = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    if (field.empty()) continue;
    if (field[0] == ' ' || field[0] == '\t') return false;  // obsolete line folding
    const size_t colon = field.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    const std::string name = Lower(field.substr(0, colon));
    for (char c : name) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    }
    const std::string value = Trim(field.substr(colon + 1));
    // A lone CR or LF would end the line for another reader (a proxy, a log), and a NUL ends a
    // text: a value holding one means something else to each of them.
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return false;
    // Host, Origin and the length decide what a request may do: each may be given once only.
    if (!request.headers.emplace(name, value).second &&
        (name == "host" || name == "origin" || name == "content-length" || name == "sec-fetch-site" ||
         name == "x-qlx-token" || name == "cookie" || name == "content-type")) {
      return false;
    }
  }
  // Named at all, even empty: a reader that takes it for chunked would find another body.
  if (request.headers.count("transfer-encoding") != 0) {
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
  onListening(listener.BoundAddress().port);
  Server server(handler);
  return server.Run(listener);
}

}  // namespace qlx::tool
