// The console's JSON interface through its handler, as the browser reaches it (right Host, the
// session token, same origin), against the local files in a temporary data folder made for this
// process: two ports with settings and custom values, and the capability file of the tree. What an
// input changes in the folder is put back after it (and the folder then checked byte for byte), so
// each input meets the same files.
// Properties:
//   - the handler answers every request (an exception escaping it would be a 500 to the page);
//   - an interface reply is 200 or 400 with a JSON object whose "ok" is true or false, and a
//     failure says why in "error";
//   - a request refused (400), a read, a difference, or a reply that says "nothing was changed"
//     or "nothing was stored" leaves every file of the data folder byte for byte as it was;
//   - after an apply that succeeded, the difference to the same document is empty.
// Input: byte 0 chooses the call; the rest is its JSON body (a POST) or its query (a GET).
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "ui.h"
#include "ui_http.h"

namespace {

namespace fs = std::filesystem;
using qlx::tool::HttpRequest;
using qlx::tool::HttpResponse;

constexpr uint16_t kPort = 48123;
const char kSession[] = "5e551011";

struct Call {
  const char* method;
  const char* path;
  bool changes;  // may change the files when it succeeds
};
const Call kCalls[] = {
    {"GET", "/api/info", false},  {"GET", "/api/targets", false},    {"GET", "/api/ports", false},
    {"GET", "/api/port", false},  {"GET", "/api/export", false},     {"GET", "/api/compare", false},
    {"POST", "/api/add", true},   {"POST", "/api/delete", true},     {"POST", "/api/set", true},
    {"POST", "/api/unset", true}, {"POST", "/api/custom/set", true}, {"POST", "/api/custom/delete", true},
    {"POST", "/api/diff", false}, {"POST", "/api/apply", true},
};

using Files = std::map<std::string, std::string>;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

Files Snapshot(const fs::path& root) {
  Files files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = ReadAll(entry.path());
  }
  return files;
}

// Puts back what differs from `files` (`now` is what the folder holds): removes what was added,
// writes what changed or went missing.
void Restore(const fs::path& root, const Files& files, const Files& now) {
  for (const auto& [name, bytes] : now) {
    if (files.count(name) == 0) fs::remove(root / name);
  }
  std::vector<fs::path> folders;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory()) folders.push_back(entry.path());
  }
  // Deepest first, so that a folder emptied by the removal of its own new folders goes as well.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    const std::string name = fs::relative(*it, root).string() + "/";
    bool kept = false;
    for (const auto& [file, bytes] : files) kept = kept || file.compare(0, name.size(), name) == 0;
    if (!kept) fs::remove_all(*it);
  }
  for (const auto& [name, bytes] : files) {
    const auto found = now.find(name);
    if (found != now.end() && found->second == bytes) continue;
    const fs::path path = root / name;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      // Not a finding of the target: the machine's disk is full or the folder was taken away.
      std::fprintf(stderr, "cannot put %s back in the data folder\n", path.c_str());
      std::abort();
    }
  }
}

struct Fixture {
  fs::path root;
  Files files;
  qlx::tool::HttpHandler handler;
};

HttpRequest Request(const std::string& method, const std::string& path, const std::string& body) {
  HttpRequest request;
  request.method = method;
  request.path = path;
  request.headers["host"] = "127.0.0.1:" + std::to_string(kPort);
  request.headers["x-qlx-token"] = kSession;
  if (method == "POST") {
    request.headers["origin"] = "http://127.0.0.1:" + std::to_string(kPort);
    request.headers["sec-fetch-site"] = "same-origin";
    request.headers["content-type"] = "application/json";
    request.body = body;
  }
  return request;
}

void RemoveFolder();

