// Pieces shared by the reliability suites: data folders that a helper process and this process
// both use, the property file as bytes, the port list and custom values through the exports, and
// the helper program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_support.h"

namespace qlx::test::reliability {

// A data folder of its own under a fresh temporary folder (Root()/zorvel/quillane), which this
// process uses while a DataFolderUse for it is alive and a helper is pointed at with Root().
class SharedDataFolder {
 public:
  SharedDataFolder();
  const std::filesystem::path& Root() const { return temp_.Path(); }
  std::filesystem::path DataDir() const { return Root() / "zorvel" / "quillane"; }
  std::filesystem::path Properties() const { return DataDir() / "qlx.properties"; }
  std::filesystem::path Backup() const { return DataDir() / "qlx.propertiesbackup"; }
  std::u16string RootU16() const { return PathU16(Root()); }
  // Writes the property file (nullopt: none), removing a temporary file left behind.
  void Install(const std::optional<std::string>& bytes) const;
  // The property file's bytes, nullopt when there is none.
  std::optional<std::string> Bytes() const;

 private:
  TempFolder temp_;
};

// Points this process's data folder at a folder for its lifetime, then back at the system's.
class DataFolderUse {
 public:
  explicit DataFolderUse(const SharedDataFolder& folder);
  ~DataFolderUse();
  DataFolderUse(const DataFolderUse&) = delete;
  DataFolderUse& operator=(const DataFolderUse&) = delete;
};

// Through the exports on the data folder in use (or `target`): the port list, a port's custom
// keys. The code of the listing goes to *rc when given (0 for a list that was read).
std::vector<std::u16string> ListPorts(uint32_t* rc = nullptr, const std::u16string& target = std::u16string());
std::vector<std::u16string> ListCustomKeys(const std::u16string& port, uint32_t* rc = nullptr,
                                           const std::u16string& target = std::u16string());

// The helper program of the suites, as this process must name it.
std::u16string HelperPath();
// Starts the helper with a mode and its arguments after the data folder.
bool StartHelper(ChildProcess& child, const std::u16string& mode, const SharedDataFolder& folder,
                 const std::vector<std::u16string>& more, std::string* error = nullptr);

std::string Printable(const std::u16string& text);
// "absent" or "<n> bytes".
std::string Describe(const std::optional<std::string>& bytes);

}  // namespace qlx::test::reliability
