// Helpers shared by the suites: fresh data folders, corpus files, bytes on disk, UTF-16 text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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

// Points the machine-wide data folder of this process at a fresh temporary folder for the
// lifetime of the object; the property files then live in DataDir() = <temp>/zorvel/quillane,
// which is created at once.
class DataFolderScope {
 public:
  DataFolderScope();
  ~DataFolderScope();
  const std::filesystem::path& Root() const { return temp_.Path(); }
  std::filesystem::path DataDir() const;
  std::filesystem::path File(const std::string& name) const { return DataDir() / name; }
  // Copies a file of the shared corpus into the data folder under `as`.
  void InstallCorpus(const std::string& corpusName, const std::string& as) const;

 private:
  TempFolder temp_;
};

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
