// qlx::Watch for C++17: each change of a target's configuration as it happens. Header-only.
//
//   qlx::Watch watch(u"");                           // this machine's files; u"host:port": qlxd
//   while (std::optional<qlx::Change> change = watch.next()) {
//     // change->action "set", change->port u"LMVPRT001", change->name u"BaudRate", ...
//   }
//   watch.stop();                                    // from any thread: next() then ends
//
//   std::thread t = qlx::Watch::run(watch, [](const qlx::Change& c) { ... });   // a callback
//
// The watch runs the qlx command line as `qlx [--target TARGET] watch --json [PORT...]` (the
// program given, else `qlx` on the PATH), so this machine's change notices, the held connection to
// qlxd and the reading at an interval against a service that does not know the watch request are
// all the tool's. A watch that cannot start, or that ends with a failure, throws
// qlx::watch_error with the tool's message and exit status.
#ifndef QLX_WATCH_HPP
#define QLX_WATCH_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "detail/text.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#endif

#ifndef _WIN32
extern char** environ;
#endif

namespace qlx {

// A value before or after a change: a number, a string, or bytes (custom binary values).
using WatchValue = std::variant<uint32_t, std::u16string, std::vector<uint8_t>>;

struct Change {
  std::string action;  // "add-port", "delete-port", "set", "unset", "set-custom", "delete-custom"
  std::u16string port;
  std::u16string name;  // the setting's catalogue name, or the custom value's key; empty for a port
  bool custom = false;  // `name` is a custom value's key
  std::optional<WatchValue> before;  // none: it was not there
  std::optional<WatchValue> after;   // none: it is gone
  // A setting's value that is its default: the port does not store it (or stores the default),
  // and a reader of the setting gets this value.
  bool before_default = false;
  bool after_default = false;
};

class watch_error : public std::runtime_error {
 public:
  watch_error(const std::string& message, int status) : std::runtime_error(message), status_(status) {}
  // The tool's exit status (4: the service could not be reached), or -1 when it did not run.
  int status() const noexcept { return status_; }

 private:
  int status_;
};

namespace watch_detail {

// The little JSON the tool's lines hold: objects, strings, numbers, true, false, null.
struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kObject, kArray } kind = kNull;
  uint64_t number = 0;
  bool boolean = false;
  std::string text;
  std::vector<std::pair<std::string, Json>> members;
  std::vector<Json> items;

  const Json* find(const char* key) const {
    for (const auto& m : members) {
      if (m.first == key) return &m.second;
    }
    return nullptr;
  }
};

