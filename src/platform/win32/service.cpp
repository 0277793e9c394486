// Windows form of the service-manager calls: the Service Control Manager for the client side and
// the registration, the service dispatcher with its control handler for the service side, and
// the console's control handler for a program run in the foreground.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <shellapi.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/access_rights.h"
#include "platform/service.h"
#include "platform/win32/handle.h"
#include "platform/win32/wide.h"

namespace qlx::platform {

namespace {

// ---- the service side ----------------------------------------------------------------------

struct ServiceRun {
  // Outlives each use by the callbacks, because it belongs to RunAsService's frame and that
  // function stays in the dispatcher until the service has stopped.
  std::u16string name;
  IServiceProgram* program = nullptr;
  // Null until ServiceMain has registered ControlHandler. Until then Report would fill in the
  // status but send nothing.
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  // Guards status, which ServiceMain changes from its own thread and ControlHandler from the
  // dispatcher's.
  std::mutex statusMutex;
  SERVICE_STATUS status = {};
  // What RunAsService returns after the dispatcher has ended normally: zero, or the code of a
  // failed handler registration or a failed Start.
  uint32_t result = 0;
};

// The callbacks reach the running service through this pointer. RunAsService sets it before the
// dispatcher starts and clears it afterwards, so Report, ControlHandler and ServiceMain use it
// without a null test and must not be called at other times.
ServiceRun* g_run = nullptr;

// Wine's ntdll exports wine_get_version and Windows' does not. GetModuleHandleW adds no reference
// to the module, so there is nothing to release.
bool RunningUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The ordinary process that keeps a Wine prefix's server, and with it the service, alive (see
// RunAsService in the header). It lives in a job that ends it when the job's handle closes, so
// that it goes with this process however this process ends; it also ends by itself once this
// process has gone.
class CSessionHolder {
 public:
  CSessionHolder() = default;
  ~CSessionHolder() { End(); }
  CSessionHolder(const CSessionHolder&) = delete;
  CSessionHolder& operator=(const CSessionHolder&) = delete;

  // Starts the holder under Wine; nothing elsewhere. A holder that cannot start leaves the
  // service running as it would without one.
  void Begin() {
    if (!RunningUnderWine() || job_.Valid()) return;
    const std::u16string program = ExecutablePath();
    if (program.empty()) return;
    win32::UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job.Valid()) return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) return;
    std::u16string commandLine = u"\"" + program + u"\" " + kSessionHolderCommand + u" ";
    for (const char c : std::to_string(GetCurrentProcessId())) commandLine += static_cast<char16_t>(c);
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup,
                        &started)) {
      return;
    }
    win32::ProcessHandles process(started);
    if (!AssignProcessToJobObject(job.Get(), process.process.Get())) {
      TerminateProcess(process.process.Get(), 1);
      return;
    }
    ResumeThread(process.thread.Get());
    process_ = std::move(process.process);
    job_ = std::move(job);
  }

  // Ends the holder (by closing its job) and waits briefly for it to be gone.
  void End() {
    if (!job_.Valid()) return;
    job_.Reset();
    WaitForSingleObject(process_.Get(), 5000);
    process_.Reset();
  }

 private:
  win32::UniqueHandle job_;
  win32::UniqueHandle process_;
};

// The lock also covers SetServiceStatus, so the manager receives the reports in the order in which
// status was changed.
void Report(DWORD state, DWORD exitCode, DWORD waitHint) {
  std::lock_guard<std::mutex> guard(g_run->statusMutex);
  SERVICE_STATUS& s = g_run->status;
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  // Stop and shutdown are accepted only while running, which keeps the manager from sending them
  // during the start or after a stop has begun.
  s.dwControlsAccepted = state == SERVICE_RUNNING ? (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN) : 0;
  s.dwWin32ExitCode = exitCode;
  s.dwServiceSpecificExitCode = 0;
  s.dwWaitHint = waitHint;
  // Counts up through successive pending reports and restarts at each settled state: a start
  // reports 1, running 0, a stop 1 and stopped 0.
  s.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : s.dwCheckPoint + 1;
  if (g_run->statusHandle != nullptr) SetServiceStatus(g_run->statusHandle, &s);
}

