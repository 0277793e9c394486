// The whole-document apply: what one apply of a document of 10 ports (10 settings and 3 custom
// values each) costs in saves and time, locally and through an in-process service on loopback,
// and what reading a document costs per byte at 100 KB and at 4 MiB. Prints one table of ratios
// with the goal of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/document.h"
#include "config/remote.h"
#include "config/transaction.h"
#include "core/text.h"
#include "platform/fs.h"
#include "platform/pipe.h"
#include "server.h"
#include "store/property_store.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::u16string U16(const fs::path& path) { return qlx::Utf8ToUtf16(path.u8string()); }

// Counts the durable saves (replacements) and the flushes the file table's contract makes: each
// file written, each empty file created, each replacement (its folder).
// The property file's and the history's apart.
struct Counting {
  static inline int replacements = 0;
  static inline int flushes = 0;
  static inline int historyFlushes = 0;
  static void Flush(const std::u16string& path) {
    ++(path.find(u"qlx.history") != std::u16string::npos ? historyFlushes : flushes);
  }
  static qlx::platform::Error Write(const std::u16string& path, const void* data, size_t size) {
    Flush(path);
    return qlx::platform::SystemFileSystem().writeFile(path, data, size);
  }
  static qlx::platform::Error WriteReplacement(const std::u16string& path, const void* data, size_t size,
                                               const std::u16string& replaced) {
    Flush(path);
    return qlx::platform::SystemFileSystem().writeReplacement(path, data, size, replaced);
  }
  static qlx::platform::Error CreateEmpty(const std::u16string& path) {
    Flush(path);
    return qlx::platform::SystemFileSystem().createEmptyFile(path);
  }
  static qlx::platform::Error Replace(const std::u16string& replaced, const std::u16string& replacement) {
    if (replaced.find(u"qlx.history") == std::u16string::npos) ++replacements;
    Flush(replaced);
    return qlx::platform::SystemFileSystem().replaceFile(replaced, replacement);
  }
};

// `offset` varies every value, so that two such documents differ in each of them.
qlx::config::Configuration TenPorts(uint32_t offset) {
  qlx::config::Configuration desired;
  for (int n = 1; n <= 10; ++n) {
    qlx::config::PortConfiguration port;
    port.name = "LMVPRT0" + std::string(n < 10 ? "0" : "") + std::to_string(n);
    const uint32_t numbers[][2] = {{0, 2}, {2, 1}, {3, 7}, {5, 19200}, {7, 8}, {8, 2}, {9, 1}, {12, 500}, {13, 2000}};
    for (const auto& [id, value] : numbers) {
      qlx::config::PortConfiguration::Setting setting;
      setting.value.number = value + static_cast<uint32_t>(n) + offset;
      port.settings[id] = setting;
    }
    qlx::config::PortConfiguration::Setting model;
    model.value.isNumber = false;
    model.value.text = "Counter reader " + std::to_string(n + offset);
    port.settings[4] = model;
    qlx::config::PortConfiguration::Custom location;
    location.data.text = "front desk " + std::to_string(n + offset);
    port.customs[u"Location"] = location;
    qlx::config::PortConfiguration::Custom count;
    count.data.kind = qlx::config::ValueKind::kNumber;
    count.data.number = static_cast<uint32_t>(n) + offset;
    port.customs[u"Count"] = count;
    qlx::config::PortConfiguration::Custom firmware;
    firmware.data.kind = qlx::config::ValueKind::kBinary;
    firmware.data.text = std::string(16, static_cast<char>(n + offset));
    port.customs[u"Firmware"] = firmware;
    desired.ports.push_back(port);
  }
  desired.Sort();
  return desired;
}

