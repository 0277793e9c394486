// Exported calls on the local back-end against property files of 1, 100 and 999 ports, beside
// the two floors they are measured against:
//   - a change (QLX_SetPortConfigNumber, QLX_AddPort) against the durable save of the same number
//     of bytes: write a temporary file with fsync, replace the file with it, flush the folder;
//   - a read (QLX_GetPortConfigNumber of a stored value, QLX_EnumPortName) against the engine's
//     reading and parsing of the same file; the read of a default, which must read the
//     capability file as well, against the reading and parsing of both files.
// After the runs a table prints each call's time as a ratio to its floor.
//
// Beside the reads, RequiredRead takes the steps that every read must take, by hand with plain
// system calls: the lock file opened and locked, the open of the temporary file (which fails),
// the floor itself, the lock file unlocked and closed. Its ratio to the floor is the least that
// any read could reach.
//
// The floors are dominated by fsync, whose time on a shared machine drifts by tens of percent
// from one second to the next. So each call is timed against its floor in alternation, iteration
// by iteration, and every benchmark runs as several short repetitions in random order; the table
// takes the median of the per-iteration ratios, and the median of those over the repetitions.
// The floors also run alone, for reference.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_files.h"
#include "core/text.h"
#include "platform/fs.h"
#include "qlx/qlx.h"
#include "xml/xml_document.h"

namespace {

namespace fs = std::filesystem;

const QLX_CHAR* Q(const std::u16string& s) { return reinterpret_cast<const QLX_CHAR*>(s.c_str()); }

std::u16string U16(const fs::path& path) {
  const auto native = path.u16string();
  return std::u16string(native.begin(), native.end());
}

using qlx::bench::PortName;
using qlx::bench::PropertiesFile;

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The data folder of the run: a fresh temporary folder holding "qlx.properties" and the shipped
// "qlx.portcapability".
class DataFolder {
 public:
  DataFolder() {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("qlx-bench-" + std::to_string(random()));
    fs::create_directories(Folder());
    qlx::platform::SetCommonAppDataFolderForTesting(U16(root_));
    WriteFile(Folder() / "qlx.portcapability", ReadFile(fs::path(QLX_SOURCE_DIR) / "data" / "qlx.portcapability"));
  }
  ~DataFolder() {
    qlx::platform::SetCommonAppDataFolderForTesting(std::u16string());
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path Folder() const { return root_ / "zorvel" / "quillane"; }
  fs::path Properties() const { return Folder() / "qlx.properties"; }

 private:
  fs::path root_;
};

DataFolder& Data() {
  static DataFolder data;
  return data;
}

void UseFile(int ports, int gap = 0) { WriteFile(Data().Properties(), PropertiesFile(ports, gap)); }

int Ports(const benchmark::State& state) { return static_cast<int>(state.range(0)); }

// The last port: every lookup of the port list walks to its end.
std::u16string LastPort(int ports) { return qlx::Utf8ToUtf16(PortName(ports)); }

// The floor of a change: the durable save of `bytes` to a file of the data folder.
class SaveFloor {
 public:
  explicit SaveFloor(std::string bytes)
      : bytes_(std::move(bytes)), target_(U16(Data().Folder() / "floor.properties")), temporary_(target_ + u"backup") {
    WriteFile(Data().Folder() / "floor.properties", bytes_);
  }
  bool operator()() const {
    return qlx::platform::WriteReplacementFile(temporary_, bytes_.data(), bytes_.size(), target_).ok() &&
           qlx::platform::ReplaceFileWriteThrough(target_, temporary_).ok();
  }

