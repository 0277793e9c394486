// POSIX has no service manager that this code drives: the manager "opens", every service is
// missing, and registration is not supported; the daemon runs in the foreground and ends on a
// signal.
#include "platform/service.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "core/text.h"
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

uint32_t SysOpenManager(void** manager) {
  *manager = kManagerToken;
  return 0;
}

uint32_t SysOpenService(void* manager, const std::u16string& /*name*/, uint32_t /*access*/, void** service) {
  *service = nullptr;
  if (manager == nullptr) return 6;  // ERROR_INVALID_HANDLE
  return kErrorServiceDoesNotExist;
}

uint32_t SysQuery(void* /*service*/, ServiceStatus* /*status*/) { return 6; }
uint32_t SysStart(void* /*service*/) { return 6; }
void SysClose(void* /*handle*/) {}
void SysSleep(uint32_t ms) { usleep(static_cast<useconds_t>(ms) * 1000u); }

}  // namespace

const ServiceManagerOps& SystemServiceManager() {
  static const ServiceManagerOps ops = {SysOpenManager, SysOpenService, SysQuery, SysQuery, SysStart, SysClose, SysSleep};
  return ops;
}

uint32_t RegisterService(const ServiceRegistration& /*registration*/, bool* updated) {
  if (updated != nullptr) *updated = false;
  return kErrorNotSupported;
}

void ReportServiceEvent(const std::u16string& source, ServiceEvent /*kind*/, const std::u16string& text) {
  const std::string line = Utf16ToUtf8(source) + ": " + Utf16ToUtf8(text) + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

std::u16string ErrorText(uint32_t code) {
  // The Win32 codes that the POSIX forms of these calls report.
  static const struct {
    uint32_t code;
    const char* text;
  } kTexts[] = {
      {2, "The system cannot find the file specified"},
      {3, "The system cannot find the path specified"},
      {5, "Access is denied"},
      {8, "Not enough memory resources are available to process this command"},
      {32, "The process cannot access the file because it is being used by another process"},
      {50, "The request is not supported"},
      {87, "The parameter is incorrect"},
      {112, "There is not enough space on the disk"},
      {183, "Cannot create a file when that file already exists"},
      {231, "All pipe instances are busy"},
      {1060, "The specified service does not exist as an installed service"},
      {1062, "The service has not been started"},
      {1063, "The service process could not connect to the service controller"},
      {10013, "An attempt was made to access a socket in a way forbidden by its access permissions"},
      {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted"},
      {10049, "The requested address is not valid in its context"},
  };
  std::u16string text = u"error " + Utf8ToUtf16(std::to_string(code));
  // The codes without a Win32 counterpart carry the errno value above 0x10000.
  if (code > 0x10000u && code < 0x20000u) return text + u": " + Utf8ToUtf16(std::strerror(static_cast<int>(code - 0x10000u)));
  for (const auto& entry : kTexts) {
    if (entry.code == code) return text + u": " + Utf8ToUtf16(entry.text);
  }
  return text;
}

uint32_t UnregisterService(const std::u16string& /*name*/, uint32_t /*stopTimeoutMs*/) { return kErrorNotSupported; }

uint32_t RunAsService(const std::u16string& /*name*/, IServiceProgram& /*program*/) {
  return kErrorFailedServiceControllerConnect;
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

int RunSessionHolder(const std::u16string& /*processId*/) { return 2; }

}  // namespace qlx::platform
