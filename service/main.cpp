// qlxd: the service that answers the requests of network targets by running each operation on
// this machine's property files.
//
//   qlxd install [--listen ADDRESS]...   register the service (Windows; with --listen it starts with
//                                        the system, and at once), create the data folder and
//                                        install the default capability file
//   qlxd uninstall                       stop the service and remove its registration (Windows)
//   qlxd run | console [options]         serve in the foreground until Ctrl+C or SIGTERM
//   qlxd [options]                       (Windows) started by the Service Control Manager
//
// Options: --listen PORT (127.0.0.1:PORT) or --listen ADDRESS:PORT, repeatable or as a comma list
// (--listen A,B is --listen A --listen B): also serve TCP, and `install` then registers the service
// to start with the system and starts it at once;
// --pipe NAME: another pipe (a base name, or a full pipe name or socket path); --port-file FILE:
// once everything listens, write the first TCP port bound (0 without TCP) and a line end to FILE;
// --data-folder DIR: use DIR instead of the machine-wide application-data folder (the files then
// live in DIR/zorvel/quillane); --allow ADDRESS[/PREFIX], repeatable or as a comma list: serve TCP
// clients from these IPv4 or IPv6 networks only; --verbose: a line on the standard error for
// every connection that is closed for a fault.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/port_config.h"
#include "core/text.h"
#include "install.h"
#include "platform/access_rights.h"
#include "platform/fs.h"
#include "platform/listener.h"
#include "platform/pipe.h"
#include "platform/service.h"
#include "server.h"
#include "store/durable_save.h"
#include "transport/service_control.h"

