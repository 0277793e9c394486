// Shared pieces of the local back-end suites: a fresh data folder per test, the exports called on
// the local target and the property file's bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "qlx/qlx.h"
#include "support/test_support.h"

namespace qlx::test {

inline const QLX_CHAR* Q(const char16_t* text) { return reinterpret_cast<const QLX_CHAR*>(text); }
inline const QLX_CHAR* Q(const std::u16string& text) { return reinterpret_cast<const QLX_CHAR*>(text.c_str()); }
inline QLX_CHAR* Q(char16_t* text) { return reinterpret_cast<QLX_CHAR*>(text); }

// The library's layout of a property file holding the given ports without content.
std::string PortsFile(const std::vector<std::string>& names);
// "LMVPRT%03d".
std::string GeneratedName(int number);

// Every test gets a data folder of its own; `target_` is the local target under test (NULL or
// "", both of which select the local back-end).
class LocalTest : public ::testing::Test {
 protected:
  explicit LocalTest(const QLX_CHAR* target = nullptr) : target_(target) {}

  std::filesystem::path PropertiesPath() const { return data_.File("qlx.properties"); }
  std::filesystem::path CapabilityPath() const { return data_.File("qlx.portcapability"); }
  std::string PropertiesBytes() const { return ReadBytes(PropertiesPath()); }
  void WriteProperties(const std::string& bytes) const { WriteBytes(PropertiesPath(), bytes); }
  void InstallDefaultCapabilities() const { WriteBytes(CapabilityPath(), ReadBytes(DefaultCapabilityFile())); }

  // Adds a port and returns its name; fails the test when the export does not succeed.
  std::u16string AddPort();
  // The port list as the export returns it.
  std::vector<std::u16string> Ports();
  std::vector<std::u16string> CustomKeys(const std::u16string& port);
  // A number setting, or the code with which reading it failed in `rc`.
  uint32_t Number(const std::u16string& port, uint32_t id, uint32_t* rc = nullptr);
  std::u16string Text(const std::u16string& port, uint32_t id, uint32_t* rc = nullptr);

  DataFolderScope data_;
  const QLX_CHAR* target_;
};

}  // namespace qlx::test
