// qlxd as a child process for the reliability suites: a data folder of its own (which this
// process can open too), a private pipe, TCP on 127.0.0.1 with a port the system chose; killed by
// its process id at the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reliability/reliability_util.h"
#include "support/process.h"
#include "support/test_support.h"

namespace qlx::test::reliability {

class QlxdProcess {
 public:
  // Points this process's pipe name and service marker at private ones.
  QlxdProcess();
  // Kills qlxd and restores the names.
  ~QlxdProcess();
  QlxdProcess(const QlxdProcess&) = delete;
  QlxdProcess& operator=(const QlxdProcess&) = delete;

  // Starts qlxd and waits until it listens. false with a message on failure.
  bool Start(std::string* error);
  bool Running();
  uint64_t ProcessId() const { return child_.Id(); }
  uint16_t Port() const { return port_; }
  std::u16string TcpTarget() const;
  static std::u16string PipeTarget() { return u":0"; }
  const SharedDataFolder& Data() const { return data_; }

 private:
  SharedDataFolder data_;
  TempFolder scratch_;
  std::u16string pipeName_;
  ChildProcess child_;
  uint16_t port_ = 0;
};

}  // namespace qlx::test::reliability
