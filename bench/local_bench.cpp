// Exported calls on the local back-end against property files of 1, 100 and 999 ports, beside
// the two floors they are measured against:
//   - a change (QLX_SetPortConfigNumber, QLX_AddPort) against the durable save of the same number
//     of bytes: write a temporary file with fsync, replace the file with it, flush the folder;
//   - a read (QLX_GetPortConfigNumber of a stored value and of a default, QLX_EnumPortName)
//     against the engine's reading and parsing of the same file.
// After the runs a table prints each call's time as a ratio to its floor.
//
// The floors are dominated by fsync, whose time on a shared machine drifts by tens of percent
// from one second to the next. So every benchmark runs as several short repetitions in random
// order (a busy spell falls on the calls and their floors alike), and the ratios are taken
// between the medians of the repetitions, and between their minima.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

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

std::string PortName(int number) {
  char name[32];
  std::snprintf(name, sizeof(name), "LMVPRT%03d", number % 1000);
  return name;
}

// A port as the library writes it, with the settings and the custom value a configured port
// typically has.
std::string PortElement(int number) {
  return "<type value=\"" + PortName(number) +
         "\">\r\n"
         "<property id=\"PortType\" valuetype=\"number\" value=\"1\"/>\r\n"
         "<property id=\"BaudRate\" valuetype=\"number\" value=\"19200\"/>\r\n"
         "<property id=\"DataBit\" valuetype=\"number\" value=\"8\"/>\r\n"
         "<property id=\"ModelName\" valuetype=\"string\" value=\"TM-88\"/>\r\n"
         "<custom id=\"PortConnector\" valuetype=\"string\" value=\"USB001\"/>\r\n"
         "</type>\r\n";
}

// `count` configured ports, numbered from 1 except for `gap` (0: none).
std::string PropertiesFile(int count, int gap = 0) {
  std::string bytes = "<xmlroot>\r\n";
  for (int i = 1, made = 0; made < count; ++i) {
    if (i == gap) continue;
    bytes += PortElement(i);
    ++made;
  }
  return bytes + "</xmlroot>\r\n";
}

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

void BM_GetStoredNumber(benchmark::State& state) {
  UseFile(Ports(state));
  const std::u16string port = LastPort(Ports(state));
  for (auto _ : state) {
    uint32_t value = 0;
    if (QLX_GetPortConfigNumber(nullptr, Q(port), 5, &value) != QLX_OK || value != 19200) {
      state.SkipWithError("read failed");
    }
  }
}

void BM_GetDefaultNumber(benchmark::State& state) {
  UseFile(Ports(state));
  const std::u16string port = LastPort(Ports(state));
  for (auto _ : state) {
    uint32_t value = 0;
    if (QLX_GetPortConfigNumber(nullptr, Q(port), 12, &value) != QLX_OK || value != 1000) {
      state.SkipWithError("read failed");
    }
  }
}

void BM_EnumPortName(benchmark::State& state) {
  UseFile(Ports(state));
  std::vector<QLX_CHAR> buffer(10000);
  for (auto _ : state) {
    uint32_t count = static_cast<uint32_t>(buffer.size());
    if (QLX_EnumPortName(nullptr, &count, buffer.data()) != QLX_OK) state.SkipWithError("listing failed");
  }
}

void BM_SetNumber(benchmark::State& state) {
  UseFile(Ports(state));
  const std::u16string port = LastPort(Ports(state));
  uint32_t value = 0;
  for (auto _ : state) {
    // Alternating values keep the file's length and so the bytes saved.
    if (QLX_SetPortConfigNumber(nullptr, Q(port), 5, 38400 + (value++ & 1)) != QLX_OK) {
      state.SkipWithError("change failed");
    }
  }
}

// The file holds ports-1 ports; the add makes it `ports` (the free number is the last one, so the
// name search walks the whole list). The delete that restores the file is not timed.
void BM_AddPort(benchmark::State& state) {
  const int ports = Ports(state);
  UseFile(ports - 1, ports);
  const std::u16string added = LastPort(ports);
  for (auto _ : state) {
    QLX_CHAR name[10];
    uint32_t count = 10;
    if (QLX_AddPort(nullptr, &count, name) != QLX_OK) state.SkipWithError("add failed");
    state.PauseTiming();
    QLX_DelPort(nullptr, Q(added));
    state.ResumeTiming();
  }
}

