// qlxd: the service that answers the requests of network targets by running each operation on
// this machine's property files.
//
//   qlxd install [--listen ADDRESS]...   register the service (Windows), create the data folder and
//                                        install the default capability file
//   qlxd uninstall                       stop the service and remove its registration (Windows)
//   qlxd run | console [options]         serve in the foreground until Ctrl+C or SIGTERM
//   qlxd [options]                       (Windows) started by the Service Control Manager
//
// Options: --listen PORT (127.0.0.1:PORT) or --listen ADDRESS:PORT, repeatable: also serve TCP;
// --pipe NAME: another pipe (a base name, or a full pipe name or socket path); --port-file FILE:
// once everything listens, write the first TCP port bound (0 without TCP) and a line end to FILE;
// --data-folder DIR: use DIR instead of the machine-wide application-data folder (the files then
// live in DIR/zorvel/quillane); --allow ADDRESS[/PREFIX], repeatable: serve TCP clients from these
// IPv4 or IPv6 networks only; --verbose: a line on the standard error for every connection that is
// closed for a fault.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/text.h"
#include "install.h"
#include "platform/fs.h"
#include "platform/listener.h"
#include "platform/pipe.h"
#include "platform/service.h"
#include "server.h"
#include "transport/service_control.h"

namespace {

using qlx::Utf16ToUtf8;
namespace platform = qlx::platform;
namespace service = qlx::service;

constexpr const char16_t* kDisplayName = u"ZORVEL Quillane port configuration";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Arguments {
  std::u16string command;
  std::vector<std::u16string> listen;  // as given, for the service's registered command line
  std::vector<std::u16string> allow;   // likewise
  service::ServerOptions server;
  std::u16string portFile;
};

void Print(FILE* stream, const std::u16string& text) {
  std::fprintf(stream, "%s\n", Utf16ToUtf8(text).c_str());
  std::fflush(stream);
}

int Usage(const std::u16string& problem) {
  if (!problem.empty()) Print(stderr, u"qlxd: " + problem);
  Print(stderr,
        u"usage: qlxd install [--listen [ADDRESS:]PORT]... [--allow ADDRESS[/PREFIX]]...\n"
        u"       qlxd uninstall\n"
        u"       qlxd run [--listen [ADDRESS:]PORT]... [--pipe NAME] [--port-file FILE]\n"
        u"                [--data-folder DIR] [--allow ADDRESS[/PREFIX]]... [--verbose]\n"
        u"The protocol has no login: TCP is served only when --listen asks for it, on 127.0.0.1\n"
        u"unless an address is given.");
  return kExitUsage;
}

bool IsFullPipeName(const std::u16string& name) { return name.find_first_of(u"/\\") != std::u16string::npos; }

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
    if (a == u"--listen") {
      std::u16string text;
      if (!value(text)) return false;
      platform::ListenAddress address;
      std::u16string error;
      if (!platform::ParseListenAddress(text, address, error)) {
        problem = u"--listen " + text + u": " + error;
        return false;
      }
      out.listen.push_back(text);
      out.server.tcp.push_back(address);
    } else if (a == u"--allow") {
      std::u16string text;
      if (!value(text)) return false;
      platform::AllowedNetwork network;
      std::u16string error;
      if (!platform::ParseAllowedNetwork(text, network, error)) {
        problem = u"--allow " + text + u": " + error;
        return false;
      }
      out.allow.push_back(text);
      out.server.allow.push_back(network);
    } else if (a == u"--pipe") {
      std::u16string name;
      if (!value(name)) return false;
      if (name.empty()) {
        problem = u"--pipe needs a name";
        return false;
      }
      out.server.pipeName = IsFullPipeName(name) ? name : platform::PipeNameFor(name);
    } else if (a == u"--port-file") {
      if (!value(out.portFile)) return false;
    } else if (a == u"--data-folder") {
      std::u16string folder;
      if (!value(folder)) return false;
      if (folder.empty()) {
        problem = u"--data-folder needs a folder";
        return false;
      }
      platform::SetCommonAppDataFolderForTesting(folder);
    } else if (a == u"--verbose") {
      out.server.verbose = true;
    } else if (a == u"--help" || a == u"-h" || a == u"help") {
      out.command = u"help";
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
  return platform::WriteWholeFile(args.portFile, text.data(), text.size()) == 0;
}

void Announce(const Arguments& args, const service::CServiceServer& server) {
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
  if (server.Start(args.server, failure) != 0) {
    Print(stderr, u"qlxd: " + failure);
    return kExitFailure;
  }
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

  uint32_t Start() override {
    std::u16string failure;
    const uint32_t rc = server_.Start(args_.server, failure);
    return rc != 0 ? rc : 0;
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
  }

 private:
  const Arguments& args_;
  service::CServiceServer server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
};

std::u16string Quoted(const std::u16string& text) { return u"\"" + text + u"\""; }

int Install(const Arguments& args) {
  std::u16string message;
  const uint32_t copied = service::InstallCapabilityFile(service::DefaultCapabilitySource(), message);
  Print(copied == 0 ? stdout : stderr, u"qlxd: " + message);
  const std::u16string program = platform::ExecutablePath();
  std::u16string commandLine = Quoted(program);
  for (const std::u16string& listen : args.listen) commandLine += u" --listen " + listen;
  for (const std::u16string& allow : args.allow) commandLine += u" --allow " + allow;
  const uint32_t rc = platform::RegisterService(qlx::kServiceName, kDisplayName, commandLine);
  if (rc == platform::kErrorNotSupported) {
    Print(stdout, u"qlxd: this system has no service registration of ours; enable the systemd units "
                  u"qlxd.socket and qlxd.service instead");
  } else if (rc == platform::kErrorServiceExists) {
    Print(stdout, u"qlxd: the service " + std::u16string(qlx::kServiceName) + u" is registered already");
  } else if (rc != 0) {
    Print(stderr, u"qlxd: cannot register the service (error " + qlx::FormatUnsigned(rc) + u")");
    return kExitFailure;
  } else {
    Print(stdout, u"qlxd: registered the service " + std::u16string(qlx::kServiceName) + u" (" + commandLine + u")");
  }
  return copied == 0 || copied == platform::kErrorFileNotFound ? 0 : kExitFailure;
}

int Uninstall() {
  const uint32_t rc = platform::UnregisterService(qlx::kServiceName, 30000);
  if (rc == platform::kErrorNotSupported) {
    Print(stdout, u"qlxd: this system has no service registration of ours; disable the systemd units instead");
    return 0;
  }
  if (rc == platform::kErrorServiceDoesNotExist) {
    Print(stdout, u"qlxd: the service " + std::u16string(qlx::kServiceName) + u" is not registered");
    return 0;
  }
  if (rc != 0) {
    Print(stderr, u"qlxd: cannot remove the service (error " + qlx::FormatUnsigned(rc) + u")");
    return kExitFailure;
  }
  Print(stdout, u"qlxd: removed the service " + std::u16string(qlx::kServiceName));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  std::u16string problem;
  if (!Parse(platform::ProgramArguments(argc, argv), args, problem)) return Usage(problem);
  if (args.command == u"help") return Usage(std::u16string());
  if (args.command == u"run" || args.command == u"console") return Run(args);
  if (args.command == u"install") return Install(args);
  if (args.command == u"uninstall") return Uninstall();
  if (!args.command.empty()) return Usage(u"unknown command " + args.command);
  CServiceProgram program(args);
  const uint32_t rc = platform::RunAsService(qlx::kServiceName, program);
  if (rc == platform::kErrorFailedServiceControllerConnect) return Usage(std::u16string());
  return rc == 0 ? 0 : kExitFailure;
}
