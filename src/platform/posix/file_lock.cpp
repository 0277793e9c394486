// POSIX form of the file lock: flock(2) on a lock file beside the property file. The kernel drops
// the lock when the last descriptor of its open file description closes, so a holder that dies
// never leaves the file locked. flock has no timed wait; the wait polls with short sleeps.
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/text.h"

namespace qlx::platform {

namespace {

constexpr uint32_t kLongestPauseMs = 2;

uint64_t MonotonicMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void SleepFor(uint32_t ms) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(ms / 1000u);
  ts.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Opens (creating when needed) the lock file: readable by every account, writable by the owner
// and the group like the property files, never by others. flock needs no write access, so an
// account outside the group takes the lock through a read-only descriptor. Never follows a
// symbolic link: a planted link must not make this process create or re-mode a file elsewhere.
constexpr mode_t kLockFileMode = 0664;

int OpenLockFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLockFileMode);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  // The umask may have cut bits that the group and the readers need, and a lock file left by an
  // older version is writable by others; only the owner can set the mode right. A lock file with
  // a second name is not ours to re-mode: a member of the folder's group may have linked another
  // file of this account there (a privileged process would otherwise open that file up).
  const mode_t mode = st.st_mode & 07777;
  const mode_t wanted = (mode & ~static_cast<mode_t>(0002)) | kLockFileMode;
  if (mode != wanted && st.st_uid == geteuid() && st.st_nlink == 1) (void)fchmod(fd, wanted);
  return fd;
}

}  // namespace

struct FileLock::Impl {
  int fd = -1;
};

FileLock::FileLock() : impl_(new Impl) {}

FileLock::~FileLock() { Release(); }

FileLock::Outcome FileLock::Acquire(const std::u16string& filePath, uint32_t timeoutMs) {
  Release();
  const int fd = OpenLockFile(Utf16ToUtf8(NameFor(filePath)));
  if (fd < 0) return Outcome::kUnavailable;
  const uint64_t deadline = MonotonicMs() + timeoutMs;
  uint32_t pause = 1;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      impl_->fd = fd;
      return Outcome::kHeld;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      close(fd);
      return Outcome::kUnavailable;
    }
    const uint64_t now = MonotonicMs();
    if (now >= deadline) {
      close(fd);
      return Outcome::kTimedOut;
    }
    // The pauses stay short: a holder that releases and calls again takes the lock back at once,
    // so a waiter that slept long would lose round after round and could wait out its whole
    // time-out while the lock is only ever held for milliseconds.
    const uint64_t left = deadline - now;
    SleepFor(static_cast<uint32_t>(left < pause ? left : pause));
    if (pause < kLongestPauseMs) pause *= 2;
  }
}

void FileLock::Release() {
  if (impl_->fd < 0) return;
  (void)flock(impl_->fd, LOCK_UN);
  close(impl_->fd);
  impl_->fd = -1;
}

bool FileLock::Held() const { return impl_->fd >= 0; }

std::u16string FileLock::NameFor(const std::u16string& filePath) { return filePath + u".lock"; }

}  // namespace qlx::platform