namespace {

using qlx::Utf16ToUtf8;
namespace platform = qlx::platform;
namespace service = qlx::service;

constexpr const char16_t* kDisplayName = u"ZORVEL Quillane port configuration";
constexpr const char16_t* kDescription =
    u"Keeps the port configuration of ZORVEL Quillane devices and answers the requests of the programs "
    u"that use it: on this machine through a local pipe, and over TCP when it was installed with --listen.";
// The least-privileged built-in account that can do the service's work (see README, "Install").
constexpr const char16_t* kServiceAccount = u"NT AUTHORITY\\LocalService";
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Arguments {
  std::u16string command;
  std::vector<std::u16string> listen;  // as given, for the service's registered command line
  std::vector<std::u16string> allow;   // likewise
  service::ServerOptions server;
  std::u16string portFile;
  bool quiet = false;  // --quiet: nothing on the standard output, only failures on the error
};

void Print(FILE* stream, const std::u16string& text) {
  std::fprintf(stream, "%s\n", Utf16ToUtf8(text).c_str());
  std::fflush(stream);
}

// The usage text: on the standard output when asked for (--help), else on the standard error
// after the problem.
int Usage(const std::u16string& problem) {
  const bool asked = problem.empty();
  if (!asked) Print(stderr, u"qlxd: " + problem);
  Print(asked ? stdout : stderr,
        u"usage: qlxd install [--listen [ADDRESS:]PORT]... [--allow ADDRESS[/PREFIX]]... [--quiet]\n"
        u"       qlxd uninstall\n"
        u"       qlxd run [--listen [ADDRESS:]PORT]... [--pipe NAME] [--port-file FILE]\n"
        u"                [--data-folder DIR] [--allow ADDRESS[/PREFIX]]... [--verbose] [--quiet]\n"
        u"The protocol has no login: TCP is served only when --listen asks for it, on 127.0.0.1\n"
        u"unless an address is given.\n"
        u"       qlxd --help | --version");
  return asked ? kExitSuccess : kExitUsage;
}

int Version() {
  Print(stdout, u"qlxd " + qlx::Utf8ToUtf16(QLXD_VERSION));
  return kExitSuccess;
}

bool IsFullPipeName(const std::u16string& name) { return name.find_first_of(u"/\\") != std::u16string::npos; }

// The items of a comma list ("a,b" gives "a" and "b"; "" gives one empty item).
std::vector<std::u16string> SplitList(const std::u16string& text) {
  std::vector<std::u16string> items;
  size_t begin = 0;
  for (;;) {
    const size_t comma = text.find(u',', begin);
    items.push_back(text.substr(begin, comma == std::u16string::npos ? std::u16string::npos : comma - begin));
    if (comma == std::u16string::npos) return items;
    begin = comma + 1;
  }
}

// Each item of the comma list after `option`, read by `parse` (text, value, error): false with
// the problem at the first one it refuses. The items go to `texts` as given, their values to
// `values`.
template <typename Value, typename ParseItem>
bool ParseListOption(const std::u16string& option, const std::u16string& list, ParseItem parse,
                     std::vector<std::u16string>& texts, std::vector<Value>& values, std::u16string& problem) {
  for (const std::u16string& text : SplitList(list)) {
    Value value;
    std::u16string error;
    if (!parse(text, value, error)) {
      problem = option + u" " + text + u": " + error;
      return false;
    }
    texts.push_back(text);
    values.push_back(value);
  }
  return true;
}

std::u16string JoinList(const std::vector<std::u16string>& items) {
  std::u16string text;
  for (const std::u16string& item : items) text += (text.empty() ? u"" : u",") + item;
  return text;
}

// false with the problem in `problem`.
bool Parse(const std::vector<std::u16string>& args, Arguments& out, std::u16string& problem) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::u16string& a = args[i];
    auto value = [&](std::u16string& into) {
      if (i + 1 >= args.size()) {
        problem = a + u" needs a value";
        return false;
      }
      into = args[++i];
      return true;
    };
    // A value that may not be empty: `what` names it ("a name").
    auto nonEmptyValue = [&](std::u16string& into, const char16_t* what) {
      if (!value(into)) return false;
      if (into.empty()) {
        problem = a + u" needs " + what;
        return false;
      }
      return true;
    };
    if (a == u"--listen") {
      std::u16string list;
      if (!value(list) ||
          !ParseListOption(a, list, platform::ParseListenAddress, out.listen, out.server.tcp, problem)) {
        return false;
      }
    } else if (a == u"--allow") {
      std::u16string list;
      if (!value(list) ||
          !ParseListOption(a, list, platform::ParseAllowedNetwork, out.allow, out.server.allow, problem)) {
        return false;
      }
    } else if (a == u"--pipe") {
      std::u16string name;
      if (!nonEmptyValue(name, u"a name")) return false;
      out.server.pipeName = IsFullPipeName(name) ? name : platform::PipeNameFor(name);
    } else if (a == u"--port-file") {
      if (!value(out.portFile)) return false;
    } else if (a == u"--data-folder") {
      std::u16string folder;
      if (!nonEmptyValue(folder, u"a folder")) return false;
      platform::SetCommonAppDataFolderForTesting(folder);
    } else if (a == u"--verbose") {
      out.server.verbose = true;
    } else if (a == u"--quiet") {
      out.quiet = true;
    } else if (a == u"--help" || a == u"-h" || a == u"help") {
      out.command = u"help";
    } else if (a == u"--version") {
      out.command = u"version";
    } else if (!a.empty() && a[0] == u'-') {
      problem = u"unknown option " + a;
      return false;
    } else if (out.command.empty()) {
      out.command = a;
    } else {
      problem = u"unexpected argument " + a;
      return false;
    }
  }
  return true;
}

bool WritePortFile(const Arguments& args, const service::CServiceServer& server) {
  if (args.portFile.empty()) return true;
  const std::vector<platform::ListenAddress> bound = server.BoundTcp();
  const std::string text = Utf16ToUtf8(qlx::FormatUnsigned(bound.empty() ? 0 : bound.front().port)) + "\n";
  return platform::WriteWholeFile(args.portFile, text.data(), text.size()).ok();
}

// Only the accounts that may change the property files may ask the service to change them: the
// socket this process made gets the data folder's group. (A socket that the service manager hands
// over has the rights of its unit; a Windows pipe gets its access list with each instance.)
void ShareThePipe(const Arguments& args) {
#ifndef _WIN32
  if (!args.server.servePipe) return;
  for (const platform::InheritedListener& inherited : args.server.inherited) {
    if (inherited.unixDomain) return;
  }
  const std::u16string file = qlx::PropertyFilePath(qlx::kPropertiesFileName);
  const size_t slash = file.find_last_of(u'/');
  if (slash == std::u16string::npos) return;
  platform::ShareSocketWithFolderGroup(
      args.server.pipeName.empty() ? platform::LocalPipeName() : args.server.pipeName, file.substr(0, slash));
#else
  (void)args;
#endif
}

