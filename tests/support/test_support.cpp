/*
 * Gives the suites temporary folders, byte-exact file access, text conversion and readable failure
 * output. TempFolder and DataFolderUse tie a folder and a redirection to an object's lifetime, so
 * that leaving a test undoes both. ReadBytes and WriteBytes throw when a file cannot be opened,
 * whereas cleaning up and describing a folder work through error codes, because they also run when
 * something has already gone wrong. DescribeFolder builds on ReadBytes and Printable to show the
 * files a failed test left.
 */
#include "support/test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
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
    // create_directory returns false for a folder that already exists, so success means this
    // object made the folder and may delete it later. Any failure leads to another attempt with a
    // new name.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

// The error_code overload reports failure without throwing, which matters in a destructor; a
// folder that cannot be removed stays behind silently.
TempFolder::~TempFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

DataFolder::DataFolder() { fs::create_directories(DataDir()); }

std::u16string DataFolder::RootU16() const { return PathU16(Root()); }

void DataFolder::InstallCorpus(const std::string& corpusName, const std::string& as) const {
  WriteBytes(File(as), ReadBytes(CorpusPath(corpusName)));
}

// The backup goes too, so that the code under test cannot find one from an earlier step. Without
// `bytes`, neither file exists afterwards.
void DataFolder::Install(const std::optional<std::string>& bytes) const {
  std::error_code ec;
  fs::remove(Backup(), ec);
  fs::remove(Properties(), ec);
  if (bytes) WriteBytes(Properties(), *bytes);
}

// Keeps a missing file (nullopt) apart from an existing empty one (an empty string).
std::optional<std::string> DataFolder::Bytes() const {
  if (!Exists(Properties())) return std::nullopt;
  return ReadBytes(Properties());
}

DataFolderUse::DataFolderUse(const DataFolder& folder) {
  platform::SetCommonAppDataFolderForTesting(folder.RootU16());
}

DataFolderUse::~DataFolderUse() { platform::SetCommonAppDataFolderForTesting(std::u16string()); }

// On Windows, an unset variable or any value other than "1" yields the reason not to run;
// elsewhere there is never one.
std::string WhyNotOwnSystemDataFolder() {
#ifdef _WIN32
  const char* own = std::getenv("QLX_TEST_OWN_WINE_PREFIX");
  if (own == nullptr || std::string(own) != "1") {
    return "this suite clears the machine's data folder: it runs only in a Wine prefix made for its run";
  }
#endif
  return "";
}

::testing::AssertionResult ClearFolder(const fs::path& folder) {
  std::error_code ec;
  // A folder that does not exist is no error here, so the function also serves to create it.
  fs::remove_all(folder, ec);
  if (ec) return ::testing::AssertionFailure() << "cannot clear " << folder.string() << ": " << ec.message();
  fs::create_directories(folder, ec);
  if (ec) return ::testing::AssertionFailure() << "cannot create " << folder.string() << ": " << ec.message();
  if (!fs::is_empty(folder, ec) || ec) {
    return ::testing::AssertionFailure() << folder.string() << " is not empty after clearing it";
  }
  return ::testing::AssertionSuccess();
}

namespace {

// Larger files are listed with their size only, which keeps failure messages readable.
constexpr uintmax_t kShownFileSize = 4096;

std::string Printable(const std::string& bytes) {
  std::string text = bytes;
  // FF FE marks UTF-16LE, which is turned into UTF-8 before printing. An odd last byte is dropped:
  // FF FE 41 00 42 shows as "A".
  if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF && static_cast<unsigned char>(text[1]) == 0xFE) {
    std::u16string units;
    for (size_t i = 2; i + 1 < text.size(); i += 2) {
      units.push_back(static_cast<char16_t>(static_cast<unsigned char>(text[i]) |
                                            static_cast<unsigned char>(text[i + 1]) << 8));
    }
    text = U8(units);
  }
  std::string out = "    ";
  for (unsigned char c : text) {
    if (out.back() == '\n') out += "    ";
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays legible; other control characters are
    // escaped, 0x01 as \x01.
    if (c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7F)) {
      out.push_back(static_cast<char>(c));
    } else if (c != '\r') {  // line ends shown as LF
      static const char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (out.back() != '\n') out.push_back('\n');
  return out;
}

}  // namespace

std::string DescribeFolder(const fs::path& folder) {
  std::ostringstream out;
  out << "files of " << folder.string() << ":\n";
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    out << "  (the folder does not exist)\n";
    return out.str();
  }
  std::vector<fs::path> files;
  // A listing error ends the loop but keeps the files found so far, and the message below says
  // that the list is incomplete.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    files.push_back(it->path());
  }
  if (ec) out << "  (listing stopped: " << ec.message() << ")\n";
  // Directory iteration has no defined order; sorting makes the output of two runs comparable.
  std::sort(files.begin(), files.end());
  if (files.empty()) out << "  (none)\n";
  for (const auto& file : files) {
    const std::string name = fs::relative(file, folder, ec).generic_string();
    if (fs::is_directory(file, ec)) {
      out << "  " << name << "/\n";
      continue;
    }
    const uintmax_t size = fs::file_size(file, ec);
    if (ec) {
      out << "  " << name << " (size unknown: " << ec.message() << ")\n";
      continue;
    }
    out << "  " << name << " (" << size << " bytes)\n";
    if (size == 0 || size > kShownFileSize) continue;
    // A file that cannot be read becomes a line in the report, so the rest of the folder is still
    // described.
    try {
      out << Printable(ReadBytes(file));
    } catch (const std::exception& e) {
      out << "  (" << e.what() << ")\n";
    }
  }
  return out.str();
}

fs::path CorpusPath(const std::string& name) { return fs::path(QLX_CORPUS_DIR) / name; }

fs::path DefaultCapabilityFile() { return fs::path(QLX_SOURCE_DIR) / "data" / "qlx.portcapability"; }

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  // For an empty file this sets only the stream's fail bit; nothing is thrown and an empty string
  // is returned.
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

// Wine shows the host's root as drive Z: by default, so /build/qlxd becomes Z:\build\qlxd. Paths
// without a leading slash are only converted to UTF-16.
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

// Each name ends with a NUL and an empty name ends the list: the 6 units "a", NUL, "bc", NUL, NUL
// give "a" and "bc". `units` bounds the reading, and a last name without its NUL is left out.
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

namespace qlx::platform {
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must stand in the
// namespace of their types.
void PrintTo(const Error& error, std::ostream* os) { *os << Utf16ToUtf8(DescribeError(error)); }
void PrintTo(ErrorKind kind, std::ostream* os) { *os << Utf16ToUtf8(ErrorWords(kind)); }
}  // namespace qlx::platform
