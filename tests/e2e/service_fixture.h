// A qlxd child process for the end-to-end suites: its own data folder (shared with this test
// process, so that local calls see the same files), a private pipe, TCP on 127.0.0.1 (or another
// address) with a port the system chose, stopped by its process id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_support.h"

namespace qlx::test {

class ServiceProcess {
 public:
  // Points this process's data folder, pipe name and service marker at private ones.
  ServiceProcess();
  // Kills qlxd (by its process id) and restores the names.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts qlxd, TCP on `listen`, and waits until it listens. false with a message on failure.
  bool Start(std::string* error, const std::vector<std::u16string>& extraArguments = {},
             const std::u16string& listen = u"127.0.0.1:0");
  void Kill();
  bool Running();

  // The three targets of the same files: this process, the service over TCP, over the pipe.
  std::u16string TcpTarget() const;
  static std::u16string PipeTarget() { return u":0"; }
  uint16_t Port() const { return port_; }
  const std::u16string& PipeName() const { return pipeName_; }

  DataFolderScope& Data() { return data_; }
  // qlxd, as this process must name it.
  static std::u16string ProgramPath();

 private:
  DataFolderScope data_;
  TempFolder scratch_;
  std::u16string pipeName_;
  ChildProcess child_;
  uint16_t port_ = 0;
  bool ipv6_ = false;
};

}  // namespace qlx::test
