// The system's service manager: the client side (open, query, start, wait), the registration of
// a service, and the service side (running under the manager and answering its stop request).
//
// Windows: the Service Control Manager. POSIX has none that this code drives: opening the manager
// succeeds, opening any service fails with kServiceDoesNotExist, exactly as for a service that is
// not installed, and the registration calls report kNotSupported. (On Linux systemd starts the
// daemon through its socket unit when a client connects.)
//
// Every call returns a platform::Error (error.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/unique_resource.h"

namespace qlx::platform {

// dwCurrentState values.
constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStartPending = 2;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceRunning = 4;

// Access rights asked for when opening a service.
constexpr uint32_t kServiceQueryStatus = 0x0004;
constexpr uint32_t kServiceStart = 0x0010;

struct ServiceStatus {
  uint32_t currentState = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  uint32_t processId = 0;  // QueryServiceStatusEx only
  // dwWin32ExitCode: why a stopped service stopped (0 when it stopped as asked), a code of the
  // system's (Error::FromSystem classifies it).
  uint32_t exitCode = 0;
};

// A service-manager or service handle; closed by its destructor (through the table below).
struct ServiceTableHandleTraits {
  using Handle = void*;
  static constexpr void* None() { return nullptr; }
  static void Release(void* handle);  // ServiceManager().close
};
class ServiceHandle : public UniqueResource<ServiceTableHandleTraits> {
 public:
  using UniqueResource::UniqueResource;
  void Close() { Reset(); }
};

// The client-side calls, as a replaceable table (fault injection and a stand-in manager for
// tests). Each returns no error or the system's.
struct ServiceManagerOps {
  // OpenSCManagerW on this machine's active database with GENERIC_READ |
  // SC_MANAGER_ENUMERATE_SERVICE (0x80000004).
  Error (*openManager)(void** manager);
  // OpenServiceW with the access rights given (kServiceQueryStatus, kServiceStart).
  Error (*openService)(void* manager, const std::u16string& name, uint32_t access, void** service);
  // QueryServiceStatusEx with SC_STATUS_PROCESS_INFO.
  Error (*queryProcessStatus)(void* service, ServiceStatus* status);
  // QueryServiceStatus.
  Error (*queryBasicStatus)(void* service, ServiceStatus* status);
  // StartServiceW without arguments.
  Error (*start)(void* service);
  // CloseServiceHandle.
  void (*close)(void* handle);
  // The pause between two status queries while waiting for a service to run.
  void (*sleep)(uint32_t ms);
};

// The table in force (the system's own unless a test installed another).
const ServiceManagerOps& ServiceManager();
const ServiceManagerOps& SystemServiceManager();
// Test seam: nullptr restores the system's table. Not exported.
void SetServiceManagerForTesting(const ServiceManagerOps* ops);

Error OpenServiceManager(ServiceHandle& manager);
// true where a client starts the service through the manager when its pipe is absent (Windows);
// false where the system starts it by itself for the first client (POSIX: the socket unit), so
// that a missing pipe there means the service is not set up to run.
bool ClientStartsService();
Error OpenServiceByName(const ServiceHandle& manager, const std::u16string& name, uint32_t access,
                           ServiceHandle& service);
Error QueryServiceProcessStatus(const ServiceHandle& service, ServiceStatus& status);
Error QueryServiceBasicStatus(const ServiceHandle& service, ServiceStatus& status);
Error StartServiceNoArguments(const ServiceHandle& service);

// Registration (needs an administrator): a service of its own process, started on demand or with
// the system.
struct ServiceRegistration {
  std::u16string name;
  std::u16string displayName;
  std::u16string description;
  // The full command line the manager runs, the program's path quoted.
  std::u16string commandLine;
  // The account it runs as ("NT AUTHORITY\\LocalService" and the like); empty: local system.
  std::u16string account;
  // Where the service's Event Log records find their message texts (the program itself).
  std::u16string messageFile;
  // Started with the system (and so at once by its installer) rather than by its first client.
  bool autoStart = false;
  // Named texts kept with the registration for installers to read back (Windows: string values
  // of the service key's "Parameters" key, which goes with the registration). An empty text
  // leaves no value.
  std::vector<std::pair<std::u16string, std::u16string>> parameters;
};
// Creates the registration, or brings an existing one up to `registration` (its command line,
// account, start type and names; `*updated` is then true). Either way it sets the description,
// the recovery actions (restart after 5 s and after 30 s, then none until a day without
// failures), the access list of BuildServiceSecurityDescriptor, the parameters (replacing those
// of before) and the Event Log source `name`.
Error RegisterService(const ServiceRegistration& registration, bool* updated);
// Asks the service to stop when it runs and waits at most `stopTimeoutMs` until it has stopped
// and its process has ended (the system's request time-out when not); no error when it was not
// running.
// kServiceDoesNotExist when none is registered.
Error StopService(const std::u16string& name, uint32_t stopTimeoutMs);
// Stops the service when it runs (as StopService), then deletes its registration and its Event
// Log source. kServiceDoesNotExist when none is registered.
Error UnregisterService(const std::u16string& name, uint32_t stopTimeoutMs);

// What a program does when it runs as a service. The manager's thread calls Start, then Wait
// returns once Stop has been requested (from the manager's control handler, on another thread).
class IServiceProgram {
 public:
  virtual ~IServiceProgram() = default;
  // Starts serving; no error, or the error whose system code goes to the manager as the exit
  // code with the stopped state.
  virtual Error Start() = 0;
  // Called from the control handler's thread: asks the program to end. Must return quickly.
  virtual void RequestStop() = 0;
  // Blocks until RequestStop was called, then stops serving and returns.
  virtual void WaitAndStop() = 0;
};

// Connects the calling thread to the manager as the service `name` (StartServiceCtrlDispatcherW)
// and returns when the service has stopped: start pending while Start runs, running, stop
// pending while WaitAndStop finishes, stopped. kNoServiceManager when the process was not
// started by the manager (always on POSIX).
//
// Under Wine the dispatcher turns the service's process into one of the prefix's "system"
// processes, which do not keep the prefix's server alive: a moment after the last ordinary
// process of the prefix ends, the server shuts its system processes down, the service with them,
// and the next program meets a new service manager that has the service stopped. While the
// service runs, RunAsService therefore keeps one ordinary process alive: the service's own
// program started as `PROGRAM hold-session PID` (see RunSessionHolder), which ends with the
// service. Windows itself needs none and gets none.
Error RunAsService(const std::u16string& name, IServiceProgram& program);

// A record in the system's log under the source `source`: the Windows Event Log (Application);
// POSIX: a line on the standard error, which the service manager's journal keeps.
enum class ServiceEvent { kInformation, kError };
void ReportServiceEvent(const std::u16string& source, ServiceEvent kind, const std::u16string& text);

// The command by which the service's program runs as the holder described above.
constexpr const char16_t* kSessionHolderCommand = u"hold-session";
// The holder: waits until the process `processId` (decimal) has ended, then returns 0; 2 when
// `processId` is not a number or names no process this one may wait for. POSIX: returns 2.
int RunSessionHolder(const std::u16string& processId);

// Requests to end a foreground process: Ctrl+C, Ctrl+Break or closing the console on Windows;
// SIGINT, SIGTERM or SIGHUP on POSIX. PrepareForTerminationRequests must run before any other
// thread is started (POSIX blocks the signals in every thread and receives them in
// WaitForTerminationRequest). WaitForTerminationRequest blocks until such a request arrives.
void PrepareForTerminationRequests();
void WaitForTerminationRequest();

// The program's arguments as UTF-16, argv[0] included (Windows: from the wide command line, so
// that nothing is lost to the code page; POSIX: argv decoded as UTF-8).
std::vector<std::u16string> ProgramArguments(int argc, char** argv);

// The full path of the running program; empty when unknown.
std::u16string ExecutablePath();
// This process's identifier.
uint32_t CurrentProcessId();
// The name of the account this process runs as, as the system knows it (never from the
// environment, which the caller sets): POSIX the effective user's entry in /etc/passwd, else
// "uid N"; Windows the user of the process's token. Empty when the system does not tell.
std::u16string ProcessAccountName();

}  // namespace qlx::platform
