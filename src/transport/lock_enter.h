// CLockEnter: the scope guard over a re-entrant critical section.
#pragma once

#include "platform/sync.h"

namespace qlx {

// Enters the section on construction and leaves it on destruction, so that every return path
// leaves it. A null section makes the guard do nothing. The section is not owned.
class CLockEnter {
 public:
  explicit CLockEnter(platform::CriticalSection* section) : section_(section) {
    if (section_ != nullptr) section_->Enter();
  }
  virtual ~CLockEnter() {
    if (section_ != nullptr) section_->Leave();
  }
  CLockEnter(const CLockEnter&) = delete;
  CLockEnter& operator=(const CLockEnter&) = delete;

 private:
  platform::CriticalSection* section_;
};

}  // namespace qlx
