/*
 * Counts the handles, threads and resident memory of a process from Win32 calls on Windows and
 * from /proc elsewhere. Each figure is read on its own, so one that fails stays -1 while the
 * others are still filled in.
 */
#include "reliability/resource_meter.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#ifdef _WIN32
#include "support/os_headers.h"
#include <psapi.h>
#include <tlhelp32.h>
#endif

namespace qlx::test::reliability {

std::string ResourceCounts::Text() const {
  std::ostringstream out;
  out << handles << " handles, " << threads << " threads, " << residentKb << " KiB resident";
  return out.str();
}

// The __has_feature test sits in an #if of its own because a compiler without that macro could not
// parse the call, even behind a defined() check on the same line.
bool UnderAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

#ifdef _WIN32

ResourceCounts CountResources(uint64_t processId) {
  ResourceCounts counts;
  const DWORD pid = processId == 0 ? GetCurrentProcessId() : static_cast<DWORD>(processId);
  HANDLE process = processId == 0 ? GetCurrentProcess()
                                  : OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  // When OpenProcess is refused, handles and resident size stay -1, but the threads are still
  // counted below.
  if (process != nullptr) {
    DWORD handles = 0;
    if (GetProcessHandleCount(process, &handles)) counts.handles = handles;
    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof(memory);
    if (K32GetProcessMemoryInfo(process, &memory, sizeof(memory))) {
      counts.residentKb = static_cast<int64_t>(memory.WorkingSetSize / 1024);
    }
    // GetCurrentProcess returns a pseudo handle that needs no closing; the one from OpenProcess
    // would leak and distort later counts.
    if (processId != 0) CloseHandle(process);
  }
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot != INVALID_HANDLE_VALUE) {
    THREADENTRY32 entry = {};
    // Thread32First fails unless dwSize is set beforehand.
    entry.dwSize = sizeof(entry);
    int64_t threads = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
      // A thread snapshot covers the whole system whatever process id is passed, hence the filter
      // by owner.
      if (entry.th32OwnerProcessID == pid) ++threads;
    }
    counts.threads = threads;
    CloseHandle(snapshot);
  }
  return counts;
}

#else

namespace {

int64_t EntriesIn(const std::filesystem::path& folder) {
  std::error_code ec;
  int64_t n = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  // An error midway discards the partial count.
  return ec ? -1 : n;
}

}  // namespace

ResourceCounts CountResources(uint64_t processId) {
  const std::filesystem::path proc =
      processId == 0 ? std::filesystem::path("/proc/self") : std::filesystem::path("/proc") / std::to_string(processId);
  ResourceCounts counts;
  // The listing of /proc/self/fd holds its own descriptor while it runs.
  counts.handles = EntriesIn(proc / "fd");
  // Twelve entries become 11; the check keeps a failed count at -1.
  if (processId == 0 && counts.handles > 0) --counts.handles;
  counts.threads = EntriesIn(proc / "task");
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    // The prefix is six characters long; stoll skips the blanks after it and stops before the
    // unit, so "VmRSS:  5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) counts.residentKb = std::stoll(line.substr(6));
  }
  return counts;
}

#endif

}  // namespace qlx::test::reliability