// Runs on the dispatcher's thread while ServiceMain waits in WaitAndStop. It only passes the
// request on; the final SERVICE_STOPPED comes from ServiceMain.
DWORD WINAPI ControlHandler(DWORD control, DWORD /*eventType*/, LPVOID /*eventData*/, LPVOID /*context*/) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // Must come before RequestStop. The other way round, WaitAndStop could return and
      // SERVICE_STOPPED be sent first, with this pending state arriving after it.
      Report(SERVICE_STOP_PENDING, NO_ERROR, 10000);
      g_run->program->RequestStop();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Runs on a thread the dispatcher creates and lasts as long as the service does. The control
// handler is registered first because Report needs its handle to send anything.
void WINAPI ServiceMain(DWORD /*argc*/, LPWSTR* /*argv*/) {
  g_run->statusHandle = RegisterServiceCtrlHandlerExW(W(g_run->name), ControlHandler, nullptr);
  // No state can be reported without a handle, so the error is left in result alone.
  if (g_run->statusHandle == nullptr) {
    g_run->result = GetLastError();
    return;
  }
  Report(SERVICE_START_PENDING, NO_ERROR, 10000);
  CSessionHolder holder;
  holder.Begin();
  if (const Error rc = g_run->program->Start()) {
    // The manager records a code; a failure of the program's own without one is still a failure.
    const DWORD code = rc.code() != 0 ? rc.code() : static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR);
    // Stored before SERVICE_STOPPED is reported, since RunAsService may read it as soon as that
    // report lets the dispatcher return.
    g_run->result = code;
    holder.End();
    Report(SERVICE_STOPPED, code, 0);
    return;
  }
  Report(SERVICE_RUNNING, NO_ERROR, 0);
  g_run->program->WaitAndStop();
  // The holder is ended before the last report: after SERVICE_STOPPED the main thread may leave
  // the dispatcher and end the process while this thread is still at work. For the same reason
  // nothing here may use g_run after that report.
  holder.End();
  Report(SERVICE_STOPPED, NO_ERROR, 0);
}

// ---- the foreground side ------------------------------------------------------------------

HANDLE g_terminationEvent = nullptr;

// The system calls this on a thread of its own, so it just sets the event the main thread waits
// for. Returning TRUE keeps the default handler from ending the process at once on Ctrl+C.
BOOL WINAPI ConsoleHandler(DWORD type) {
  if (g_terminationEvent != nullptr) SetEvent(g_terminationEvent);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // The process ends when this handler returns: leave the main thread time to stop cleanly.
    Sleep(5000);
  }
  return TRUE;
}

}  // namespace

namespace {

// This and the six functions after it fit the Windows calls to the entries of ServiceManagerOps,
// with handles passed as void*. A failed open leaves null in the output.
Error SysOpenManager(void** manager) {
  *manager = OpenSCManagerW(nullptr, nullptr, GENERIC_READ | SC_MANAGER_ENUMERATE_SERVICE);
  return *manager != nullptr ? Error() : Error::Last();
}

Error SysOpenService(void* manager, const std::u16string& name, uint32_t access, void** service) {
  *service = OpenServiceW(static_cast<SC_HANDLE>(manager), W(name), access);
  return *service != nullptr ? Error() : Error::Last();
}

Error SysQueryProcess(void* service, ServiceStatus* status) {
  SERVICE_STATUS_PROCESS s = {};
  static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36, "the 36-byte SERVICE_STATUS_PROCESS");
  DWORD needed = 0;
  if (!QueryServiceStatusEx(static_cast<SC_HANDLE>(service), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&s),
                            sizeof(s), &needed)) {
    return Error::Last();
  }
  status->currentState = s.dwCurrentState;
  status->checkPoint = s.dwCheckPoint;
  status->waitHint = s.dwWaitHint;
  status->processId = s.dwProcessId;
  status->exitCode = s.dwWin32ExitCode;
  return Error();
}

// SERVICE_STATUS carries no process id, so status->processId keeps whatever value the caller gave
// it.
Error SysQueryBasic(void* service, ServiceStatus* status) {
  SERVICE_STATUS s = {};
  if (!QueryServiceStatus(static_cast<SC_HANDLE>(service), &s)) return Error::Last();
  status->currentState = s.dwCurrentState;
  status->checkPoint = s.dwCheckPoint;
  status->waitHint = s.dwWaitHint;
  status->exitCode = s.dwWin32ExitCode;
  return Error();
}

