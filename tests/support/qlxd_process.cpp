/*
 * Runs qlxd as a child process for a suite and points this process's own pipe and marker names at
 * it. The constructor prepares only names and files; Start launches the program and learns its TCP
 * port from a file that the child writes into the scratch folder. TcpTarget is therefore useful
 * only after a successful Start. The destructor ends the child before it resets the names.
 */
#include "support/qlxd_process.h"

#include <atomic>
#include <exception>

#include "core/text.h"
#include "platform/marker.h"
#include "platform/pipe.h"
#include "platform/service.h"

namespace qlx::test {

namespace {

std::atomic<unsigned> g_counter{0};

// The process id keeps test programs that run side by side apart, the counter keeps names within
// one program apart: process 812 gets 812-0, then 812-1.
std::u16string UniqueSuffix() {
  return FormatUnsigned(platform::CurrentProcessId()) + u"-" + FormatUnsigned(g_counter.fetch_add(1));
}

}  // namespace

QlxdProcess::QlxdProcess(Options options) : pipeName_(std::move(options.pipeName)) {
  if (pipeName_.empty()) {
#ifdef _WIN32
    pipeName_ = platform::PipeNameFor(u"qlx-test-" + UniqueSuffix());
#else
    pipeName_ = PathU16(scratch_.Path()) + u"/pipe";
#endif
  }
  // use_ is declared after data_, so the redirection ends before data_ is destroyed.
  if (options.shareDataFolder) use_ = std::make_unique<DataFolderUse>(data_);
  platform::SetLocalPipeNameForTesting(pipeName_);
  platform::SetServiceMarkerNameForTesting(u"Local\\qlx-test-marker-" + UniqueSuffix());
  WriteBytes(data_.File("qlx.portcapability"), ReadBytes(DefaultCapabilityFile()));
}

QlxdProcess::~QlxdProcess() {
  Kill();
  platform::SetLocalPipeNameForTesting(std::u16string());
  platform::SetServiceMarkerNameForTesting(std::u16string());
}

std::u16string QlxdProcess::ProgramPath() {
#ifdef QLX_QLXD_PATH
  return HostPath(QLX_QLXD_PATH);
#else
  return std::u16string();
#endif
}

bool QlxdProcess::Start(std::string* error, const std::vector<std::u16string>& extraArguments,
                        const std::u16string& listen) {
  ipv6_ = !listen.empty() && listen[0] == u'[';
  if (ProgramPath().empty()) {
    if (error != nullptr) *error = "qlxd is not built";
    return false;
  }
  const auto portFile = scratch_.Path() / "port";
  std::vector<std::u16string> arguments = {u"run",       u"--listen",       listen,   u"--pipe",
                                           pipeName_,    u"--port-file",    PathU16(portFile), u"--data-folder",
                                           data_.RootU16()};
  arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  if (!child_.Start(ProgramPath(), arguments, {}, error)) return false;
  std::string text;
  // The wait also ends when the child has exited without a port file; text is then still empty and
  // the check below reports failure. The final newline marks a complete number: without that test,
  // a half-written "49152" could be read as port 49.
  const bool listening = WaitUntil(
      [&] {
        if (!Exists(portFile)) return !Running();
        // On Windows the file cannot be opened while qlxd still writes it.
        try {
          text = ReadBytes(portFile);
        } catch (const std::exception&) {
          return false;
        }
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

bool QlxdProcess::Kill() {
  if (!child_.Started() || child_.Ended()) return true;
  return child_.Kill();
}

// Wait(0) does not block; it is also what notices that the child has ended.
bool QlxdProcess::Running() { return child_.Started() && !child_.Wait(0); }

std::u16string QlxdProcess::TcpTarget() const {
  return (ipv6_ ? u"[::1]:" : u"127.0.0.1:") + FormatUnsigned(port_);
}

}  // namespace qlx::test