Fixture& Setup() {
  static Fixture* fixture = [] {
    auto* made = new Fixture;
    // The temporary folder a caller names; else memory when the machine offers it: every change
    // is saved durably, and there that costs nothing.
    std::error_code none;
    const bool named = std::getenv("TMPDIR") != nullptr && std::getenv("TMPDIR")[0] != '\0';
    const fs::path base =
        !named && fs::is_directory("/dev/shm", none) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "qlx-console-fuzz-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    made->root = pattern;
    // The library and the tool find the local files through this variable: nothing outside the
    // folder is read or written for the local target.
    setenv("QLX_COMMON_APPDATA", made->root.c_str(), 1);
    const fs::path folder = made->root / "zorvel" / "quillane";
    fs::create_directories(folder);
    fs::copy_file(QLX_CAPABILITY_FILE, folder / "qlx.portcapability");
    made->handler = qlx::tool::ConsoleHandler({"local"}, kPort, kSession);
    const char* const setup[][2] = {
        {"/api/add", R"({})"},
        {"/api/add", R"({})"},
        {"/api/set", R"({"port": "LMVPRT001", "setting": "BaudRate", "value": "9600"})"},
        {"/api/set", R"({"port": "LMVPRT002", "setting": "PortName", "value": "bench rig"})"},
        {"/api/custom/set", R"({"port": "LMVPRT001", "key": "Label", "type": "string", "value": "east wall"})"},
        {"/api/custom/set", R"({"port": "LMVPRT002", "key": "Blob", "type": "binary", "value": "00 7f ff"})"},
    };
    for (const auto& [path, body] : setup) {
      const HttpResponse response = made->handler(Request("POST", path, body));
      const nlohmann::json reply = nlohmann::json::parse(response.body, nullptr, false);
      if (response.status != 200 || !reply.is_object() || reply.value("ok", false) != true) {
        std::fprintf(stderr, "the fixture's %s %s failed: %d %s\n", path, body, response.status, response.body.c_str());
        std::abort();
      }
    }
    made->files = Snapshot(made->root);
    std::atexit(RemoveFolder);
    return made;
  }();
  return *fixture;
}

void RemoveFolder() {
  std::error_code ignored;
  fs::remove_all(Setup().root, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Fixture& fixture = Setup();
  const Call& call = kCalls[data[0] % (sizeof kCalls / sizeof kCalls[0])];
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  HttpRequest request = Request(call.method, call.path, rest);
  if (std::string(call.method) == "GET") {
    // The query as the request parser takes it apart.
    HttpRequest parsed;
    int status = 0;
    const std::string head = std::string("GET ") + call.path + "?" + rest + " HTTP/1.1\r\nHost: x";
    if (!qlx::tool::ParseRequestHead(head, parsed, status)) return 0;
    request.query = parsed.query;
  }

  HttpResponse response;
  try {
    response = fixture.handler(request);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "the handler threw: %s\n", error.what());
    FUZZ_CHECK(!"the handler lets no exception out");
  }
  // QLX_FUZZ_SHOW=1 prints each reply, for a look at what a seed meets.
  static const bool show = std::getenv("QLX_FUZZ_SHOW") != nullptr;
  if (show) std::fprintf(stderr, "%s %s -> %d %s\n", call.method, call.path, response.status, response.body.c_str());
  FUZZ_CHECK(response.status == 200 || response.status == 400);
  const nlohmann::json reply = nlohmann::json::parse(response.body, nullptr, false);
  FUZZ_CHECK(reply.is_object() && reply.contains("ok") && reply["ok"].is_boolean());
  const bool ok = reply["ok"].get<bool>();
  if (!ok) {
    FUZZ_CHECK(reply.contains("error") && reply["error"].is_string() && !reply["error"].get<std::string>().empty());
  }
  FUZZ_CHECK(response.status == 200 || !ok);

  const std::string error = ok ? "" : reply["error"].get<std::string>();
  const bool nothingChanged = response.status == 400 || !call.changes ||
                              error.find("nothing was changed") != std::string::npos ||
                              error.find("nothing was stored") != std::string::npos;
  // Each input meets the fixture's files: what an input changed is put back after it, and checked.
  struct PutBack {
    Fixture& fixture;
    ~PutBack() {
      const Files now = Snapshot(fixture.root);
      if (now == fixture.files) return;
      Restore(fixture.root, fixture.files, now);
      FUZZ_CHECK(Snapshot(fixture.root) == fixture.files);
    }
  } putBack{fixture};
  if (nothingChanged) FUZZ_CHECK(Snapshot(fixture.root) == fixture.files);
  // An apply that went through leaves no difference to its document behind.
  if (ok && std::string(call.path) == "/api/apply") {
    nlohmann::json diff = nlohmann::json::parse(rest);
    diff.erase("expect");
    const HttpResponse again = fixture.handler(Request("POST", "/api/diff", diff.dump()));
    const nlohmann::json left = nlohmann::json::parse(again.body, nullptr, false);
    if (show) std::fprintf(stderr, "then /api/diff -> %d %s\n", again.status, again.body.c_str());
    FUZZ_CHECK(left.is_object() && left.value("ok", false) && left.value("status", -1) == 0);  // "no changes"
  }
  return 0;
}
