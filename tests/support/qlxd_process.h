// qlxd as a child process for the suites: a data folder of its own, a private pipe (or the one
// a test names), TCP on 127.0.0.1 with a port the system chose; killed by its process id at the
// latest when the object goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_support.h"

namespace qlx::test {

class QlxdProcess {
 public:
  struct Options {
    // This process's data folder is the service's while the object lives, so that local calls
    // see the same files.
    bool shareDataFolder = false;
    // The pipe qlxd serves; empty: a private one.
    std::u16string pipeName;
  };
  // The options of a service whose data folder this process uses too.
  static Options SharedDataFolder() {
    Options options;
    options.shareDataFolder = true;
    return options;
  }

  // Points this process's pipe name and service marker at the service's (and its data folder,
  // when shared), and puts the default capability file into the service's data folder.
  QlxdProcess() : QlxdProcess(Options()) {}
  explicit QlxdProcess(Options options);
  // Kills qlxd and restores the names.
  ~QlxdProcess();
  QlxdProcess(const QlxdProcess&) = delete;
  QlxdProcess& operator=(const QlxdProcess&) = delete;

  // Starts qlxd, TCP on `listen`, and waits until it listens. false with a message on failure.
  bool Start(std::string* error, const std::vector<std::u16string>& extraArguments = {},
             const std::u16string& listen = u"127.0.0.1:0");
  // Ends qlxd at once; true when it has ended (or never ran).
  bool Kill();
  bool Running();
  uint64_t ProcessId() const { return child_.Id(); }
  uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>", or "[::1]:<port>" for a service started on an IPv6 address.
  std::u16string TcpTarget() const;
  // The target of the service on this machine through its pipe.
  static std::u16string PipeTarget() { return u":0"; }
  const std::u16string& PipeName() const { return pipeName_; }
  const DataFolder& Data() const { return data_; }
  // qlxd, as this process must name it.
  static std::u16string ProgramPath();

 private:
  DataFolder data_;
  std::unique_ptr<DataFolderUse> use_;
  TempFolder scratch_;
  std::u16string pipeName_;
  ChildProcess child_;
  uint16_t port_ = 0;
  bool ipv6_ = false;
};

}  // namespace qlx::test
