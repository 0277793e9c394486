// What a process holds, counted before and after a long run: open handles (Linux: descriptors in
// /proc/<pid>/fd; Windows: GetProcessHandleCount), threads (Linux: /proc/<pid>/task; Windows: the
// process's threads in a tool-help snapshot) and resident memory (Linux: VmRSS; Windows: the
// working set). A count that cannot be read is -1.
#pragma once

#include <cstdint>
#include <string>

namespace qlx::test::reliability {

struct ResourceCounts {
  int64_t handles = -1;
  int64_t threads = -1;
  int64_t residentKb = -1;

  std::string Text() const;
};

// This process (0) or another one by its id.
ResourceCounts CountResources(uint64_t processId = 0);

// true when the build runs under the address sanitizer, whose quarantine keeps freed memory
// resident: resident sizes then say nothing about leaks.
bool UnderAddressSanitizer();

}  // namespace qlx::test::reliability
