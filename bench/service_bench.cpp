// Calls per second that one service answers with 1, 8 and 32 clients at once, over TCP and over
// the local pipe, beside the same calls made locally in the same run; a table of the ratios
// follows the runs. Every rate is the calls of all threads over the run's wall-clock time.
//
// A fourth target is a plain blocking client of the same service: connect, send the request
// frame, read the reply frame, close, on the calling thread. Its rate shows what the service
// itself can answer; the gap between it and the exported call over TCP is the client's cost.
//
// The service is the daemon's own server (the connections, the splitter, the dispatcher) run in
// this process on 127.0.0.1 to 127.0.0.4, each with a port the system chooses, and on a private
// pipe, over a private data folder holding one configured port. The calls are the exports with
// the three targets: a read (QLX_GetPortConfigNumber of a stored value) and a change
// (QLX_SetPortConfigNumber), each client thread on the one port. Every network call opens and
// closes its own connection, as the library does; a change saves the file durably (fsync), which
// the local calls pay as well.
//
// The TCP targets run twice: every client to 127.0.0.1, and the clients spread over the four
// addresses. The client that closes first keeps its side of every connection in TIME_WAIT, and
// with all clients of one machine on one address the system has to find a free port among those
// of one source and one destination for every connect, reusing a port only after its TIME_WAIT
// has lasted a second: about 17k connects a second on a 28k-port range, whatever the server
// does. Clients on several machines, each with ports of its own, do not share that bound; four
// destination addresses give the clients of this one machine four such ranges, so the spread
// run shows what the service answers when the port search does not cap it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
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
    for (uint8_t last = 1; last <= kAddresses; ++last) {
      options.tcp.push_back(qlx::platform::ListenAddress{{127, 0, 0, last}, 0});
    }
    std::u16string failure;
    if (server_.Start(options, failure)) {
      std::fprintf(stderr, "the service did not start: %s\n", qlx::Utf16ToUtf8(failure).c_str());
      std::exit(1);
    }
    const std::vector<qlx::platform::ListenAddress> bound = server_.BoundTcp();
    for (size_t i = 0; i < kAddresses; ++i) {
      ports_[i] = bound.at(i).port;
      tcp_[i] = u"127.0.0." + qlx::FormatUnsigned(static_cast<uint32_t>(i + 1)) + u":" + qlx::FormatUnsigned(ports_[i]);
    }
  }
  ~Setup() {
    server_.Stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static constexpr uint8_t kAddresses = 4;

  // 0 local, 1 TCP on 127.0.0.1, 2 pipe, 4 TCP on the address of `thread` among the four (3 and
  // 5, the plain client, have no target).
  const QLX_CHAR* Target(int64_t which, int thread) const {
    static const std::u16string pipeTarget = u":0";
    return which == 0 ? nullptr : which == 2 ? Q(pipeTarget) : Q(tcp_[AddressIndex(which, thread)]);
  }
  // The plain client's address and port: 127.0.0.1 for target 3, spread for target 5.
  qlx::platform::Ipv4Address Address(int64_t which, int thread) const {
    return qlx::platform::Ipv4Address{{127, 0, 0, static_cast<uint8_t>(1 + AddressIndex(which, thread))}};
  }
  uint16_t Port(int64_t which, int thread) const { return ports_[AddressIndex(which, thread)]; }

 private:
  fs::path root_;
  std::u16string pipe_;
  // Which of the four addresses a client thread uses: its own for the spread targets 4 and 5,
  // else the first.
  static size_t AddressIndex(int64_t which, int thread) {
    return which == 4 || which == 5 ? static_cast<size_t>(thread) % kAddresses : 0;
  }

  std::u16string tcp_[kAddresses];
  uint16_t ports_[kAddresses] = {};
  qlx::service::CServiceServer server_;
};

Setup* g_setup = nullptr;

const char* TargetName(int64_t which) {
  static const char* const names[] = {
      "local", "tcp", "pipe", "plain tcp client", "tcp, 4 addresses", "plain tcp client, 4 addresses"};
  return names[which];
}