// Success means the manager accepted the start, not that the service is running yet; the queries
// tell that.
Error SysStart(void* service) {
  return StartServiceW(static_cast<SC_HANDLE>(service), 0, nullptr) ? Error() : Error::Last();
}

void SysClose(void* handle) { CloseServiceHandle(static_cast<SC_HANDLE>(handle)); }

void SysSleep(uint32_t ms) { Sleep(ms); }

}  // namespace

const ServiceManagerOps& SystemServiceManager() {
  // The order must match the members of ServiceManagerOps. SysQueryProcess and SysQueryBasic have
  // the same signature, so the compiler would not notice them swapped.
  static const ServiceManagerOps ops = {SysOpenManager, SysOpenService, SysQueryProcess, SysQueryBasic,
                                        SysStart,       SysClose,       SysSleep};
  return ops;
}

namespace {

// The registration's own handles are closed directly (win32::UniqueServiceHandle), not through
// the replaceable table.

// A key of the machine's registry opened for writing values, created when it is missing.
LSTATUS CreateKey(const std::wstring& path, win32::UniqueRegistryKey* key) {
  HKEY opened = nullptr;
  const LSTATUS rc =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &opened, nullptr);
  if (rc == ERROR_SUCCESS) key->Reset(opened);
  return rc;
}

// Shared by AddEventSource and Unregister, so that the key removed is the key created. Copying
// unit by unit works because wchar_t is 16 bits wide on Windows.
std::wstring EventSourceKey(const std::u16string& name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + std::wstring(name.begin(), name.end());
}

uint32_t AddEventSource(const std::u16string& name, const std::u16string& messageFile) {
  win32::UniqueRegistryKey key;
  LSTATUS rc = CreateKey(EventSourceKey(name), &key);
  if (rc != ERROR_SUCCESS) return static_cast<uint32_t>(rc);
  const std::wstring file(messageFile.begin(), messageFile.end());
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  rc = RegSetValueExW(key.Get(), L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                      static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExW(key.Get(), L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                        sizeof(types));
  }
  return static_cast<uint32_t>(rc);
}

std::wstring ServiceKey(const std::u16string& name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\" + std::wstring(name.begin(), name.end());
}

uint32_t StoreSecurityValue(const std::u16string& name, const std::vector<uint8_t>& descriptor) {
  win32::UniqueRegistryKey key;
  LSTATUS rc = CreateKey(ServiceKey(name) + L"\\Security", &key);
  if (rc != ERROR_SUCCESS) return static_cast<uint32_t>(rc);
  rc = RegSetValueExW(key.Get(), L"Security", 0, REG_BINARY, descriptor.data(), static_cast<DWORD>(descriptor.size()));
  return static_cast<uint32_t>(rc);
}

// The registration's "Parameters" key holds exactly the non-empty parameters given.
uint32_t StoreParameters(const ServiceRegistration& r) {
  const std::wstring path = ServiceKey(r.name) + L"\\Parameters";
  LSTATUS rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return static_cast<uint32_t>(rc);
  win32::UniqueRegistryKey key;
  for (const auto& parameter : r.parameters) {
    if (parameter.second.empty()) continue;
    if (!key.Valid()) {
      rc = CreateKey(path, &key);
      if (rc != ERROR_SUCCESS) return static_cast<uint32_t>(rc);
    }
    const std::wstring value(parameter.second.begin(), parameter.second.end());
    rc = RegSetValueExW(key.Get(), W(parameter.first), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) break;
  }
  return static_cast<uint32_t>(rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc);
}

// The settings that `install` writes whether it created the registration or updated it.
uint32_t ConfigureService(SC_HANDLE service, const ServiceRegistration& r) {
  std::vector<wchar_t> description(r.description.begin(), r.description.end());
  description.push_back(L'\0');
  SERVICE_DESCRIPTIONW text = {description.data()};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &text)) return GetLastError();

  SC_ACTION actions[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_NONE, 0}};
  SERVICE_FAILURE_ACTIONSW failure = {};
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) return GetLastError();

  std::vector<uint8_t> descriptor;
  if (!BuildServiceSecurityDescriptor(descriptor)) return ERROR_INVALID_SECURITY_DESCR;
  if (!SetServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, descriptor.data())) return GetLastError();
  if (RunningUnderWine()) {
    // Wine's manager accepts the list but keeps none; it goes where Windows' manager stores it,
    // the registration's "Security" value, so that it is there to inspect.
    if (const uint32_t rc = StoreSecurityValue(r.name, descriptor)) return rc;
  }
  if (const uint32_t rc = StoreParameters(r)) return rc;
  return AddEventSource(r.name, r.messageFile);
}

