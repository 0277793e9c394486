// INTERIM: replaced by the connection manager's own header.
#pragma once

namespace qlx {

class CConnectionManager {
 public:
  CConnectionManager() = default;
  virtual ~CConnectionManager() = default;
};

}  // namespace qlx