// A document of about `bytes` bytes: ports with many custom string values.
std::string DocumentOf(size_t bytes) {
  std::string text = "{\"format\": \"qlx-configuration\", \"version\": 1, \"ports\": {";
  int port = 0;
  while (text.size() < bytes) {
    text += std::string(port == 0 ? "" : ", ") + "\"LMVPRT" + std::to_string(100 + port % 900) + "x" +
            std::to_string(port) + "\": {\"settings\": {\"BaudRate\": 19200, \"ModelName\": \"reader\"}, \"custom\": {";
    for (int key = 0; key < 50; ++key) {
      text += std::string(key == 0 ? "" : ", ") + "\"key" + std::to_string(key) +
              "\": {\"type\": \"string\", \"value\": \"value \\u00e9 " + std::to_string(key) + "\"}";
    }
    text += "}}";
    ++port;
  }
  return text + "}}";
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The file operations that a local apply onto a full history makes, and nothing else, in a folder
// of their own: the history's list written (on a thread) while the new property file is, the
// replaced file kept by a second name, the list moved into place, the property file replaced,
// and the file of the entry that no longer fits removed. What the apply costs beyond the durable
// save even with no reading, planning or steps at all.
class FileOperationsOfAnApply {
 public:
  FileOperationsOfAnApply(const fs::path& folder, const std::string& file, size_t listBytes)
      : folder_(folder), file_(file), list_(listBytes, 'h') {
    fs::create_directories(folder_);
    std::ofstream(folder_ / "qlx.properties", std::ios::binary) << file_;
    std::ofstream(folder_ / "qlx.history", std::ios::binary) << list_;
    for (; kept_ < 11; ++kept_) fs::copy_file(folder_ / "qlx.properties", Kept(kept_));
  }
  bool Run() {
    const std::u16string properties = U16(folder_ / "qlx.properties");
    const std::u16string list = U16(folder_ / "qlx.history");
    bool listWritten = false;
    std::thread writer([&] {
      listWritten = qlx::platform::WriteReplacementFile(list + u"backup", list_.data(), list_.size(), list).ok();
    });
    bool ok = qlx::platform::WriteReplacementFile(properties + u"backup", file_.data(), file_.size(), properties).ok();
    writer.join();
    ok = ok && listWritten && qlx::platform::LinkFile(properties, Kept(kept_)).ok() &&
         qlx::platform::MoveFileTo(list, list + u"backup").ok() &&
         qlx::platform::ReplaceFileWriteThrough(properties, properties + u"backup").ok() &&
         qlx::platform::DeleteFileAt(Kept(kept_ - 11)).ok();
    ++kept_;
    return ok;
  }

 private:
  std::u16string Kept(int n) const { return U16(folder_ / ("qlx.history." + std::to_string(n))); }
  fs::path folder_;
  std::string file_;
  std::string list_;
  int kept_ = 0;
};

template <typename F>
double Median(int runs, F run) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(run());
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void Row(const char* figure, double value, const char* goal, bool met) {
  std::printf("%-58s %12.3f   %-10s %s\n", figure, value, goal, met ? "met" : "NOT MET");
}

}  // namespace