// The durable save alone, of a file as long as the one a change writes.
void BM_DurableSaveFloor(benchmark::State& state) {
  const std::string bytes = PropertiesFile(Ports(state));
  const std::u16string target = U16(Data().Folder() / "floor.properties");
  const std::u16string temporary = target + u"backup";
  WriteFile(Data().Folder() / "floor.properties", bytes);
  for (auto _ : state) {
    if (qlx::platform::WriteWholeFile(temporary, bytes.data(), bytes.size()) != 0 ||
        qlx::platform::ReplaceFileWriteThrough(target, temporary) != 0) {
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
    if (document.ReadDocumentFile(path) != 0) state.SkipWithError("read failed");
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

void SizesAndRepetitions(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(1)->Arg(100)->Arg(999)->UseRealTime()->Unit(benchmark::kMicrosecond);
  benchmark->MinTime(0.15)->Repetitions(7)->DisplayAggregatesOnly(true)->ComputeStatistics("min", Minimum);
}

#define QLX_LOCAL_BENCH(fn) BENCHMARK(fn)->Apply(SizesAndRepetitions)
QLX_LOCAL_BENCH(BM_DurableSaveFloor);
QLX_LOCAL_BENCH(BM_ParseFloor);
QLX_LOCAL_BENCH(BM_ParseInMemory);
QLX_LOCAL_BENCH(BM_GetStoredNumber);
QLX_LOCAL_BENCH(BM_GetDefaultNumber);
QLX_LOCAL_BENCH(BM_EnumPortName);
QLX_LOCAL_BENCH(BM_SetNumber);
QLX_LOCAL_BENCH(BM_AddPort);

// The console output, plus the median and the minimum real time of every benchmark for the
// table of ratios (the mean of a single run when there are no repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      const double micros = run.GetAdjustedRealTime();  // in the unit of the benchmark: microseconds
      if (run.run_type == Run::RT_Iteration && run.repetitions <= 1) {
        median_[name] = micros;
        minimum_[name] = micros;
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        median_[name] = micros;
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min") {
        minimum_[name] = micros;
      }
    }
  }

  void PrintRatios() const {
    std::printf("\n%-18s %6s %11s %11s %7s %11s %11s %7s\n", "call", "ports", "median (us)", "floor (us)", "ratio",
                "min (us)", "floor (us)", "ratio");
    for (int ports : {1, 100, 999}) {
      Ratio("SetNumber", "DurableSaveFloor", ports, "save");
      Ratio("AddPort", "DurableSaveFloor", ports, "save");
      Ratio("GetStoredNumber", "ParseFloor", ports, "parse");
      Ratio("GetDefaultNumber", "ParseFloor", ports, "parse");
      Ratio("EnumPortName", "ParseFloor", ports, "parse");
    }
    std::printf("goals: a change at most 1.3 saves at 999 ports; a read at most 1.5 parses\n");
  }

 private:
  void Ratio(const char* call, const char* floor, int ports, const char* unit) const {
    const std::string callName = Name(call, ports);
    const std::string floorName = Name(floor, ports);
    const auto time = median_.find(callName);
    const auto base = median_.find(floorName);
    const auto fastest = minimum_.find(callName);
    const auto fastestBase = minimum_.find(floorName);
    if (time == median_.end() || base == median_.end() || base->second <= 0) return;
    std::printf("%-18s %6d %11.1f %11.1f %7.2f", call, ports, time->second, base->second, time->second / base->second);
    if (fastest != minimum_.end() && fastestBase != minimum_.end() && fastestBase->second > 0) {
      std::printf(" %11.1f %11.1f %7.2f", fastest->second, fastestBase->second, fastest->second / fastestBase->second);
    }
    std::printf(" %s\n", unit);
  }
  static std::string Name(const char* fn, int ports) {
    return std::string("BM_") + fn + "/" + std::to_string(ports);
  }

  std::map<std::string, double> median_;
  std::map<std::string, double> minimum_;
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
