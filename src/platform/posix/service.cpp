// POSIX has no service manager that this code drives: the manager "opens", every service is
// missing, and registration is not supported; the daemon runs in the foreground and ends on a
// signal.
#include "platform/service.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/system_handle.h"
#include "platform/text.h"
#include "platform/listener.h"

namespace qlx::platform {

namespace {

// The stand-in for an open manager: not a pointer to anything.
void* const kManagerToken = reinterpret_cast<void*>(static_cast<uintptr_t>(1));

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

namespace {

Error SysOpenManager(void** manager) {
  *manager = kManagerToken;
  return Error();
}

Error SysOpenService(void* manager, const std::u16string& /*name*/, uint32_t /*access*/, void** service) {
  *service = nullptr;
  if (manager == nullptr) return Error::Of(ErrorKind::kInvalidHandle);
  return Error::Of(ErrorKind::kServiceDoesNotExist);
}

// No service is ever opened here, so no handle is one these could act on.
Error SysQuery(void* /*service*/, ServiceStatus* /*status*/) { return Error::Of(ErrorKind::kInvalidHandle); }
Error SysStart(void* /*service*/) { return Error::Of(ErrorKind::kInvalidHandle); }
void SysClose(void* /*handle*/) {}
void SysSleep(uint32_t ms) { usleep(static_cast<useconds_t>(ms) * 1000u); }

}  // namespace

const ServiceManagerOps& SystemServiceManager() {
  static const ServiceManagerOps ops = {SysOpenManager, SysOpenService, SysQuery, SysQuery, SysStart, SysClose, SysSleep};
  return ops;
}

Error RegisterService(const ServiceRegistration& /*registration*/, bool* updated) {
  if (updated != nullptr) *updated = false;
  return Error(ErrorKind::kNotSupported, 0);
}

void ReportServiceEvent(const std::u16string& source, ServiceEvent /*kind*/, const std::u16string& text) {
  const std::string line = Utf16ToUtf8(source) + ": " + Utf16ToUtf8(text) + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

Error StopService(const std::u16string& /*name*/, uint32_t /*stopTimeoutMs*/) {
  return Error(ErrorKind::kNotSupported, 0);
}

Error UnregisterService(const std::u16string& /*name*/, uint32_t /*stopTimeoutMs*/) {
  return Error(ErrorKind::kNotSupported, 0);
}

Error RunAsService(const std::u16string& /*name*/, IServiceProgram& /*program*/) {
  return Error::Of(ErrorKind::kNoServiceManager);
}

void PrepareForTerminationRequests() {
  // Blocked here, the signals stay pending for sigwait; threads started later inherit the mask.
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that closes early must not end the daemon through SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
}

void WaitForTerminationRequest() {
  const sigset_t set = TerminationSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
}

std::vector<std::u16string> ProgramArguments(int argc, char** argv) {
  std::vector<std::u16string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(Utf8ToUtf16(argv[i] != nullptr ? argv[i] : ""));
  return arguments;
}

std::u16string ExecutablePath() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return std::u16string();
  return Utf8ToUtf16(std::string(path, static_cast<size_t>(n)));
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

std::u16string ProcessAccountName() {
  // /etc/passwd itself rather than the name services, which may ask the network or open files
  // all over the machine: an account that does a change is a local one.
  const unsigned long uid = static_cast<unsigned long>(geteuid());
  std::string name;
  if (const UniqueStdioFile users{fopen("/etc/passwd", "re")}; users.Valid()) {
    char line[1024];
    while (name.empty() && fgets(line, sizeof line, users.Get()) != nullptr) {
      // name:password:uid:...
      const char* first = strchr(line, ':');
      const char* second = first != nullptr ? strchr(first + 1, ':') : nullptr;
      if (second == nullptr || first == line) continue;
      char* end = nullptr;
      const unsigned long id = strtoul(second + 1, &end, 10);
      if (end != second + 1 && *end == ':' && id == uid) name.assign(line, static_cast<size_t>(first - line));
    }
  }
  if (name.empty()) name = "uid " + std::to_string(uid);
  return Utf8ToUtf16(name);
}

int RunSessionHolder(const std::u16string& /*processId*/) { return 2; }

bool ClientStartsService() { return false; }

}  // namespace qlx::platform