void Announce(const Arguments& args, const service::CServiceServer& server) {
  if (args.quiet) return;
  if (args.server.servePipe) {
    Print(stdout, u"qlxd: serving the pipe " +
                      (args.server.pipeName.empty() ? platform::LocalPipeName() : args.server.pipeName));
  }
  for (const platform::ListenAddress& address : server.BoundTcp()) {
    Print(stdout, u"qlxd: listening on " + platform::FormatListenAddress(address));
  }
}

int Run(Arguments& args) {
  platform::PrepareForTerminationRequests();
  args.server.inherited = platform::TakeInheritedListeners();
  service::CServiceServer server;
  std::u16string failure;
  if (server.Start(args.server, failure)) {
    Print(stderr, u"qlxd: " + failure);
    return kExitFailure;
  }
  ShareThePipe(args);
  Announce(args, server);
  if (!WritePortFile(args, server)) {
    Print(stderr, u"qlxd: cannot write " + args.portFile);
    server.Stop();
    return kExitFailure;
  }
  platform::WaitForTerminationRequest();
  server.Stop();
  return 0;
}

// The service under the Service Control Manager.
class CServiceProgram : public platform::IServiceProgram {
 public:
  explicit CServiceProgram(const Arguments& args) : args_(args) {}

  // The reason a start failed goes to the Event Log; its code goes to the manager as the exit code.
  platform::Error Start() override {
    std::u16string failure;
    if (const platform::Error rc = server_.Start(args_.server, failure)) {
      platform::ReportServiceEvent(qlx::kServiceName, platform::ServiceEvent::kError,
                                   u"The service could not start: " + failure);
      return rc;
    }
    std::u16string serving = u"The service started: serving the pipe " +
                             (args_.server.pipeName.empty() ? platform::LocalPipeName() : args_.server.pipeName);
    for (const platform::ListenAddress& address : server_.BoundTcp()) {
      serving += u", listening on " + platform::FormatListenAddress(address);
    }
    platform::ReportServiceEvent(qlx::kServiceName, platform::ServiceEvent::kInformation, serving);
    return platform::Error();
  }
  void RequestStop() override {
    std::lock_guard<std::mutex> guard(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  void WaitAndStop() override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stop_; });
    }
    server_.Stop();
    platform::ReportServiceEvent(qlx::kServiceName, platform::ServiceEvent::kInformation, u"The service stopped.");
  }

 private:
  const Arguments& args_;
  service::CServiceServer server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
};

std::u16string Quoted(const std::u16string& text) { return u"\"" + text + u"\""; }

constexpr uint32_t kStopTimeoutMs = 30000;

// After `install` has (re)registered the service: a service that was running stops, so that it
// serves what is registered now; one that starts with the system starts (again) at once and is
// waited for. false (with the reason on the standard error) when it could not stop or start.
bool StartRegistered(const Arguments& args, bool autoStart, bool wasRunning) {
  const std::u16string name = qlx::kServiceName;
  if (wasRunning) {
    if (const platform::Error rc = platform::StopService(name, kStopTimeoutMs)) {
      Print(stderr, u"qlxd: the service " + name + u" runs with its former command line and cannot be stopped: " +
                        platform::DescribeError(rc));
      return false;
    }
    if (!autoStart && !args.quiet) {
      Print(stdout, u"qlxd: stopped the service " + name + u"; the next local call starts it as registered now");
    }
  }
  if (!autoStart) return true;
  qlx::CServiceControl control(qlx::kServiceName);
  uint32_t state = 0;
  platform::Error rc = control.Start(nullptr);
  if (!rc) rc = control.WaitUntilRunning(&state, nullptr);
  if (!rc && state != platform::kServiceRunning) rc = platform::Error::Of(platform::ErrorKind::kTimedOut);
  if (rc) {
    Print(stderr, u"qlxd: the service " + name + u" is registered but could not start: " + platform::DescribeError(rc) +
                      u" (the service's own words for it are in the Application event log)");
    return false;
  }
  if (!args.quiet) Print(stdout, u"qlxd: " + std::u16string(wasRunning ? u"restarted" : u"started") + u" the service " + name);
  return true;
}

