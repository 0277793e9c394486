// Pieces shared by the reliability suites: the port list and custom values through the exports,
// the helper program, and texts for messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_support.h"

namespace qlx::test::reliability {

using test::DataFolder;
using test::DataFolderUse;

// Through the exports on the data folder in use (or `target`): the port list, a port's custom
// keys. The code of the listing goes to *rc when given (0 for a list that was read).
std::vector<std::u16string> ListPorts(uint32_t* rc = nullptr, const std::u16string& target = std::u16string());
std::vector<std::u16string> ListCustomKeys(const std::u16string& port, uint32_t* rc = nullptr,
                                           const std::u16string& target = std::u16string());

// The helper program of the suites, as this process must name it.
std::u16string HelperPath();
// Starts the helper with a mode and its arguments after the data folder.
bool StartHelper(ChildProcess& child, const std::u16string& mode, const DataFolder& folder,
                 const std::vector<std::u16string>& more, std::string* error = nullptr);

std::string Printable(const std::u16string& text);
// "absent" or "<n> bytes".
std::string Describe(const std::optional<std::string>& bytes);

}  // namespace qlx::test::reliability