bool IsPlain(int64_t which) { return which == 3 || which == 5; }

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
std::vector<uint8_t> PlainCall(const qlx::platform::Ipv4Address& address, uint16_t port,
                               const std::vector<uint8_t>& request) {
  qlx::platform::Socket owner;
  if (qlx::platform::OpenTcpSocket(&owner)) return {};
  const qlx::platform::SocketHandle s = owner.Get();
  qlx::platform::Error error;
  std::vector<uint8_t> reply;
  if (!qlx::platform::ConnectIpv4(s, address, port) && !qlx::platform::SetNoDelay(s)) {
    const bool sent = qlx::platform::SendAll(s, request.data(), request.size(), &error);
    uint8_t buffer[4096];
    std::vector<uint8_t> in;
    while (sent) {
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
  return reply;
}

// Runs `call` (false: it failed, with the message) once per iteration and records the rate of the
// whole run: every thread's calls over the time from the first call to the end of the last one.
// The library's own items_per_second divides by the average of the threads' times instead, which
// flatters a lock that lets one thread run its calls back to back and leave early (the local
// calls' library-wide lock does), and so does not compare with a service that answers in turn.
template <typename Call>
void Calls(benchmark::State& state, const char* failure, Call call) {
  std::chrono::steady_clock::time_point start;
  bool first = true;
  for (auto _ : state) {
    if (first) {
      // The threads leave the start barrier together.
      start = std::chrono::steady_clock::now();
      first = false;
    }
    if (!call()) {
      state.SkipWithError(failure);
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Every thread runs the same number of iterations, and the loop of each ends at a barrier that
  // the last thread reaches last.
  if (state.thread_index() == 0 && !first) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds > 0) {
      state.counters["calls_per_s"] = static_cast<double>(state.iterations()) * state.threads() / seconds;
    }
  }
}

constexpr uint32_t kGetPortConfigNumberCommand = 0x20000007;
constexpr uint32_t kSetPortConfigNumberCommand = 0x20000009;

void BM_Read(benchmark::State& state) {
  const int64_t which = state.range(0);
  const QLX_CHAR* target = g_setup->Target(which, state.thread_index());
  const std::u16string port = u"LMVPRT001";
  state.SetLabel(TargetName(which));
  if (IsPlain(which)) {
    const std::vector<uint8_t> request = RequestFrame(kGetPortConfigNumberCommand, {5}, port);
    const qlx::platform::Ipv4Address address = g_setup->Address(which, state.thread_index());
    const uint16_t tcp = g_setup->Port(which, state.thread_index());
    Calls(state, "a read failed", [&] {
      const std::vector<uint8_t> reply = PlainCall(address, tcp, request);
      return reply.size() == 32 && GetU32(reply.data() + 24) == QLX_OK && GetU32(reply.data() + 28) == 19200;
    });
    return;
  }
  Calls(state, "a read failed", [&] {
    uint32_t value = 0;
    const bool ok = QLX_GetPortConfigNumber(target, Q(port), 5, &value) == QLX_OK && value == 19200;
    benchmark::DoNotOptimize(value);
    return ok;
  });
}

void BM_Change(benchmark::State& state) {
  const int64_t which = state.range(0);
  const QLX_CHAR* target = g_setup->Target(which, state.thread_index());
  const std::u16string port = u"LMVPRT001";
  uint32_t value = 1;
  state.SetLabel(TargetName(which));
  if (IsPlain(which)) {
    const qlx::platform::Ipv4Address address = g_setup->Address(which, state.thread_index());
    const uint16_t tcp = g_setup->Port(which, state.thread_index());
    Calls(state, "a change failed", [&] {
      const std::vector<uint8_t> reply =
          PlainCall(address, tcp, RequestFrame(kSetPortConfigNumberCommand, {12, value++}, port));
      return reply.size() >= 28 && GetU32(reply.data() + 24) == QLX_OK;
    });
    return;
  }
  Calls(state, "a change failed", [&] { return QLX_SetPortConfigNumber(target, Q(port), 12, value++) == QLX_OK; });
}

#define QLX_SERVICE_BENCH(fn) \
  BENCHMARK(fn)->ArgName("target")->DenseRange(0, 5)->Threads(1)->Threads(8)->Threads(32)->UseRealTime()

QLX_SERVICE_BENCH(BM_Read);
QLX_SERVICE_BENCH(BM_Change);

// The console output, plus the calls per second of every run for the table of ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const auto rate = run.counters.find("calls_per_s");
      if (rate == run.counters.end()) continue;
      rates_[run.run_name.function_name + "/" + run.run_name.args + "/" + std::to_string(run.threads)].push_back(
          rate->second);
    }
  }

  void PrintRatios() const {
    std::printf("\n%-7s %7s %11s %11s %11s %11s %11s %11s %9s %9s %9s %9s %9s\n", "call", "clients", "local (/s)",
                "tcp (/s)", "tcp4 (/s)", "pipe (/s)", "plain (/s)", "plain4 (/s)", "tcp/loc", "tcp4/loc", "pipe/loc",
                "plain/loc", "plain4/loc");
    for (const char* call : {"BM_Read", "BM_Change"}) {
      for (int threads : {1, 8, 32}) {
        const double local = Rate(call, 0, threads);
        if (local <= 0) continue;
        const double tcp = Rate(call, 1, threads);
        const double spread = Rate(call, 4, threads);
        const double pipe = Rate(call, 2, threads);
        const double plain = Rate(call, 3, threads);
        const double plainSpread = Rate(call, 5, threads);
        std::printf("%-7s %7d %11.0f %11.0f %11.0f %11.0f %11.0f %11.0f %9.3f %9.3f %9.3f %9.3f %9.3f\n", call + 3,
                    threads, local, tcp, spread, pipe, plain, plainSpread, tcp / local, spread / local, pipe / local,
                    plain / local, plainSpread / local);
      }
    }
    std::printf(
        "tcp, plain: every client to 127.0.0.1; tcp4, plain4: the clients spread over 127.0.0.1 to "
        "127.0.0.4\n");
  }

 private:
  // The median over the repetitions of a run.
  double Rate(const char* call, int target, int threads) const {
    const auto it =
        rates_.find(std::string(call) + "/target:" + std::to_string(target) + "/" + std::to_string(threads));
    if (it == rates_.end() || it->second.empty()) return 0;
    std::vector<double> rates = it->second;
    std::sort(rates.begin(), rates.end());
    const size_t middle = rates.size() / 2;
    return rates.size() % 2 ? rates[middle] : (rates[middle - 1] + rates[middle]) / 2;
  }

  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  // Unless told otherwise, every run is repeated five times for 0.2 s in an order shuffled among
  // all runs, and the table takes the median of each: the disk's pace for durable saves drifts
  // over seconds, and a ratio of two runs made at different moments would measure the drift.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char repetitions[] = "--benchmark_repetitions=5";
  static char minTime[] = "--benchmark_min_time=0.2";
  for (char* flag : {interleave, repetitions, minTime}) {
    const std::string name(flag, std::strchr(flag, '=') + 1);
    const bool given =
        std::any_of(args.begin() + 1, args.end(), [&](const char* a) { return std::string(a).rfind(name, 0) == 0; });
    if (!given) args.push_back(flag);
  }
  args.push_back(nullptr);
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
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
