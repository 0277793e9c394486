// Load and index of property files of 1, 100 and 999 ports, each with every catalogue setting
// and a few custom values, followed by one lookup (the root, then the last port by its name),
// by CXmlDocument and, for comparison, by pugixml over the same bytes. Prints the ratio of the
// fastest times for each size after the usual table. Also: one edit and the encoding of the
// whole text, the work of every change the store saves.
//
// The engines are compared on their work, not on the allocator's moods: the C library's
// allocator maps a large block afresh (and takes page faults on it) or reuses its heap depending
// on the sizes of the blocks freed before, so that one engine keeping its buffers would make the
// other one's blocks of a few megabytes fresh mappings every time. With glibc its thresholds are
// therefore fixed above the sizes involved, for both.
#include <benchmark/benchmark.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/property_catalogue.h"
#include "core/text.h"
#include "xml/xml_document.h"

#ifdef QLX_BENCH_PUGIXML
#include <pugixml.hpp>
#endif

namespace {

using qlx::CXmlDocument;

std::u16string PortName(int number) {
  std::u16string digits = qlx::FormatUnsigned(static_cast<uint32_t>(number));
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), u'0');
  return u"LMVPRT" + digits;
}

// The file as the library writes it: built through the engine, one edit at a time.
std::string MakePropertyFile(int ports) {
  CXmlDocument doc;
  doc.AddElement(u"xmlroot");
  doc.ResetToDocument();
  doc.FindElement(u"xmlroot");
  doc.EnterElement();
  const uint8_t blob[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (int port = 1; port <= ports; ++port) {
    doc.AddElement(u"type");
    doc.SetAttribute(u"value", PortName(port));
    doc.SetInnerMarkup(u"");
    doc.SavePosition(u"port");
    doc.EnterElement();
    for (const qlx::PropertyEntry* row = qlx::PropertyCatalogue; row->name[0] != u'\0'; ++row) {
      const std::u16string type(row->valueType);
      doc.AddElement(u"property");
      doc.SetAttribute(u"id", row->name);
      doc.SetAttribute(u"valuetype", type);
      doc.SetAttribute(u"value", type == u"number" ? qlx::FormatUnsigned(9600 + row->id) : u"Model \"42\" & co");
    }
    const struct {
      const char16_t* id;
      const char16_t* type;
      std::u16string value;
    } customs[] = {
        {u"PortConnector", u"string", u"a<b"},
        {u"Counter", u"number", u"4294967295"},
        {u"Blob", u"binary", CXmlDocument::EncodeBase64(blob, sizeof(blob))},
    };
    for (const auto& custom : customs) {
      doc.AddElement(u"custom");
      doc.SetAttribute(u"id", custom.id);
      doc.SetAttribute(u"valuetype", custom.type);
      doc.SetAttribute(u"value", custom.value);
    }
    doc.RestorePosition(u"port");
  }
  return doc.EncodeDocument();
}

const std::string& PropertyFile(int ports) {
  static std::map<int, std::string> files;
  auto found = files.find(ports);
  if (found == files.end()) found = files.emplace(ports, MakePropertyFile(ports)).first;
  return found->second;
}

double Minimum(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

// The machines that run this are shared: the fastest of several repetitions is the figure least
// disturbed by other work, and the one the ratios use.
void SizesAndRepetitions(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(1)->Arg(100)->Arg(999)->Unit(benchmark::kMicrosecond);
  benchmark->MinTime(0.1)->Repetitions(7)->DisplayAggregatesOnly(true)->ComputeStatistics("min", Minimum);
}

void EngineLoadIndexLookup(benchmark::State& state) {
  const int ports = static_cast<int>(state.range(0));
  const std::string& bytes = PropertyFile(ports);
  const std::u16string last = PortName(ports);
  for (auto _ : state) {
    CXmlDocument doc;
    doc.LoadBytes(bytes);
    doc.ParseDocument();
    bool found = doc.FindElement(u"xmlroot") && doc.EnterElement();
    while (found && doc.FindElement(u"type")) {
      if (doc.GetAttribute(u"value") == last) break;
    }
    found = found && doc.HasCurrentElement();
    if (!found) state.SkipWithError("the last port was not found");
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(EngineLoadIndexLookup)->Name("qlx/ports")->Apply(SizesAndRepetitions);

// One edit near the start of the file, the worst place: every element after it moves. Then the
// whole text is encoded, as every save does.
void EngineEditAndEncode(benchmark::State& state) {
  const int ports = static_cast<int>(state.range(0));
  CXmlDocument doc;
  doc.LoadBytes(PropertyFile(ports));
  doc.ParseDocument();
  doc.FindElement(u"xmlroot");
  doc.EnterElement();
  doc.FindElement(u"type");
  doc.EnterElement();
  doc.FindElement(u"property");
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    doc.SetAttribute(u"value", flip ? u"1" : u"123456");
    benchmark::DoNotOptimize(doc.EncodeDocument());
  }
}
BENCHMARK(EngineEditAndEncode)
    ->Name("qlx/edit+encode")
    ->Arg(999)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.1)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true)
    ->ComputeStatistics("min", Minimum);

#ifdef QLX_BENCH_PUGIXML
void PugixmlLoadLookup(benchmark::State& state) {
  const int ports = static_cast<int>(state.range(0));
  const std::string& bytes = PropertyFile(ports);
  const std::string last = qlx::Utf16ToUtf8(PortName(ports));
  for (auto _ : state) {
    pugi::xml_document doc;
    const bool parsed = doc.load_buffer(bytes.data(), bytes.size());
    const pugi::xml_node port = doc.child("xmlroot").find_child_by_attribute("type", "value", last.c_str());
    if (!parsed || !port) state.SkipWithError("the last port was not found");
    benchmark::DoNotOptimize(port);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(PugixmlLoadLookup)->Name("pugixml/ports")->Apply(SizesAndRepetitions);
#endif

// The console table, plus the times kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool minimum = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
      if (run.run_type == Run::RT_Iteration || minimum) {
        const std::string name = run.run_name.function_name + "/" + run.run_name.args;
        const double time = run.GetAdjustedRealTime();
        const auto known = times_.find(name);
        if (known == times_.end() || time < known->second) times_[name] = time;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    for (int ports : {1, 100, 999}) {
      const auto ours = times_.find("qlx/ports/" + std::to_string(ports));
      const auto theirs = times_.find("pugixml/ports/" + std::to_string(ports));
      if (ours == times_.end() || theirs == times_.end() || theirs->second <= 0) continue;
      std::printf("ratio qlx/pugixml at %d ports: %.2f (fastest runs: %.1f us / %.1f us, %zu bytes)\n", ports,
                  ours->second / theirs->second, ours->second, theirs->second, PropertyFile(ports).size());
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
  // Repetitions of the benchmarks interleaved, so that a busy spell of the machine falls on both
  // engines alike (an explicit flag on the command line still wins: the last one counts).
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  argc = count;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (int ports : {1, 100, 999}) PropertyFile(ports);  // generated before any timing
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
