/*
 * Runs qlxd as a child whose pipe, port file and data folder belong to one object. The constructor
 * sets the names and capability file that Start then relies on, and Start learns the TCP port from
 * a file the child writes.
 */
#include "reliability/qlxd_process.h"

#include <exception>

#include "core/text.h"
#include "platform/marker.h"
#include "platform/pipe.h"
#include "platform/service.h"

namespace qlx::test::reliability {

namespace {

// Process id plus a running counter, so process 4120 gets 4120-0, then 4120-1, and names differ
// between objects and between concurrent test processes.
std::u16string UniqueSuffix() {
  static int counter = 0;
  return FormatUnsigned(platform::CurrentProcessId()) + u"-" + FormatUnsigned(static_cast<uint32_t>(counter++));
}

}  // namespace

QlxdProcess::QlxdProcess() {
#ifdef _WIN32
  pipeName_ = platform::PipeNameFor(u"qlx-reliability-" + UniqueSuffix());
#else
  pipeName_ = PathU16(scratch_.Path()) + u"/pipe";
#endif
  platform::SetLocalPipeNameForTesting(pipeName_);
  platform::SetServiceMarkerNameForTesting(u"Local\\qlx-reliability-marker-" + UniqueSuffix());
  WriteBytes(data_.DataDir() / "qlx.portcapability", ReadBytes(DefaultCapabilityFile()));
}

QlxdProcess::~QlxdProcess() {
  // Killed here, before the members' destructors run, so the child is gone when its folders are
  // destroyed.
  if (child_.Started() && !child_.Ended()) child_.Kill();
  platform::SetLocalPipeNameForTesting(std::u16string());
  platform::SetServiceMarkerNameForTesting(std::u16string());
}

bool QlxdProcess::Start(std::string* error) {
  const auto portFile = scratch_.Path() / "port";
  const std::vector<std::u16string> arguments = {u"run",       u"--listen",          u"127.0.0.1:0",  u"--pipe",
                                                 pipeName_,    u"--port-file",       PathU16(portFile),
                                                 u"--data-folder", data_.RootU16()};
  if (!child_.Start(HostPath(QLXD_PATH), arguments, {}, error)) return false;
  std::string text;
  const bool listening = WaitUntil(
      [&] {
        // A child that died before writing the file ends the wait early; text stays empty, which
        // the check below turns into failure.
        if (!Exists(portFile)) return !Running();
        // On Windows the file cannot be opened while qlxd still writes it.
        try {
          text = ReadBytes(portFile);
        } catch (const std::exception&) {
          return false;
        }
        // The newline marks a complete number: a partial read of 50712 could otherwise pass as
        // 507.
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

bool QlxdProcess::Running() { return child_.Started() && !child_.Wait(0); }

std::u16string QlxdProcess::TcpTarget() const { return u"127.0.0.1:" + FormatUnsigned(port_); }

}  // namespace qlx::test::reliability
