// Calls per second that one service answers with 1, 8 and 32 clients at once, over TCP and over
// the local pipe, beside the same calls made locally in the same run; a table of the ratios
// follows the runs.
//
// A fourth target is a plain blocking client of the same service: connect, send the request
// frame, read the reply frame, close, on the calling thread. Its rate shows what the service
// itself can answer; the gap between it and the exported call over TCP is the client's cost.
//
// The service is the daemon's own server (the connections, the splitter, the dispatcher) run in
// this process on 127.0.0.1 with a port the system chooses and a private pipe, over a private
// data folder holding one configured port. The calls are the exports with the three targets: a
// read (QLX_GetPortConfigNumber of a stored value) and a change (QLX_SetPortConfigNumber), each
// client thread on the one port. Every network call opens and closes its own connection, as the
// library does; a change saves the file durably (fsync), which the local calls pay as well.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/text.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/pipe.h"
#include "qlx/qlx.h"
#include "server.h"

namespace {

namespace fs = std::filesystem;

const QLX_CHAR* Q(const std::u16string& s) { return reinterpret_cast<const QLX_CHAR*>(s.c_str()); }

std::u16string U16(const fs::path& path) {
  const auto native = path.u16string();
  return std::u16string(native.begin(), native.end());
}

// The data folder, the service and the targets, for the whole run.
class Setup {
 public:
  Setup() {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("qlx-service-bench-" + std::to_string(rd()));
    const fs::path data = root_ / "zorvel" / "quillane";
    fs::create_directories(data);
    fs::copy_file(fs::path(QLX_SOURCE_DIR) / "data" / "qlx.portcapability", data / "qlx.portcapability");
    std::ofstream(data / "qlx.properties", std::ios::binary)
        << "<xmlroot>\r\n<type value=\"LMVPRT001\">\r\n"
           "<property id=\"BaudRate\" valuetype=\"number\" value=\"19200\"/>\r\n</type>\r\n</xmlroot>\r\n";
    qlx::platform::SetCommonAppDataFolderForTesting(U16(root_));
#ifdef _WIN32
    pipe_ = qlx::platform::PipeNameFor(u"qlx-service-bench-" + qlx::FormatUnsigned(rd()));
#else
    pipe_ = U16(root_ / "pipe");
#endif
    qlx::platform::SetLocalPipeNameForTesting(pipe_);
    qlx::service::ServerOptions options;
    options.pipeName = pipe_;
    options.tcp = {qlx::platform::ListenAddress{{127, 0, 0, 1}, 0}};
    std::u16string failure;
    if (server_.Start(options, failure)) {
      std::fprintf(stderr, "the service did not start: %s\n", qlx::Utf16ToUtf8(failure).c_str());
      std::exit(1);
    }
    tcp_ = u"127.0.0.1:" + qlx::FormatUnsigned(server_.BoundTcp().at(0).port);
  }
  ~Setup() {
    server_.Stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // 0 local, 1 TCP, 2 pipe (3, the plain client, has no target).
  const QLX_CHAR* Target(int64_t which) const {
    static const std::u16string pipeTarget = u":0";
    return which == 0 ? nullptr : which == 1 ? Q(tcp_) : Q(pipeTarget);
  }
  uint16_t Port() const { return server_.BoundTcp().at(0).port; }

 private:
  fs::path root_;
  std::u16string pipe_;
  std::u16string tcp_;
  qlx::service::CServiceServer server_;
};

Setup* g_setup = nullptr;

const char* TargetName(int64_t which) {
  return which == 0 ? "local" : which == 1 ? "tcp" : which == 2 ? "pipe" : "plain tcp client";
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// A request frame with numbers and one string (the port name), as the wire format lays it out.
std::vector<uint8_t> RequestFrame(uint32_t command, const std::vector<uint32_t>& numbers, const std::u16string& port) {
  std::vector<uint8_t> data;
  for (char16_t unit : port + u'\0') {
    data.push_back(static_cast<uint8_t>(unit & 0xFF));
    data.push_back(static_cast<uint8_t>(unit >> 8));
  }
  std::vector<uint8_t> frame;
  PutU32(frame, static_cast<uint32_t>(32 + 4 * numbers.size() + data.size()));
  PutU32(frame, 20);
  PutU32(frame, 0);
  PutU32(frame, 0);
  PutU32(frame, command);
  PutU32(frame, 12);
  PutU32(frame, static_cast<uint32_t>(numbers.size()));
  PutU32(frame, static_cast<uint32_t>(data.size()));
  for (uint32_t n : numbers) PutU32(frame, n);
  frame.insert(frame.end(), data.begin(), data.end());
  return frame;
}

// One call of the plain client on a connection of its own: the reply frame (keep-alives skipped),
// empty when the exchange failed.
std::vector<uint8_t> PlainCall(uint16_t port, const std::vector<uint8_t>& request) {
  int error = 0;
  const qlx::platform::SocketHandle s = qlx::platform::OpenTcpSocket(&error);
  if (s == qlx::platform::kInvalidSocket) return {};
  std::vector<uint8_t> reply;
  if (qlx::platform::ConnectIpv4(s, qlx::platform::kLoopback, port, &error) && qlx::platform::SetNoDelay(s, &error)) {
    size_t sent = 0;
    while (sent < request.size()) {
      const int64_t n = qlx::platform::SendSome(s, request.data() + sent, request.size() - sent, &error);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    uint8_t buffer[4096];
    std::vector<uint8_t> in;
    while (sent == request.size()) {
      const int64_t n = qlx::platform::ReceiveSome(s, buffer, sizeof(buffer), &error);
      if (n <= 0) break;
      in.insert(in.end(), buffer, buffer + n);
      // Keep-alives (a length of 4) come before the reply when the service is slow.
      while (in.size() >= 4 && GetU32(in.data()) <= 4) in.erase(in.begin(), in.begin() + 4);
      if (in.size() >= 4 && in.size() >= GetU32(in.data())) {
        reply.assign(in.begin(), in.begin() + GetU32(in.data()));
        break;
      }
    }
  }
  qlx::platform::CloseSocket(s);
  return reply;
}

constexpr uint32_t kGetPortConfigNumberCommand = 0x20000007;
constexpr uint32_t kSetPortConfigNumberCommand = 0x20000009;

void BM_Read(benchmark::State& state) {
  const QLX_CHAR* target = g_setup->Target(state.range(0));
  const std::u16string port = u"LMVPRT001";
  if (state.range(0) == 3) {
    const std::vector<uint8_t> request = RequestFrame(kGetPortConfigNumberCommand, {5}, port);
    const uint16_t tcp = g_setup->Port();
    for (auto _ : state) {
      const std::vector<uint8_t> reply = PlainCall(tcp, request);
      if (reply.size() != 32 || GetU32(reply.data() + 24) != QLX_OK || GetU32(reply.data() + 28) != 19200) {
        state.SkipWithError("a read failed");
        break;
      }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(TargetName(3));
    return;
  }
  for (auto _ : state) {
    uint32_t value = 0;
    if (QLX_GetPortConfigNumber(target, Q(port), 5, &value) != QLX_OK || value != 19200) {
      state.SkipWithError("a read failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(TargetName(state.range(0)));
}

void BM_Change(benchmark::State& state) {
  const QLX_CHAR* target = g_setup->Target(state.range(0));
  const std::u16string port = u"LMVPRT001";
  uint32_t value = 1;
  if (state.range(0) == 3) {
    const uint16_t tcp = g_setup->Port();
    for (auto _ : state) {
      const std::vector<uint8_t> reply = PlainCall(tcp, RequestFrame(kSetPortConfigNumberCommand, {12, value++}, port));
      if (reply.size() < 28 || GetU32(reply.data() + 24) != QLX_OK) {
        state.SkipWithError("a change failed");
        break;
      }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(TargetName(3));
    return;
  }
  for (auto _ : state) {
    if (QLX_SetPortConfigNumber(target, Q(port), 12, value++) != QLX_OK) {
      state.SkipWithError("a change failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(TargetName(state.range(0)));
}

#define QLX_SERVICE_BENCH(fn) \
  BENCHMARK(fn)->ArgName("target")->DenseRange(0, 3)->Threads(1)->Threads(8)->Threads(32)->UseRealTime()->MinTime(0.5)

QLX_SERVICE_BENCH(BM_Read);
QLX_SERVICE_BENCH(BM_Change);

// The console output, plus the calls per second of every run for the table of ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const auto rate = run.counters.find("items_per_second");
      if (rate == run.counters.end()) continue;
      rates_[run.run_name.function_name + "/" + run.run_name.args + "/" + std::to_string(run.threads)] = rate->second;
    }
  }

  void PrintRatios() const {
    std::printf("\n%-7s %7s %12s %12s %12s %12s %10s %10s %11s\n", "call", "clients", "local (/s)", "tcp (/s)",
                "pipe (/s)", "plain (/s)", "tcp/local", "pipe/local", "plain/local");
    for (const char* call : {"BM_Read", "BM_Change"}) {
      for (int threads : {1, 8, 32}) {
        const double local = Rate(call, 0, threads);
        const double tcp = Rate(call, 1, threads);
        const double pipe = Rate(call, 2, threads);
        const double plain = Rate(call, 3, threads);
        if (local <= 0) continue;
        std::printf("%-7s %7d %12.0f %12.0f %12.0f %12.0f %10.3f %10.3f %11.3f\n", call + 3, threads, local, tcp, pipe,
                    plain, tcp / local, pipe / local, plain / local);
      }
    }
  }

 private:
  double Rate(const char* call, int target, int threads) const {
    const auto it = rates_.find(std::string(call) + "/target:" + std::to_string(target) + "/" + std::to_string(threads));
    return it == rates_.end() ? 0 : it->second;
  }

  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Setup setup;
  g_setup = &setup;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  g_setup = nullptr;
  return 0;
}