// Null makes CreateServiceW use the local system account. The result points into account, which
// must outlive the call it is passed to.
const wchar_t* AccountOrNull(const std::wstring& account) { return account.empty() ? nullptr : account.c_str(); }

// The registration's steps in the system's own codes; RegisterService classifies the outcome.
uint32_t Register(const ServiceRegistration& r, bool* updated) {
  if (updated != nullptr) *updated = false;
  const win32::UniqueServiceHandle manager(
      OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!manager.Valid()) return GetLastError();
  const SC_HANDLE m = manager.Get();
  constexpr DWORD kAccess = SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | WRITE_DAC | READ_CONTROL;
  const std::wstring account(r.account.begin(), r.account.end());
  const DWORD startType = r.autoStart ? SERVICE_AUTO_START : SERVICE_DEMAND_START;
  // A service account has no password to give; local system and the service accounts take "".
  win32::UniqueServiceHandle service(CreateServiceW(m, W(r.name), W(r.displayName), kAccess,
                                                    SERVICE_WIN32_OWN_PROCESS, startType, SERVICE_ERROR_NORMAL,
                                                    W(r.commandLine), nullptr, nullptr, nullptr,
                                                    AccountOrNull(account), account.empty() ? nullptr : L""));
  if (!service.Valid()) {
    const DWORD error = GetLastError();
    if (error != ERROR_SERVICE_EXISTS) return error;
    service.Reset(OpenServiceW(m, W(r.name), kAccess));
    if (!service.Valid()) return GetLastError();
    if (!ChangeServiceConfigW(service.Get(), SERVICE_WIN32_OWN_PROCESS, startType, SERVICE_ERROR_NORMAL,
                              W(r.commandLine), nullptr, nullptr, nullptr, AccountOrNull(account),
                              account.empty() ? nullptr : L"", W(r.displayName))) {
      return GetLastError();
    }
    if (updated != nullptr) *updated = true;
  }
  return ConfigureService(service.Get(), r);
}

// Asks an opened service to stop and waits until it has, and until its process has ended too: a
// process that goes on for a moment after its last report still holds its program file, which an
// uninstall is about to remove.
uint32_t Stop(SC_HANDLE s, uint32_t stopTimeoutMs) {
  const DWORD start = GetTickCount();
  SERVICE_STATUS_PROCESS running = {};
  DWORD needed = 0;
  win32::UniqueHandle process;
  if (QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&running), sizeof(running), &needed) &&
      running.dwProcessId != 0) {
    process.Reset(OpenProcess(SYNCHRONIZE, FALSE, running.dwProcessId));
  }
  uint32_t rc = 0;
  SERVICE_STATUS status = {};
  if (ControlService(s, SERVICE_CONTROL_STOP, &status)) {
    while (status.dwCurrentState != SERVICE_STOPPED && GetTickCount() - start < stopTimeoutMs) {
      Sleep(100);
      if (!QueryServiceStatus(s, &status)) break;
    }
    if (status.dwCurrentState != SERVICE_STOPPED) rc = ERROR_SERVICE_REQUEST_TIMEOUT;
  } else {
    const DWORD error = GetLastError();
    if (error != ERROR_SERVICE_NOT_ACTIVE && error != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) rc = error;
  }
  if (process.Valid()) {
    const DWORD spent = GetTickCount() - start;
    if (rc == 0 &&
        WaitForSingleObject(process.Get(), spent < stopTimeoutMs ? stopTimeoutMs - spent : 0) != WAIT_OBJECT_0) {
      rc = ERROR_SERVICE_REQUEST_TIMEOUT;
    }
  }
  return rc;
}

uint32_t OpenAndStop(const std::u16string& name, uint32_t stopTimeoutMs, bool remove) {
  const win32::UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager.Valid()) return GetLastError();
  const win32::UniqueServiceHandle service(
      OpenServiceW(manager.Get(), W(name), SERVICE_STOP | SERVICE_QUERY_STATUS | (remove ? DELETE : 0u)));
  if (!service.Valid()) return GetLastError();
  if (const uint32_t rc = Stop(service.Get(), stopTimeoutMs)) return rc;
  if (!remove) return 0;
  if (!DeleteService(service.Get())) return GetLastError();
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, EventSourceKey(name).c_str());
  return 0;
}

}  // namespace

