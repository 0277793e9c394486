// Calls per second that one service answers with 1, 8 and 32 clients at once, over TCP and over
// the local pipe, beside the same calls made locally in the same run; a table of the ratios
// follows the runs.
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
    if (server_.Start(options, failure) != 0) {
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

  // 0 local, 1 TCP, 2 pipe.
  const QLX_CHAR* Target(int64_t which) const {
    static const std::u16string pipeTarget = u":0";
    return which == 0 ? nullptr : which == 1 ? Q(tcp_) : Q(pipeTarget);
  }

 private:
  fs::path root_;
  std::u16string pipe_;
  std::u16string tcp_;
  qlx::service::CServiceServer server_;
};

Setup* g_setup = nullptr;

const char* TargetName(int64_t which) { return which == 0 ? "local" : which == 1 ? "tcp" : "pipe"; }

void BM_Read(benchmark::State& state) {
  const QLX_CHAR* target = g_setup->Target(state.range(0));
  const std::u16string port = u"LMVPRT001";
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
  BENCHMARK(fn)->ArgName("target")->DenseRange(0, 2)->Threads(1)->Threads(8)->Threads(32)->UseRealTime()->MinTime(0.5)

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
    std::printf("\n%-7s %7s %12s %12s %12s %10s %10s\n", "call", "clients", "local (/s)", "tcp (/s)", "pipe (/s)",
                "tcp/local", "pipe/local");
    for (const char* call : {"BM_Read", "BM_Change"}) {
      for (int threads : {1, 8, 32}) {
        const double local = Rate(call, 0, threads);
        const double tcp = Rate(call, 1, threads);
        const double pipe = Rate(call, 2, threads);
        if (local <= 0) continue;
        std::printf("%-7s %7d %12.0f %12.0f %12.0f %10.3f %10.3f\n", call + 3, threads, local, tcp, pipe, tcp / local,
                    pipe / local);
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