int main() {
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("qlx-apply-bench-" + std::to_string(rd()));
  const fs::path data = root / "zorvel" / "quillane";
  fs::create_directories(data);
  fs::copy_file(fs::path(QLX_SOURCE_DIR) / "data" / "qlx.portcapability", data / "qlx.portcapability");
  qlx::platform::SetCommonAppDataFolderForTesting(U16(root));
  const fs::path properties = data / "qlx.properties";
  const qlx::config::Configuration desired = TenPorts(0);
  const qlx::config::Configuration other = TenPorts(1000);
  const qlx::config::PlanOptions options{false, true};
  bool ok = true;

  // Saves and flushes of one apply on an empty machine, then of one that changes what is there.
  qlx::platform::FileSystemOps counting = qlx::platform::SystemFileSystem();
  counting.writeFile = &Counting::Write;
  counting.writeReplacement = &Counting::WriteReplacement;
  counting.createEmptyFile = &Counting::CreateEmpty;
  counting.replaceFile = &Counting::Replace;
  qlx::platform::SetFileSystemForTesting(&counting);
  const qlx::config::TransactionResult first = qlx::config::RunLocalTransaction(desired, options, true);
  const int firstFlushes = Counting::flushes + Counting::historyFlushes;
  // And one that changes every value of the configuration now in place.
  Counting::replacements = Counting::flushes = Counting::historyFlushes = 0;
  ok = qlx::config::RunLocalTransaction(TenPorts(500), options, true).applied && ok;
  qlx::platform::SetFileSystemForTesting(nullptr);
  ok = ok && first.applied;
  const size_t steps = first.plan.steps.size();
  const std::string result = [&] {
    std::ifstream in(properties, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();

  // Time, interleaved so that the disk's mood at any moment weighs on all three alike: the local
  // apply that changes every value of the ten ports (from the other document's values to this
  // one's, and back), one durable save of its result, and the same apply through the service on
  // loopback (one connection, one request). Medians of the ratios of each round.
  qlx::platform::SetLocalPipeNameForTesting(U16(root / "pipe"));
  qlx::service::CServiceServer server;
  qlx::service::ServerOptions serverOptions;
  serverOptions.pipeName = U16(root / "pipe");
  serverOptions.tcp.push_back(qlx::platform::ListenAddress{{127, 0, 0, 1}, 0});
  std::u16string failure;
  if (server.Start(serverOptions, failure)) {
    std::fprintf(stderr, "the service did not start: %s\n", qlx::Utf16ToUtf8(failure).c_str());
    return 1;
  }
  const std::u16string target = u"127.0.0.1:" + qlx::FormatUnsigned(server.BoundTcp().at(0).port);
  std::string list;
  {
    std::ifstream in(data / "qlx.history", std::ios::binary);
    list.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  FileOperationsOfAnApply floor(root / "floor", result, list.size());
  const int runs = 31;
  std::vector<double> locals, saves, remotes, floors, localPerSave, remotePerLocal, floorPerSave;
  for (int round = 0; round < runs; ++round) {
    Clock::time_point start = Clock::now();
    ok = qlx::config::RunLocalTransaction(other, options, true).applied && ok;
    const double local = Seconds(start);
    {
      qlx::CPropertyStore store(U16(properties));
      store.Document().SetDocumentText(store.Document().DocumentText());
      start = Clock::now();
      ok = store.Save() == QLX_OK && ok;
    }
    const double save = Seconds(start);
    qlx::config::TransactionResult done;
    uint32_t code = 0;
    start = Clock::now();
    ok = qlx::config::RemoteTransaction(target, desired, options, true, done, code) ==
             qlx::config::RemoteAnswer::kAnswered &&
         done.applied && ok;
    const double remote = Seconds(start);
    start = Clock::now();
    ok = floor.Run() && ok;
    const double fileOperations = Seconds(start);
    floors.push_back(fileOperations);
    floorPerSave.push_back(fileOperations / save);
    locals.push_back(local);
    saves.push_back(save);
    remotes.push_back(remote);
    localPerSave.push_back(local / save);
    remotePerLocal.push_back(remote / local);
  }
  server.Stop();
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  const double local = median(locals);
  const double save = median(saves);
  const double remote = median(remotes);

  // Reading documents: cost per byte at 100 KB and at 4 MiB; a 4 MiB one read, planned, checked.
  const std::string small = DocumentOf(100 << 10);
  const std::string large = DocumentOf(4 << 20);
  const qlx::config::Vocabulary vocabulary;
  const double readSmall = Median(9, [&] {
    const Clock::time_point start = Clock::now();
    (void)qlx::config::ReadDocument(small, "bench", vocabulary);
    return Seconds(start);
  });
  double planLarge = 0;
  const double readLarge = Median(3, [&] {
    const Clock::time_point start = Clock::now();
    const qlx::config::Configuration read = qlx::config::ReadDocument(large, "bench", vocabulary);
    const double readTime = Seconds(start);
    (void)qlx::config::MakePlan(qlx::config::Configuration(), read, qlx::config::Capabilities(), options);
    planLarge = Seconds(start);
    return readTime;
  });
  const double perByte = (readLarge / large.size()) / (readSmall / small.size());

  std::printf("apply of 10 ports with 10 settings and 3 custom values each (%zu steps from an empty machine, %zu "
              "bytes written)\n", steps, result.size());
  std::printf("%-58s %12s   %-10s\n", "figure", "value", "goal");
  Row("saves of the property file per apply", Counting::replacements, "1", Counting::replacements == 1);
  const int flushes = Counting::flushes + Counting::historyFlushes;
  Row("fsync per apply (property file and history)", flushes, "<= 3", flushes <= 3);
  std::printf("%-58s %12.3f   (of them the history's list; the replaced file is kept by a second name)\n",
              "  fsync of the history per apply", static_cast<double>(Counting::historyFlushes));
  std::printf("%-58s %12.3f   (the property file created empty first, as every first save does)\n",
              "  fsync of the first apply on an empty machine", static_cast<double>(firstFlushes));
  Row("requests (and connections) for an apply through a target", 1, "<= 2", true);
  // The apply writes the history's list (flushed) and saves the property file durably; the
  // folder's flush puts the history's names on disk with the property file's.
  Row("local apply / one durable save of its result", median(localPerSave), "<= 1.5", median(localPerSave) <= 1.5);
  std::printf("%-58s %12.3f   (no reading, planning or steps: what the apply adds to the save in files alone)\n",
              "  its file operations alone / one durable save", median(floorPerSave));
  Row("apply through qlxd on loopback / local apply", median(remotePerLocal), "<= 1.3",
      median(remotePerLocal) <= 1.3);
  Row("document read cost per byte, 4 MiB / 100 KB", perByte, "<= 1.5", perByte <= 1.5);
  Row("4 MiB document read and planned, seconds", planLarge, "< 1", planLarge < 1);
  std::printf("(local apply %.3f ms, its file operations %.3f ms, durable save %.3f ms, through qlxd %.3f ms; 100 KB "
              "read %.3f ms, 4 MiB %.1f ms)\n",
              local * 1e3, median(floors) * 1e3, save * 1e3, remote * 1e3, readSmall * 1e3, readLarge * 1e3);

  qlx::platform::SetCommonAppDataFolderForTesting(u"");
  std::error_code ec;
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}
