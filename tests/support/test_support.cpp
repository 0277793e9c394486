#include "support/test_support.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "core/text.h"
#include "platform/fs.h"

namespace qlx::test {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ostringstream name;
    name << "qlx-test-" << std::hex << rd() << '-' << (stamp & 0xFFFFFF) << '-' << counter++;
    fs::path candidate = fs::temp_directory_path() / name.str();
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempFolder::~TempFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

DataFolder::DataFolder() { fs::create_directories(DataDir()); }

std::u16string DataFolder::RootU16() const { return PathU16(Root()); }

void DataFolder::InstallCorpus(const std::string& corpusName, const std::string& as) const {
  WriteBytes(File(as), ReadBytes(CorpusPath(corpusName)));
}

void DataFolder::Install(const std::optional<std::string>& bytes) const {
  std::error_code ec;
  fs::remove(Backup(), ec);
  fs::remove(Properties(), ec);
  if (bytes) WriteBytes(Properties(), *bytes);
}

std::optional<std::string> DataFolder::Bytes() const {
  if (!Exists(Properties())) return std::nullopt;
  return ReadBytes(Properties());
}

DataFolderUse::DataFolderUse(const DataFolder& folder) {
  platform::SetCommonAppDataFolderForTesting(folder.RootU16());
}

DataFolderUse::~DataFolderUse() { platform::SetCommonAppDataFolderForTesting(std::u16string()); }

fs::path CorpusPath(const std::string& name) { return fs::path(QLX_CORPUS_DIR) / name; }

fs::path DefaultCapabilityFile() { return fs::path(QLX_SOURCE_DIR) / "data" / "qlx.portcapability"; }

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::u16string U16(const std::string& utf8) { return Utf8ToUtf16(utf8); }
std::string U8(const std::u16string& text) { return Utf16ToUtf8(text); }

std::u16string PathU16(const fs::path& path) {
  const auto native = path.u16string();
  return std::u16string(native.begin(), native.end());
}

std::u16string HostPath(const std::string& buildPath) {
#ifdef _WIN32
  if (!buildPath.empty() && buildPath[0] == '/') {
    std::string windows = "Z:" + buildPath;
    for (char& c : windows) {
      if (c == '/') c = '\\';
    }
    return U16(windows);
  }
#endif
  return U16(buildPath);
}

std::vector<std::u16string> SplitNameList(const char16_t* buffer, uint32_t units) {
  std::vector<std::u16string> names;
  std::u16string current;
  for (uint32_t i = 0; i < units; ++i) {
    if (buffer[i] == u'\0') {
      if (current.empty()) break;
      names.push_back(current);
      current.clear();
    } else {
      current.push_back(buffer[i]);
    }
  }
  return names;
}

}  // namespace qlx::test
