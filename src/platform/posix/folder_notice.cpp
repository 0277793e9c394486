// POSIX form of the folder notices: one inotify descriptor with one watch on the folder.
#include "platform/folder_notice.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/system_handle.h"
#include "platform/text.h"
#include "platform/posix/socket_connection.h"

namespace qlx::platform {

namespace {

// An event without a name concerns the watched folder itself or, with IN_Q_OVERFLOW, events the
// kernel had to drop. Neither is a lock file, so Wait counts both as a change.
bool IsLockFile(const inotify_event* event) {
  if (event->len == 0) return false;
  const std::string name(event->name);  // NUL-padded to len
  constexpr char kSuffix[] = ".lock";
  // sizeof counts the closing NUL: 6 - 1 leaves the 5 characters of the suffix to compare.
  return name.size() >= sizeof kSuffix - 1 && name.compare(name.size() - (sizeof kSuffix - 1), sizeof kSuffix - 1, kSuffix) == 0;
}

}  // namespace

// An invalid fd means that no watch is running: before Start, after a failed Start, or once Wait
// has found the watch broken.
struct FolderNotice::Impl {
  UniqueDescriptor fd;
  int watch = -1;
  posix::WakePipe wake;
};

FolderNotice::FolderNotice() : impl_(new Impl()) {}
FolderNotice::~FolderNotice() = default;

Error FolderNotice::Start(const std::u16string& folder) {
  if (!impl_->wake.Valid()) return Error::Of(ErrorKind::kOutOfMemory);
  impl_->fd = UniqueDescriptor(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!impl_->fd.Valid()) return Error::Last();
  // A save writes the backup and renames it over the file; recovery and deletion remove files.
  constexpr uint32_t kEvents =
      IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;
  impl_->watch = inotify_add_watch(impl_->fd.Get(), Utf16ToUtf8(folder).c_str(), kEvents | IN_ONLYDIR);
  if (impl_->watch < 0) {
    // Taken before Reset, because closing the descriptor may overwrite errno.
    const Error error = Error::Last();
    impl_->fd.Reset();
    return error;
  }
  return Error();
}

FolderNotice::Outcome FolderNotice::Wait(uint32_t timeoutMs) {
  if (!impl_->fd.Valid()) return Outcome::kFailed;
  pollfd fds[2] = {{impl_->fd.Get(), POLLIN, 0}, {impl_->wake.ReadEnd(), POLLIN, 0}};
  int rc;
  do {
    // poll takes a signed int, and a negative one would wait without end, so larger values are
    // capped.
    rc = poll(fds, 2, static_cast<int>(timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFFu : timeoutMs));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return Outcome::kFailed;
  // An interruption outranks folder events, which stay queued in the inotify descriptor for the
  // next Wait.
  if ((fds[1].revents & POLLIN) != 0) {
    char drain[64];
    while (read(impl_->wake.ReadEnd(), drain, sizeof drain) > 0) {
    }
    return Outcome::kInterrupted;
  }
  if (rc == 0) return Outcome::kTimedOut;
  bool broken = (fds[0].revents & (POLLERR | POLLNVAL)) != 0;
  bool changed = false;
  alignas(inotify_event) char buffer[8192];
  // Reads until the non-blocking descriptor is empty, so a burst of events gives one kChanged.
  for (;;) {
    const ssize_t n = read(impl_->fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) broken = true;
      // Taking a file's lock opens its lock file for writing: that is no change of the data.
      if (!IsLockFile(event)) changed = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  // Outranks a change seen in the same round; with fd reset, each later Wait fails at once until
  // Start succeeds again.
  if (broken) {
    impl_->fd.Reset();
    return Outcome::kFailed;
  }
  // When only lock files were touched, this reports kTimedOut even before timeoutMs has passed.
  return changed ? Outcome::kChanged : Outcome::kTimedOut;
}

void FolderNotice::Interrupt() { impl_->wake.Wake(); }

}  // namespace qlx::platform
