// Helpers shared by the suites: temporary folders, data folders, corpus files, bytes on disk, UTF-16 text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace qlx::platform {
// Errors in test output as words with the system's code.
void PrintTo(const Error& error, std::ostream* os);
void PrintTo(ErrorKind kind, std::ostream* os);
}  // namespace qlx::platform

namespace qlx::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A data folder of its own under a fresh temporary folder: the property files live in
// DataDir() = Root()/zorvel/quillane, which is created at once. This process uses it while a
// DataFolderUse for it is alive; a child (qlxd, the tool, a helper) is pointed at it with Root().
class DataFolder {
 public:
  DataFolder();
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;
  const std::filesystem::path& Root() const { return temp_.Path(); }
  std::u16string RootU16() const;
  std::filesystem::path DataDir() const { return Root() / "zorvel" / "quillane"; }
  std::filesystem::path File(const std::string& name) const { return DataDir() / name; }
  std::filesystem::path Properties() const { return File("qlx.properties"); }
  std::filesystem::path Backup() const { return File("qlx.propertiesbackup"); }
  // Copies a file of the shared corpus into the data folder under `as`.
  void InstallCorpus(const std::string& corpusName, const std::string& as) const;
  // Writes the property file (nullopt: none), removing a temporary file left behind.
  void Install(const std::optional<std::string>& bytes) const;
  // The property file's bytes, nullopt when there is none.
  std::optional<std::string> Bytes() const;

 private:
  TempFolder temp_;
};

// Points the machine-wide data folder of this process at a folder for its lifetime, then back
// at the system's.
class DataFolderUse {
 public:
  explicit DataFolderUse(const DataFolder& folder);
  ~DataFolderUse();
  DataFolderUse(const DataFolderUse&) = delete;
  DataFolderUse& operator=(const DataFolderUse&) = delete;
};

// A fresh data folder that this process uses for the lifetime of the object.
class DataFolderScope : public DataFolder {
 public:
  DataFolderScope() : use_(*this) {}

 private:
  DataFolderUse use_;
};

// For the suites that must use the data folder the system names, because the programs they run
// find it only there (the tool; a service started by the service manager). On POSIX those suites
// point QLX_COMMON_APPDATA at a fresh folder; on Windows the folder is the machine's own, so such a
// suite may use it only in a Wine prefix made for its run (tests/support/wine-own-prefix.sh).
// Returns why the suite may not, or "" when it may.
std::string WhyNotOwnSystemDataFolder();

// Removes `folder` with everything in it and creates it empty. Fails, with the reason, when the
// folder cannot be removed or created, or still holds anything afterwards.
::testing::AssertionResult ClearFolder(const std::filesystem::path& folder);

// Every file under `folder`, one a line with its size, and the text of the small ones (UTF-16
// with a byte-order mark shown as UTF-8, other bytes outside printable ASCII escaped): what a
// failure message shows, so that a lost update can be told from a folder someone else changed.
std::string DescribeFolder(const std::filesystem::path& folder);

std::filesystem::path CorpusPath(const std::string& name);
// The default capability file shipped in data/.
std::filesystem::path DefaultCapabilityFile();

std::string ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const std::string& bytes);
bool Exists(const std::filesystem::path& path);

std::u16string U16(const std::string& utf8);
std::string U8(const std::u16string& text);
// A path as the library's UTF-16 path.
std::u16string PathU16(const std::filesystem::path& path);

// A path that the build wrote (a Unix path when cross-building), as the program under test must
// name it: under Wine a full Unix path becomes Z:\... (Wine maps drive Z: to the root).
std::u16string HostPath(const std::string& buildPath);

// Splits a name list (names each followed by NUL, one more NUL at the end) into names.
std::vector<std::u16string> SplitNameList(const char16_t* buffer, uint32_t units);

}  // namespace qlx::test
