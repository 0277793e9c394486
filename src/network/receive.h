// INTERIM: replaced by the reply receiver's own header.
#pragma once

namespace qlx {

class CReceive {
 public:
  CReceive() = default;
  virtual ~CReceive() = default;
};

}  // namespace qlx
