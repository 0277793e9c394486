// CScopedLock: the one scope guard over a lock with Enter and Leave (a critical section, the
// service's first-come lock): entered on construction, left on destruction, so that every return
// path and every exception leaves it. A null lock makes the guard do nothing. The lock is not
// owned.
#pragma once

namespace qlx {

template <typename Lock>
class CScopedLock {
 public:
  explicit CScopedLock(Lock* lock) : lock_(lock) {
    if (lock_ != nullptr) lock_->Enter();
  }
  ~CScopedLock() {
    if (lock_ != nullptr) lock_->Leave();
  }
  CScopedLock(const CScopedLock&) = delete;
  CScopedLock& operator=(const CScopedLock&) = delete;

 private:
  Lock* lock_;
};

}  // namespace qlx
