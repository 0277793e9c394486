// Collects every log record that the library builds while an instance lives (one at a time).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qlx::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The records so far, as UTF-8.
  std::vector<std::string> Records() const;
  // How many records contain the text.
  size_t Count(const std::string& part) const;
  bool Contains(const std::string& part) const { return Count(part) > 0; }
  // Waits until a record contains the text.
  bool WaitFor(const std::string& part, uint32_t timeoutMs) const;
};

}  // namespace qlx::test