int Install(const Arguments& args) {
  std::u16string message;
  const platform::Error copied = service::InstallCapabilityFile(service::DefaultCapabilitySource(), message);
  if (copied || !args.quiet) Print(copied.ok() ? stdout : stderr, u"qlxd: " + message);
  platform::ServiceRegistration registration;
  registration.name = qlx::kServiceName;
  registration.displayName = kDisplayName;
  registration.description = kDescription;
  registration.messageFile = platform::ExecutablePath();
  registration.commandLine = Quoted(registration.messageFile);
  for (const std::u16string& listen : args.listen) registration.commandLine += u" --listen " + listen;
  for (const std::u16string& allow : args.allow) registration.commandLine += u" --allow " + allow;
  registration.account = kServiceAccount;
  // A service that serves TCP must run before any local program has called through the pipe.
  registration.autoStart = !args.listen.empty();
  // Read back by the Windows installer package, which keeps them across an upgrade.
  registration.parameters = {{u"Listen", JoinList(args.listen)}, {u"Allow", JoinList(args.allow)}};
  const std::u16string name = qlx::kServiceName;
  // Whether the service runs now, with the command line of before.
  uint32_t state = 0;
  const bool wasRunning = qlx::CServiceControl(qlx::kServiceName).QueryState(&state, nullptr).ok() &&
                          state != platform::kServiceStopped;
  bool updated = false;
  const platform::Error rc = platform::RegisterService(registration, &updated);
  if (rc == platform::ErrorKind::kNotSupported) {
    if (!args.quiet) {
      Print(stdout, u"qlxd: this system has no service registration of ours; enable the systemd units "
                    u"qlxd.socket and qlxd.service instead");
    }
    return copied.ok() || copied == platform::ErrorKind::kFileNotFound ? 0 : kExitFailure;
  }
  if (rc) {
    Print(stderr, u"qlxd: cannot register the service " + name + u": " + platform::DescribeError(rc));
    return kExitFailure;
  }
  if (!args.quiet) {
    Print(stdout, u"qlxd: " + std::u16string(updated ? u"updated" : u"registered") + u" the service " + name + u" (" +
                      registration.commandLine + u", account " + registration.account +
                      (registration.autoStart ? u", starts with the system" : u", started by its first client") +
                      u")");
  }
  if (!StartRegistered(args, registration.autoStart, wasRunning)) return kExitFailure;
  return copied.ok() || copied == platform::ErrorKind::kFileNotFound ? 0 : kExitFailure;
}

int Uninstall() {
  const platform::Error rc = platform::UnregisterService(qlx::kServiceName, 30000);
  if (rc == platform::ErrorKind::kNotSupported) {
    Print(stdout, u"qlxd: this system has no service registration of ours; disable the systemd units instead");
    return 0;
  }
  if (rc == platform::ErrorKind::kServiceDoesNotExist) {
    Print(stdout, u"qlxd: the service " + std::u16string(qlx::kServiceName) + u" is not registered");
    return 0;
  }
  if (rc) {
    Print(stderr, u"qlxd: cannot remove the service: " + platform::DescribeError(rc));
    return kExitFailure;
  }
  Print(stdout, u"qlxd: removed the service " + std::u16string(qlx::kServiceName));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::u16string> arguments = platform::ProgramArguments(argc, argv);
  // The service's own helper process under Wine (see RunAsService); not a command for users.
  if (arguments.size() == 3 && arguments[1] == platform::kSessionHolderCommand) {
    return platform::RunSessionHolder(arguments[2]);
  }
  Arguments args;
  std::u16string problem;
  if (!Parse(arguments, args, problem)) return Usage(problem);
  if (args.command == u"help") return Usage(std::u16string());
  if (args.command == u"version") return Version();
  if (args.command == u"run" || args.command == u"console") return Run(args);
  if (args.command == u"install") return Install(args);
  if (args.command == u"uninstall") return Uninstall();
  if (!args.command.empty()) return Usage(u"unknown command " + args.command);
  CServiceProgram program(args);
  const platform::Error rc = platform::RunAsService(qlx::kServiceName, program);
  if (rc == platform::ErrorKind::kNoServiceManager) {
    return Usage(u"not started by the service manager: give a command (run it in the foreground with `qlxd run`)");
  }
  return rc.ok() ? 0 : kExitFailure;
}
