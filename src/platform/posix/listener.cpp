// POSIX form of the service's listeners and connections: BSD sockets polled with time-outs, a
// self-pipe to wake a waiting accept, and the sockets inherited from systemd.
#include "platform/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "platform/text.h"
#include "platform/posix/socket_connection.h"
#include "platform/socket_address.h"

namespace qlx::platform {

namespace posix {

namespace {

// A peer that has not taken a reply within this time after it was written is given up: an honest
// client reads its replies at once, and a worker must not be kept by one that reads none.
constexpr int kWriteTimeoutMs = 1000;

int PollMs(uint32_t timeoutMs) { return static_cast<int>(std::min<uint32_t>(timeoutMs, 0x7FFFFFFF)); }

// poll(2) on one or two descriptors, retrying EINTR with the time left.
int Poll(pollfd* fds, nfds_t count, uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const int rc = poll(fds, count, PollMs(timeoutMs));
    if (rc >= 0 || errno != EINTR) return rc;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    timeoutMs = left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
  }
}

}  // namespace

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void SetCloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD, 0);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

SocketServerConnection::SocketServerConnection(UniqueDescriptor descriptor, std::u16string peer,
                                               const ListenAddress* address)
    : owner_(std::move(descriptor)), fd_(owner_.Get()), peer_(std::move(peer)) {
  if (address != nullptr) {
    hasAddress_ = true;
    address_ = *address;
  }
}

bool SocketServerConnection::PeerAddress(uint8_t bytes[4]) const {
  if (!hasAddress_ || address_.ipv6) return false;
  std::memcpy(bytes, address_.bytes, 4);
  return true;
}

bool SocketServerConnection::PeerAddress6(uint8_t bytes[16]) const {
  if (!hasAddress_ || !address_.ipv6) return false;
  std::memcpy(bytes, address_.bytes6, 16);
  return true;
}