 private:
  std::string bytes_;
  std::u16string target_;
  std::u16string temporary_;
};

// The floor of a read: the engine reading and parsing a file of the data folder.
bool ParseFile(const fs::path& path) {
  qlx::CXmlDocument document;
  if (document.ReadDocumentFile(U16(path))) return false;
  document.ParseDocument();
  return document.CheckDocument();
}

bool ParseOnce() { return ParseFile(Data().Properties()); }

// The floor of a read that needs the capability file too (a default): both files parsed.
bool ParseBoth() { return ParseFile(Data().Properties()) && ParseFile(Data().Folder() / "qlx.portcapability"); }

// The required steps of a read, by hand (see the top of this file).
bool RequiredRead() {
  static const std::string lockFile = (Data().Folder() / "qlx.properties.lock").string();
  static const std::string backup = (Data().Folder() / "qlx.propertiesbackup").string();
  const int lock = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0664);
  if (lock < 0) return false;
  bool ok = flock(lock, LOCK_EX) == 0;
  const int temporary = open(backup.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  ok = ok && temporary < 0 && ParseOnce();
  if (temporary >= 0) close(temporary);
  (void)flock(lock, LOCK_UN);
  close(lock);
  return ok;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Times `call` against `floor` in alternation, iteration by iteration, so that a slow spell of
// the machine (an fsync on a shared disk drifts by tens of percent from one second to the next)
// falls on both alike. The benchmark's time is the call's; the counter "floor_us" is the floor's
// mean time over the same iterations and "ratio" the median of the per-iteration ratios. `after`
// runs untimed after each call (to restore the file).
template <typename Floor, typename Call, typename After>
void Paired(benchmark::State& state, Floor floor, Call call, After after) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  double floorSeconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool floorDone = floor();
    const auto t1 = Clock::now();
    const bool callDone = call();
    const auto t2 = Clock::now();
    after();
    if (!floorDone || !callDone) {
      state.SkipWithError(floorDone ? "call failed" : "floor failed");
      break;
    }
    const double floorTime = std::chrono::duration<double>(t1 - t0).count();
    const double callTime = std::chrono::duration<double>(t2 - t1).count();
    floorSeconds += floorTime;
    ratios.push_back(callTime / floorTime);
    state.SetIterationTime(callTime);
  }
  if (ratios.empty()) return;
  state.counters["floor_us"] = floorSeconds * 1e6 / static_cast<double>(ratios.size());
  state.counters["ratio"] = Median(ratios);
}

template <typename Floor, typename Call>
void Paired(benchmark::State& state, Floor floor, Call call) {
  Paired(state, floor, call, [] {});
}

void BM_GetStoredNumber(benchmark::State& state) {
  UseFile(Ports(state));
  const std::u16string port = LastPort(Ports(state));
  Paired(state, ParseOnce, [&] {
    uint32_t value = 0;
    return QLX_GetPortConfigNumber(nullptr, Q(port), 5, &value) == QLX_OK && value == 19200;
  });
}

void BM_RequiredRead(benchmark::State& state) {
  UseFile(Ports(state));
  Paired(state, ParseOnce, RequiredRead);
}

void BM_GetDefaultNumber(benchmark::State& state) {
  UseFile(Ports(state));
  const std::u16string port = LastPort(Ports(state));
  Paired(state, ParseBoth, [&] {
    uint32_t value = 0;
    return QLX_GetPortConfigNumber(nullptr, Q(port), 12, &value) == QLX_OK && value == 1000;
  });
}

void BM_EnumPortName(benchmark::State& state) {
  UseFile(Ports(state));
  std::vector<QLX_CHAR> buffer(10000);
  Paired(state, ParseOnce, [&] {
    uint32_t count = static_cast<uint32_t>(buffer.size());
    return QLX_EnumPortName(nullptr, &count, buffer.data()) == QLX_OK;
  });
}

void BM_SetNumber(benchmark::State& state) {
  UseFile(Ports(state));
  const std::u16string port = LastPort(Ports(state));
  uint32_t value = 0;
  // Alternating values keep the file's length, and so the bytes saved, those of the floor.
  Paired(state, SaveFloor(PropertiesFile(Ports(state))),
         [&] { return QLX_SetPortConfigNumber(nullptr, Q(port), 5, 38400 + (value++ & 1)) == QLX_OK; });
}

// The file holds ports-1 ports; the add makes it `ports` (the free number is the last one, so the
// name search walks the whole list). The delete that restores the file is not timed.
void BM_AddPort(benchmark::State& state) {
  const int ports = Ports(state);
  UseFile(ports - 1, ports);
  const std::u16string added = LastPort(ports);
  Paired(
      state, SaveFloor(PropertiesFile(ports)),
      [&] {
        QLX_CHAR name[10];
        uint32_t count = 10;
        return QLX_AddPort(nullptr, &count, name) == QLX_OK;
      },
      [&] { QLX_DelPort(nullptr, Q(added)); });
}

// The durable save alone, of a file as long as the one a change writes.
void BM_DurableSaveFloor(benchmark::State& state) {
  const std::string bytes = PropertiesFile(Ports(state));
  const std::u16string target = U16(Data().Folder() / "floor.properties");
  const std::u16string temporary = target + u"backup";
  WriteFile(Data().Folder() / "floor.properties", bytes);
  for (auto _ : state) {
    if (qlx::platform::WriteReplacementFile(temporary, bytes.data(), bytes.size(), target) ||
        qlx::platform::ReplaceFileWriteThrough(target, temporary)) {
      state.SkipWithError("save failed");
    }
  }
}

// The engine reading and parsing the same file.
void BM_ParseFloor(benchmark::State& state) {
  UseFile(Ports(state));
  const std::u16string path = U16(Data().Properties());
  for (auto _ : state) {
    qlx::CXmlDocument document;
    if (document.ReadDocumentFile(path)) state.SkipWithError("read failed");
    document.ParseDocument();
    benchmark::DoNotOptimize(document.CheckDocument());
  }
}

// The same parse from bytes already in memory.
void BM_ParseInMemory(benchmark::State& state) {
  const std::string bytes = PropertiesFile(Ports(state));
  for (auto _ : state) {
    qlx::CXmlDocument document;
    document.LoadBytes(bytes);
    document.ParseDocument();
    benchmark::DoNotOptimize(document.CheckDocument());
  }
}

double Minimum(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

void Repeated(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(1)->Arg(100)->Arg(999)->Unit(benchmark::kMicrosecond);
  benchmark->MinTime(0.1)->Repetitions(5)->DisplayAggregatesOnly(true)->ComputeStatistics("min", Minimum);
}

void Floors(benchmark::internal::Benchmark* benchmark) { Repeated(benchmark->UseRealTime()); }
void Calls(benchmark::internal::Benchmark* benchmark) { Repeated(benchmark->UseManualTime()); }

BENCHMARK(BM_DurableSaveFloor)->Apply(Floors);
BENCHMARK(BM_ParseFloor)->Apply(Floors);
BENCHMARK(BM_ParseInMemory)->Apply(Floors);
BENCHMARK(BM_RequiredRead)->Apply(Calls);
BENCHMARK(BM_GetStoredNumber)->Apply(Calls);
BENCHMARK(BM_GetDefaultNumber)->Apply(Calls);
BENCHMARK(BM_EnumPortName)->Apply(Calls);
BENCHMARK(BM_SetNumber)->Apply(Calls);
BENCHMARK(BM_AddPort)->Apply(Calls);

// The console output, plus, for the table of ratios, the median over the repetitions of each
// call's time, of its paired floor and of its per-iteration ratio (the figures of the single run
// when there are no repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!single && !median) continue;
      Figures& figures = figures_[run.run_name.function_name + "/" + run.run_name.args];
      figures.micros = run.GetAdjustedRealTime();  // in the unit of the benchmarks: microseconds
      const auto floor = run.counters.find("floor_us");
      const auto ratio = run.counters.find("ratio");
      if (floor != run.counters.end()) figures.floorMicros = floor->second.value;
      if (ratio != run.counters.end()) figures.ratio = ratio->second.value;
    }
  }

  void PrintRatios() const {
    std::printf("\nmedians of %s; floors and ratios paired iteration by iteration\n", "the repetitions");
    std::printf("%-18s %6s %11s %11s %7s\n", "call", "ports", "time (us)", "floor (us)", "ratio");
    for (int ports : {1, 100, 999}) {
      Ratio("SetNumber", ports, "save");
      Ratio("AddPort", ports, "save");
      Ratio("RequiredRead", ports, "parse: the least a read can reach");
      Ratio("GetStoredNumber", ports, "parse");
      Ratio("GetDefaultNumber", ports, "parse of both files");
      Ratio("EnumPortName", ports, "parse");
    }
    std::printf("goals: a change at most 1.3 saves, a read at most 1.5 parses of the files it reads, at every size\n");
  }

 private:
  struct Figures {
    double micros = 0;
    double floorMicros = 0;
    double ratio = 0;
  };

  void Ratio(const char* call, int ports, const char* unit) const {
    const auto found = figures_.find(std::string("BM_") + call + "/" + std::to_string(ports));
    if (found == figures_.end() || found->second.floorMicros <= 0) return;
    const Figures& f = found->second;
    std::printf("%-18s %6d %11.1f %11.1f %7.2f %s\n", call, ports, f.micros, f.floorMicros, f.ratio, unit);
  }

  std::map<std::string, Figures> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the benchmarks interleaved (an explicit flag on the command line still wins:
  // the last one counts).
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Data();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