Error RegisterService(const ServiceRegistration& registration, bool* updated) {
  return Error::FromSystem(Register(registration, updated));
}

Error StopService(const std::u16string& name, uint32_t stopTimeoutMs) {
  return Error::FromSystem(OpenAndStop(name, stopTimeoutMs, false));
}

Error UnregisterService(const std::u16string& name, uint32_t stopTimeoutMs) {
  return Error::FromSystem(OpenAndStop(name, stopTimeoutMs, true));
}

void ReportServiceEvent(const std::u16string& source, ServiceEvent kind, const std::u16string& text) {
  const win32::UniqueEventSource log(RegisterEventSourceW(nullptr, W(source)));
  if (!log.Valid()) return;
  std::vector<wchar_t> message(text.begin(), text.end());
  message.push_back(L'\0');
  const wchar_t* strings[1] = {message.data()};
  // Message 1 of the program's message table is "%1": the record shows the text as it is.
  constexpr DWORD kTextMessage = 1;
  ReportEventW(log.Get(), kind == ServiceEvent::kError ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, 0, kTextMessage,
               nullptr, 1, 0, strings, nullptr);
}

// Blocks until the service has stopped. In a process the manager did not start, the dispatcher
// fails instead, and its error is returned without Start having been called.
Error RunAsService(const std::u16string& name, IServiceProgram& program) {
  ServiceRun run;
  run.name = name;
  run.program = &program;
  g_run = &run;
  std::vector<wchar_t> serviceName(name.begin(), name.end());
  serviceName.push_back(L'\0');
  // The table takes mutable names, hence the copy, and the pair of nulls marks its end.
  SERVICE_TABLE_ENTRYW table[] = {{serviceName.data(), ServiceMain}, {nullptr, nullptr}};
  uint32_t result = 0;
  if (!StartServiceCtrlDispatcherW(table)) {
    result = GetLastError();
  } else {
    result = run.result;
  }
  g_run = nullptr;
  return Error::FromSystem(result);
}

void PrepareForTerminationRequests() {
  // The event is manual-reset and stays set, so a request that comes before the wait is not lost
  // and later waits return at once. It is created before the handler is installed, so that the
  // handler finds it.
  if (g_terminationEvent == nullptr) g_terminationEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(ConsoleHandler, TRUE);
}

void WaitForTerminationRequest() {
  if (g_terminationEvent == nullptr) PrepareForTerminationRequests();
  WaitForSingleObject(g_terminationEvent, INFINITE);
}

std::vector<std::u16string> ProgramArguments(int /*argc*/, char** /*argv*/) {
  std::vector<std::u16string> arguments;
  int count = 0;
  LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count);
  if (list == nullptr) return arguments;
  const win32::UniqueLocalMemory owner(list);
  for (int i = 0; i < count; ++i) arguments.push_back(U(list[i]));
  return arguments;
}

std::u16string ExecutablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::u16string();
    // A result that fills the buffer was cut short, so only a shorter one is accepted. Otherwise
    // the size doubles from 260 through 520 and 1040 up to 33280, where the search gives up with
    // an empty path.
    if (n < buffer.size()) return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), n);
    if (buffer.size() >= 32768) return std::u16string();
    buffer.resize(buffer.size() * 2);
  }
}

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

std::u16string ProcessAccountName() {
  wchar_t name[257];  // UNLEN + 1
  DWORD size = static_cast<DWORD>(sizeof(name) / sizeof(name[0]));
  if (!GetUserNameW(name, &size)) return std::u16string();
  return U(name);
}

int RunSessionHolder(const std::u16string& processId) {
  constexpr int kNoSuchProcess = 2;
  if (processId.empty() || processId.size() > 10) return kNoSuchProcess;
  uint64_t id = 0;
  for (const char16_t c : processId) {
    if (c < u'0' || c > u'9') return kNoSuchProcess;
    id = id * 10 + static_cast<uint64_t>(c - u'0');
  }
  if (id == 0 || id > 0xFFFFFFFFu) return kNoSuchProcess;
  const win32::UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id)));
  if (!process.Valid()) return kNoSuchProcess;
  WaitForSingleObject(process.Get(), INFINITE);
  return 0;
}

bool ClientStartsService() { return true; }

}  // namespace qlx::platform