ServerConnection::ReadOutcome SocketServerConnection::Read(void* buffer, size_t size, uint32_t timeoutMs,
                                                           size_t* received) {
  *received = 0;
  if (interrupted_.load() || size == 0) return ReadOutcome::kClosed;
  pollfd p{fd_, POLLIN, 0};
  const int rc = Poll(&p, 1, timeoutMs);
  if (rc < 0) return ReadOutcome::kClosed;
  if (rc == 0) return ReadOutcome::kTimeout;
  if (interrupted_.load()) return ReadOutcome::kClosed;
  for (;;) {
    const ssize_t n = recv(fd_, buffer, size, 0);
    if (n > 0) {
      *received = static_cast<size_t>(n);
      return ReadOutcome::kData;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadOutcome::kTimeout;
    return ReadOutcome::kClosed;
  }
}

bool SocketServerConnection::Write(const void* data, size_t size) {
  return WriteWithin(data, size, kWriteTimeoutMs, kWriteTimeoutMs);
}

bool SocketServerConnection::WriteWithin(const void* data, size_t size, uint32_t stallMs, uint32_t totalMs) {
  const auto* p = static_cast<const uint8_t*>(data);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::milliseconds(totalMs);
  auto stall = start + std::chrono::milliseconds(stallMs);
  while (size > 0) {
    if (interrupted_.load()) return false;
    const ssize_t n = send(fd_, p, size, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      stall = std::chrono::steady_clock::now() + std::chrono::milliseconds(stallMs);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::min(stall, end) - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd w{fd_, POLLOUT, 0};
      const int rc = Poll(&w, 1, static_cast<uint32_t>(left));
      if (rc <= 0 || (w.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

void SocketServerConnection::Finish(uint32_t timeoutMs) {
  if (shutdown(fd_, SHUT_WR) != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char scratch[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || interrupted_.load()) return;
    pollfd p{fd_, POLLIN, 0};
    if (Poll(&p, 1, static_cast<uint32_t>(left.count())) <= 0) return;
    const ssize_t n = recv(fd_, scratch, sizeof(scratch), 0);
    if (n == 0) return;
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
  }
}

void SocketServerConnection::Interrupt() {
  // shutdown(2) wakes a poll on the descriptor in another thread; the descriptor itself stays
  // open until the owner destroys the connection, so it cannot be reused meanwhile.
  interrupted_.store(true);
  shutdown(fd_, SHUT_RDWR);
}

WakePipe::WakePipe() {
  int fds[2];
  if (pipe(fds) == 0) {
    read_.Reset(fds[0]);
    write_.Reset(fds[1]);
    for (const int fd : fds) {
      SetNonBlocking(fd);
      SetCloseOnExec(fd);
    }
  }
}

void WakePipe::Wake() {
  if (!write_.Valid()) return;
  const char byte = 1;
  ssize_t n;
  do {
    n = write(write_.Get(), &byte, 1);
  } while (n < 0 && errno == EINTR);
  // A full pipe already holds a wake-up; nothing is lost by dropping this one.
}

Error AcceptWithWake(int listener, const WakePipe& wake, const std::atomic<bool>& interrupted, uint32_t timeoutMs,
                     UniqueDescriptor* accepted, sockaddr_storage* peer) {
  accepted->Reset();
  // Neither an interrupt nor a wait that ran out is a failure of the system's.
  const Error aborted(ErrorKind::kAborted, 0);
  const Error timedOut(ErrorKind::kTimedOut, 0);
  // A busy listener has clients queued: taking one costs no wait.
  for (bool waited = false;;) {
    if (interrupted.load()) return aborted;
    socklen_t length = sizeof(sockaddr_storage);
    const int fd = accept4(listener, reinterpret_cast<sockaddr*>(peer), peer != nullptr ? &length : nullptr,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      accepted->Reset(fd);
      return Error();
    }
    if (errno == EINTR) continue;
    // The client gave up before it was taken, or none is queued.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) return Error::Last();
    if (waited) return timedOut;
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake.ReadEnd(), POLLIN, 0}};
    const int rc = Poll(fds, wake.Valid() ? 2 : 1, timeoutMs);
    if (rc < 0) return Error::Last();
    if (interrupted.load()) return aborted;
    if (rc == 0 || (fds[0].revents & POLLIN) == 0) return timedOut;
    waited = true;
  }
}

}  // namespace posix

namespace detail {

bool ResolveHostIpv4(const std::u16string& host, uint8_t bytes[4]) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(Utf16ToUtf8(host).c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(result, &freeaddrinfo);
  const auto* sa = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
  std::memcpy(bytes, &sa->sin_addr, 4);
  return true;
}

}  // namespace detail

struct TcpListener::Impl {
  UniqueDescriptor fd;
  posix::WakePipe wake;
  std::atomic<bool> interrupted{false};
};

TcpListener::TcpListener() : impl_(new Impl) {}

TcpListener::~TcpListener() { Close(); }

Error TcpListener::Listen(const ListenAddress& address) {
  Close();
  sockaddr_storage sa;
  const socklen_t size = static_cast<socklen_t>(socket_address::ToSocketAddress(address, &sa));
  UniqueDescriptor owner(socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!owner.Valid()) return Error::Last();
  const int fd = owner.Get();
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // "[::]" serves IPv6 clients only; IPv4 ones are served by a listener of their own.
  if (address.ipv6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), size) != 0 || listen(fd, 128) != 0 ||
      !posix::SetNonBlocking(fd)) {
    return Error::Last();
  }
  impl_->fd = std::move(owner);
  return Error();
}

Error TcpListener::Adopt(intptr_t listeningDescriptor) {
  Close();
  const int fd = static_cast<int>(listeningDescriptor);
  if (!posix::SetNonBlocking(fd)) return Error::Last();
  posix::SetCloseOnExec(fd);
  impl_->fd.Reset(fd);
  return Error();
}

ListenAddress TcpListener::BoundAddress() const {
  ListenAddress result{{0, 0, 0, 0}, 0};
  sockaddr_storage sa{};
  socklen_t length = sizeof(sa);
  if (impl_->fd.Valid() && getsockname(impl_->fd.Get(), reinterpret_cast<sockaddr*>(&sa), &length) == 0) {
    socket_address::FromSocketAddress(sa, &result);
  }
  return result;
}

Error TcpListener::Accept(std::unique_ptr<ServerConnection>& connection, uint32_t timeoutMs) {
  connection.reset();
  if (!impl_->fd.Valid()) return Error(ErrorKind::kAborted, 0);
  UniqueDescriptor fd;
  sockaddr_storage peer{};
  if (const Error rc = posix::AcceptWithWake(impl_->fd.Get(), impl_->wake, impl_->interrupted, timeoutMs, &fd, &peer)) {
    return rc;
  }
  const int one = 1;
  setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ListenAddress a{{0, 0, 0, 0}, 0};
  const bool known = socket_address::FromSocketAddress(peer, &a);
  connection.reset(new posix::SocketServerConnection(std::move(fd), known ? FormatListenAddress(a) : u"tcp", known ? &a : nullptr));
  return Error();
}

void TcpListener::Interrupt() {
  impl_->interrupted.store(true);
  impl_->wake.Wake();
}

void TcpListener::Close() { impl_->fd.Reset(); }

// Every thread in Next waits on the epoll set itself; each registration is one-shot, so one
// notice reaches exactly one of them. Two descriptors carry no connection: the wake pipe, left
// readable once written so that every wait ends at Interrupt, and an edge-triggered eventfd that
// announces posted tokens.
struct ReadinessWatcher::Impl {
  static constexpr uint64_t kWakeKey = 0;
  static constexpr uint64_t kPostKey = 1;
  static constexpr uint64_t kFirstToken = 2;  // a token travels as token + kFirstToken

  UniqueDescriptor epoll;
  UniqueDescriptor postEvent;
  posix::WakePipe wake;
  std::atomic<bool> stopping{false};
  std::mutex postMutex;
  std::deque<uint64_t> posted;
  std::atomic<size_t> postedCount{0};

  bool TakePosted(uint64_t& token) {
    if (postedCount.load() == 0) return false;
    std::lock_guard<std::mutex> guard(postMutex);
    if (posted.empty()) return false;
    token = posted.front();
    posted.pop_front();
    postedCount.store(posted.size());
    return true;
  }

  // Arms a one-shot registration again where the set may hold it (`added`), and adds it where the
  // set holds none.
  static bool Arm(int epoll, int fd, epoll_event* event, bool added) {
    if (added) {
      if (epoll_ctl(epoll, EPOLL_CTL_MOD, fd, event) == 0) return true;
      if (errno != ENOENT) return false;
    }
    return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, event) == 0;
  }

  void SignalPost() const {
    const uint64_t one = 1;
    ssize_t n;
    do {
      n = write(postEvent.Get(), &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
    // EAGAIN: the counter is full, so the event is signalled already.
  }

  void Close() {
    epoll.Reset();
    postEvent.Reset();
  }
};

ReadinessWatcher::ReadinessWatcher() : impl_(new Impl) {}

ReadinessWatcher::~ReadinessWatcher() { Stop(); }

Error ReadinessWatcher::Start() {
  Stop();
  if (!impl_->wake.Valid()) return Error::FromSystem(EMFILE);
  // Drain a wake-up left by an earlier Interrupt.
  char scratch[16];
  while (read(impl_->wake.ReadEnd(), scratch, sizeof(scratch)) > 0) {
  }
  impl_->epoll = UniqueDescriptor(epoll_create1(EPOLL_CLOEXEC));
  impl_->postEvent = UniqueDescriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl_->epoll.Valid() || !impl_->postEvent.Valid()) {
    const Error error = Error::Last();
    impl_->Close();
    return error;
  }
  epoll_event wakeEvent{};
  wakeEvent.events = EPOLLIN;
  wakeEvent.data.u64 = Impl::kWakeKey;
  epoll_event postEvent{};
  postEvent.events = EPOLLIN | EPOLLET;
  postEvent.data.u64 = Impl::kPostKey;
  if (epoll_ctl(impl_->epoll.Get(), EPOLL_CTL_ADD, impl_->wake.ReadEnd(), &wakeEvent) != 0 ||
      epoll_ctl(impl_->epoll.Get(), EPOLL_CTL_ADD, impl_->postEvent.Get(), &postEvent) != 0) {
    const Error error = Error::Last();
    impl_->Close();
    return error;
  }
  impl_->stopping.store(false);
  return Error();
}

ReadinessWatcher::WatchOutcome ReadinessWatcher::Watch(ServerConnection& connection, uint64_t token) {
  auto* socket = dynamic_cast<posix::SocketServerConnection*>(&connection);
  if (socket == nullptr || !impl_->epoll.Valid()) return WatchOutcome::kFailed;
  epoll_event event{};
  // One-shot and level-triggered: re-arming a connection that holds unread bytes reports it at
  // once, so nothing that arrived while it was served is overlooked.
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = token + Impl::kFirstToken;
  if (!Impl::Arm(impl_->epoll.Get(), socket->Descriptor(), &event, socket->Watched())) return WatchOutcome::kFailed;
  socket->SetWatched(true);
  return WatchOutcome::kWatched;
}

ReadinessWatcher::WatchOutcome ReadinessWatcher::WatchListener(TcpListener& listener, uint64_t token) {
  if (!impl_->epoll.Valid() || !listener.impl_->fd.Valid()) return WatchOutcome::kFailed;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = token + Impl::kFirstToken;
  // Armed again after every accept; added once (a closed listener leaves the set by itself).
  return Impl::Arm(impl_->epoll.Get(), listener.impl_->fd.Get(), &event, true) ? WatchOutcome::kWatched : WatchOutcome::kFailed;
}

void ReadinessWatcher::Forget(ServerConnection& connection) {
  auto* socket = dynamic_cast<posix::SocketServerConnection*>(&connection);
  if (socket == nullptr || !impl_->epoll.Valid() || !socket->Watched()) return;
  epoll_ctl(impl_->epoll.Get(), EPOLL_CTL_DEL, socket->Descriptor(), nullptr);
  socket->SetWatched(false);
}

void ReadinessWatcher::Post(uint64_t token) {
  {
    std::lock_guard<std::mutex> guard(impl_->postMutex);
    impl_->posted.push_back(token);
    impl_->postedCount.store(impl_->posted.size());
  }
  impl_->SignalPost();
}

bool ReadinessWatcher::Next(uint64_t& token) {
  for (;;) {
    if (impl_->stopping.load()) return false;
    if (impl_->TakePosted(token)) return true;
    epoll_event event{};
    const int n = epoll_wait(impl_->epoll.Get(), &event, 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // the set itself failed: nothing can be watched any more
    }
    if (n == 0 || event.data.u64 == Impl::kWakeKey) continue;
    if (event.data.u64 == Impl::kPostKey) {
      uint64_t count = 0;
      while (read(impl_->postEvent.Get(), &count, sizeof(count)) < 0 && errno == EINTR) {
      }
      if (!impl_->TakePosted(token)) continue;
      // More left: another waiting thread takes the next one.
      if (impl_->postedCount.load() > 0) impl_->SignalPost();
      return true;
    }
    token = event.data.u64 - Impl::kFirstToken;
    return true;
  }
}

void ReadinessWatcher::Interrupt() {
  impl_->stopping.store(true);
  impl_->wake.Wake();
}

void ReadinessWatcher::Stop() {
  impl_->Close();
  std::lock_guard<std::mutex> guard(impl_->postMutex);
  impl_->posted.clear();
  impl_->postedCount.store(0);
}

std::vector<InheritedListener> TakeInheritedListeners() {
  std::vector<InheritedListener> result;
  const char* pidText = std::getenv("LISTEN_PID");
  const char* fdsText = std::getenv("LISTEN_FDS");
  const bool forUs = pidText != nullptr && fdsText != nullptr &&
                     std::strtoul(pidText, nullptr, 10) == static_cast<unsigned long>(getpid());
  const long count = forUs ? std::strtol(fdsText, nullptr, 10) : 0;
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  constexpr int kFirstDescriptor = 3;  // SD_LISTEN_FDS_START
  for (long i = 0; i < count && i < 64; ++i) {
    const int fd = kFirstDescriptor + static_cast<int>(i);
    sockaddr_storage sa{};
    socklen_t length = sizeof(sa);
    int accepting = 0;
    socklen_t optionLength = sizeof(accepting);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) continue;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &optionLength) != 0 || accepting == 0) continue;
    if (sa.ss_family != AF_UNIX && sa.ss_family != AF_INET && sa.ss_family != AF_INET6) continue;
    posix::SetCloseOnExec(fd);
    result.push_back(InheritedListener{fd, sa.ss_family == AF_UNIX});
  }
  return result;
}

}  // namespace qlx::platform