class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : s_(text) {}
  bool read(Json& out) {
    if (!value(out, 0)) return false;
    space();
    return at_ == s_.size();
  }

 private:
  void space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\r' || s_[at_] == '\n')) ++at_;
  }
  bool literal(const char* word) {
    const std::string w(word);
    if (s_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }
  bool hex4(uint32_t& v) {
    if (at_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[at_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }
  bool string(std::string& out) {
    if (at_ >= s_.size() || s_[at_] != '"') return false;
    ++at_;
    while (at_ < s_.size()) {
      const char c = s_[at_++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_ >= s_.size()) return false;
      const char e = s_[at_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && s_.compare(at_, 2, "\\u") == 0) {
            at_ += 2;
            uint32_t low = 0;
            if (!hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          detail::put_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool value(Json& out, int depth) {
    if (depth > 32) return false;
    space();
    if (at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '{' || c == '[') {
      const bool object = c == '{';
      out.kind = object ? Json::kObject : Json::kArray;
      ++at_;
      space();
      if (at_ < s_.size() && s_[at_] == (object ? '}' : ']')) {
        ++at_;
        return true;
      }
      for (;;) {
        Json item;
        if (object) {
          space();
          std::string key;
          if (!string(key)) return false;
          space();
          if (at_ >= s_.size() || s_[at_++] != ':') return false;
          if (!value(item, depth + 1)) return false;
          out.members.emplace_back(std::move(key), std::move(item));
        } else {
          if (!value(item, depth + 1)) return false;
          out.items.push_back(std::move(item));
        }
        space();
        if (at_ >= s_.size()) return false;
        const char next = s_[at_++];
        if (next == ',') continue;
        return next == (object ? '}' : ']');
      }
    }
    if (c == '"') {
      out.kind = Json::kString;
      return string(out.text);
    }
    if (c >= '0' && c <= '9') {
      out.kind = Json::kNumber;
      while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') {
        out.number = out.number * 10 + static_cast<uint64_t>(s_[at_++] - '0');
      }
      return true;
    }
    if (literal("true")) {
      out.kind = Json::kBool;
      out.boolean = true;
      return true;
    }
    if (literal("false")) {
      out.kind = Json::kBool;
      return true;
    }
    return literal("null");
  }

  const std::string& s_;
  std::size_t at_ = 0;
};

inline std::u16string utf16_of(const std::string& utf8) {
  std::u16string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = 0xFFFD;
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > utf8.size()) {
      n = 1;
    } else {
      cp = n == 1 ? b : (b & (0xFF >> (n + 1)));
      for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    i += n;
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

inline std::string utf8_of(const std::u16string& units) { return detail::utf8_of_units(units); }

// "01 ff" (pairs of hexadecimal digits, spaces between them ignored).
inline std::vector<uint8_t> bytes_of(const std::string& hex) {
  std::vector<uint8_t> out;
  int high = -1;
  for (const char c : hex) {
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::optional<WatchValue> value_of(const Json* json, bool custom) {
  if (json == nullptr || json->kind == Json::kNull) return std::nullopt;
  if (custom && json->kind == Json::kObject) {
    const Json* type = json->find("type");
    const Json* value = json->find("value");
    if (type == nullptr || value == nullptr) return std::nullopt;
    if (value->kind == Json::kNumber) return WatchValue(static_cast<uint32_t>(value->number));
    if (type->text == "binary") return WatchValue(bytes_of(value->text));
    return WatchValue(utf16_of(value->text));
  }
  if (json->kind == Json::kNumber) return WatchValue(static_cast<uint32_t>(json->number));
  return WatchValue(utf16_of(json->text));
}

inline std::string text_of(const Json* json) { return json != nullptr ? json->text : std::string(); }

#ifdef _WIN32
// One argument quoted for CommandLineToArgvW and the C runtime: backslashes doubled before a
// quote and at the end, quotes escaped.
inline std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++slashes;
      ++i;
    }
    if (i == arg.size()) {
      out.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

inline std::wstring wide_of(const std::string& utf8) {
  const std::u16string units = utf16_of(utf8);
  return std::wstring(units.begin(), units.end());
}
#endif

}  // namespace watch_detail

class Watch {
 public:
  // Starts `qlx [--target TARGET] watch --json [PORT...]`; `program` empty: qlx on the PATH.
  // Throws watch_error when it cannot start or ends at once (the target cannot be reached).
  explicit Watch(const std::u16string& target = u"", const std::vector<std::u16string>& ports = {},
                 const std::string& program = "") {
    std::vector<std::string> args = {program.empty() ? std::string("qlx") : program};
    if (!target.empty()) {
      args.push_back("--target");
      args.push_back(watch_detail::utf8_of(target));
    }
    args.push_back("watch");
    args.push_back("--json");
    // Port names after "--", so that none is read as an option.
    if (!ports.empty()) args.push_back("--");
    for (const auto& port : ports) args.push_back(watch_detail::utf8_of(port));
    spawn(args);
    std::string line;
    while (read_line(line)) {
      watch_detail::Json json;
      if (!line.empty() && line[0] == '{' && watch_detail::JsonReader(line).read(json)) {
        path_ = watch_detail::text_of(json.find("path"));
        return;
      }
      note(line);
    }
    finish();
    throw watch_error(messages_.empty() ? std::string("qlx watch ended before it began") : messages_, status_);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    stop();
    finish();
  }

  // How the tool watches: "local", "service" or "polling".
  const std::string& path() const { return path_; }

  // The next change; blocks until one comes. An empty optional once the watch has ended: after
  // stop(), or (throwing watch_error instead) when the tool ended with a failure.
  std::optional<Change> next() {
    std::string line;
    while (read_line(line)) {
      watch_detail::Json json;
      if (line.empty() || line[0] != '{' || !watch_detail::JsonReader(line).read(json)) {
        note(line);
        continue;
      }
      if (watch_detail::text_of(json.find("event")) != "change") continue;
      Change change;
      change.action = watch_detail::text_of(json.find("action"));
      change.port = watch_detail::utf16_of(watch_detail::text_of(json.find("port")));
      change.custom = json.find("key") != nullptr;
      change.name = watch_detail::utf16_of(watch_detail::text_of(json.find(change.custom ? "key" : "setting")));
      change.before = watch_detail::value_of(json.find("before"), change.custom);
      change.after = watch_detail::value_of(json.find("after"), change.custom);
      change.before_default = watch_detail::text_of(json.find("before_source")) == "default";
      change.after_default = watch_detail::text_of(json.find("after_source")) == "default";
      return change;
    }
    finish();
    if (!stopped() && status_ != 0) {
      throw watch_error(messages_.empty() ? "qlx watch ended with status " + std::to_string(status_) : messages_,
                        status_);
    }
    return std::nullopt;
  }

  // Ends the watch from any thread; next() then returns an empty optional.
  void stop() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopped_) return;
    stopped_ = true;
#ifdef _WIN32
    if (process_ != nullptr) TerminateProcess(process_, 0);
#else
    if (pid_ > 0) kill(pid_, SIGTERM);
#endif
  }

  // Calls `callback` for each change on a thread of its own, until the watch ends; join the
  // thread after stop(). A watch_error ends the thread quietly (the callback is not called).
  static std::thread run(Watch& watch, std::function<void(const Change&)> callback) {
    return std::thread([&watch, callback = std::move(callback)] {
      try {
        while (std::optional<Change> change = watch.next()) callback(*change);
      } catch (const watch_error&) {
      }
    });
  }

 private:
  bool stopped() {
    std::lock_guard<std::mutex> guard(mutex_);
    return stopped_;
  }

  void note(const std::string& line) {
    if (line.rfind("qlx: watching", 0) == 0 || line.rfind("qlx: the service does not know", 0) == 0) return;
    if (!messages_.empty()) messages_ += "\n";
    messages_ += line;
  }

  bool read_line(std::string& line) {
    line.clear();
    for (;;) {
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        line = pending_.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pending_.erase(0, end + 1);
        return true;
      }
      char buffer[4096];
#ifdef _WIN32
      DWORD got = 0;
      if (read_ == nullptr || !ReadFile(read_, buffer, sizeof buffer, &got, nullptr) || got == 0) return false;
#else
      ssize_t got;
      do {
        got = read_ >= 0 ? ::read(read_, buffer, sizeof buffer) : -1;
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return false;
#endif
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

#ifdef _WIN32
  void spawn(const std::vector<std::string>& args) {
    std::wstring command;
    for (const auto& a : args) {
      if (!command.empty()) command += L' ';
      command += watch_detail::quote_argument(watch_detail::wide_of(a));
    }
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE write = nullptr;
    if (!CreatePipe(&read_, &write, &inherit, 0)) throw watch_error("cannot make a pipe for qlx watch", -1);
    SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
    HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = write;
    startup.hStdError = write;
    PROCESS_INFORMATION info = {};
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(L'\0');
    const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                        &startup, &info);
    const DWORD error = GetLastError();
    CloseHandle(write);
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    if (!started) {
      CloseHandle(read_);
      read_ = nullptr;
      throw watch_error("cannot run " + args[0] + " (error " + std::to_string(error) + ")", -1);
    }
    CloseHandle(info.hThread);
    process_ = info.hProcess;
  }

  void finish() {
    if (read_ != nullptr) {
      CloseHandle(read_);
      read_ = nullptr;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    if (process_ != nullptr) {
      WaitForSingleObject(process_, INFINITE);
      DWORD code = 0;
      GetExitCodeProcess(process_, &code);
      status_ = static_cast<int>(code);
      CloseHandle(process_);
      process_ = nullptr;
    }
  }

  HANDLE read_ = nullptr;
  HANDLE process_ = nullptr;
#else
  void spawn(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) throw watch_error("cannot make a pipe for qlx watch", -1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> argv;
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      throw watch_error("cannot run " + args[0] + " (error " + std::to_string(rc) + ")", -1);
    }
    read_ = fds[0];
    pid_ = pid;
  }

  void finish() {
    if (read_ >= 0) {
      close(read_);
      read_ = -1;
    }
    // Under the lock, so that stop() never signals a process id that has been reaped.
    std::lock_guard<std::mutex> guard(mutex_);
    if (pid_ > 0) {
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
    }
  }

  int read_ = -1;
  pid_t pid_ = -1;
#endif

  std::mutex mutex_;
  bool stopped_ = false;
  std::string path_;
  std::string pending_;
  std::string messages_;
  int status_ = 0;
};

}  // namespace qlx

#endif  // QLX_WATCH_HPP
