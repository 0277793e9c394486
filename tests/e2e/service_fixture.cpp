/*
 * Launches a qlxd child under private names and waits until it has published its port. The
 * constructor redirects this process's pipe and marker names and puts the default capability file
 * into the data folder; Start then hands the same pipe name and folder to the child on its command
 * line, so local calls and the service meet on the same files. The port travels back through a
 * file in the scratch folder, and TcpTarget is useful only after Start has read it. The destructor
 * kills the child before it clears the names.
 */
#include "service_fixture.h"

#include <atomic>
#include <fstream>
#include <sstream>

#include "core/text.h"
#include "platform/marker.h"
#include "platform/pipe.h"
#include "platform/service.h"

namespace qlx::test {

namespace {

std::atomic<unsigned> g_counter{0};

std::u16string UniqueSuffix() {
  // The process id keeps parallel test processes apart and the counter keeps names within one
  // process apart: 4120-0, then 4120-1.
  return FormatUnsigned(platform::CurrentProcessId()) + u"-" + FormatUnsigned(g_counter.fetch_add(1));
}

}  // namespace

ServiceProcess::ServiceProcess() {
#ifdef _WIN32
  pipeName_ = platform::PipeNameFor(u"qlx-e2e-" + UniqueSuffix());
#else
  pipeName_ = PathU16(scratch_.Path()) + u"/pipe";
#endif
  platform::SetLocalPipeNameForTesting(pipeName_);
  platform::SetServiceMarkerNameForTesting(u"Local\\qlx-e2e-marker-" + UniqueSuffix());
  WriteBytes(data_.File("qlx.portcapability"), ReadBytes(DefaultCapabilityFile()));
}

ServiceProcess::~ServiceProcess() {
  Kill();
  platform::SetLocalPipeNameForTesting(std::u16string());
  platform::SetServiceMarkerNameForTesting(std::u16string());
}

std::u16string ServiceProcess::ProgramPath() { return HostPath(QLXD_PATH); }

bool ServiceProcess::Start(std::string* error, const std::vector<std::u16string>& extraArguments,
                           const std::u16string& listen) {
  const auto portFile = scratch_.Path() / "port";
  ipv6_ = !listen.empty() && listen[0] == u'[';
  std::vector<std::u16string> arguments = {u"run",          u"--listen",      listen,
                                           u"--pipe",       pipeName_,        u"--port-file",
                                           PathU16(portFile), u"--data-folder", PathU16(data_.Root())};
  arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  if (!child_.Start(ProgramPath(), arguments, {}, error)) return false;
  std::string text;
  const bool listening = WaitUntil(
      [&] {
        // A child that dies before writing the file ends the wait at once; text is then still
        // empty, so the check below reports the failure.
        if (!Exists(portFile)) return !Running();
        try {
          text = ReadBytes(portFile);
        } catch (const std::exception&) {
          return false;  // still being written (and not shared meanwhile)
        }
        // The newline marks a finished number: of "8080\n", a partial "80" is polled again.
        return !text.empty() && text.back() == '\n';
      },
      30000);
  if (!listening || text.empty() || !Running()) {
    if (error != nullptr) *error = "qlxd did not start listening";
    return false;
  }
  port_ = static_cast<uint16_t>(std::stoul(text));
  return true;
}

void ServiceProcess::Kill() {
  if (child_.Started() && !child_.Ended()) child_.Kill();
}

bool ServiceProcess::Running() { return child_.Started() && !child_.Wait(0); }

std::u16string ServiceProcess::TcpTarget() const {
  return (ipv6_ ? u"[::1]:" : u"127.0.0.1:") + FormatUnsigned(port_);
}

}  // namespace qlx::test
