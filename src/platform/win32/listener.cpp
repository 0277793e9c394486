// Windows form of the service's TCP listener and connections: Winsock sockets tied to events
// (WSAEventSelect), waited on together with an interrupt event, so that every wait has a
// time-out and another thread can end it.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "platform/listener.h"
#include "platform/socket_address.h"
#include "platform/net.h"
#include "platform/win32/handle.h"
#include "platform/win32/watchable.h"
#include "platform/win32/wide.h"

namespace qlx::platform {

namespace {

// A peer that has not taken a reply within this time after it was written is given up: an honest
// client reads its replies at once, and a worker must not be kept by one that reads none.
constexpr DWORD kWriteTimeoutMs = 1000;

// Winsock is started once per process however many threads ask: call_once makes the others wait,
// and the stored result gives later callers the same answer. 0 means started; any other value is
// the Winsock error code, so a failed start is not tried again.
uint32_t StartWinsock() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    WSADATA data;
    result = WSAStartup(MAKEWORD(2, 2), &data);
  });
  return static_cast<uint32_t>(result);
}

// Returns WAIT_OBJECT_0 for a and WAIT_OBJECT_0 + 1 for b. If both are signalled the lower index
// is reported, so callers pass the socket's event first and the interrupt second, and treat
// anything but index 0 and a time-out as the end.
DWORD Wait2(HANDLE a, HANDLE b, uint32_t timeoutMs) {
  HANDLE handles[2] = {a, b};
  return WaitForMultipleObjects(2, handles, FALSE, timeoutMs);
}

class TcpServerConnection : public win32::WatchableConnection {
 public:
  TcpServerConnection(Socket socket, std::u16string peer, const ListenAddress& address)
      : ownSocket_(std::move(socket)),
        ownSocketEvent_(WSACreateEvent()),
        ownInterrupt_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        socket_(static_cast<SOCKET>(ownSocket_.Get())),
        peer_(std::move(peer)),
        address_(address),
        socketEvent_(ownSocketEvent_.Get()),
        interrupt_(ownInterrupt_.Get()) {
    if (socketEvent_ != WSA_INVALID_EVENT) WSAEventSelect(socket_, socketEvent_, FD_READ | FD_WRITE | FD_CLOSE);
  }

  ~TcpServerConnection() override {
    // The owners close the event, then the socket.
    if (socketEvent_ != WSA_INVALID_EVENT) WSAEventSelect(socket_, nullptr, 0);
  }

  ReadOutcome Read(void* buffer, size_t size, uint32_t timeoutMs, size_t* received) override {
    *received = 0;
    // An empty read is refused here because recv would return 0 for it, which below means that the
    // peer has ended its side.
    if (!Usable() || size == 0) return ReadOutcome::kClosed;
    const int piece = static_cast<int>(std::min<size_t>(size, 0x7FFFFFFF));
    // Differences of GetTickCount stay right when the counter wraps, as the arithmetic is
    // unsigned: from 0xFFFFFFF0 to 0x00000010 gives 32 ms.
    const DWORD start = GetTickCount();
    for (;;) {
      const int n = recv(socket_, static_cast<char*>(buffer), piece, 0);
      if (n > 0) {
        *received = static_cast<size_t>(n);
        return ReadOutcome::kData;
      }
      // 0 is the peer's orderly end; an error other than WSAEWOULDBLOCK means that the connection
      // is broken. Callers see both as closed.
      if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) return ReadOutcome::kClosed;
      const DWORD spent = GetTickCount() - start;
      // Checked before the subtraction below, which would otherwise wrap to a huge wait. With
      // timeoutMs 0 the socket is tried once and the answer is kTimeout.
      if (spent >= timeoutMs) return ReadOutcome::kTimeout;
      const DWORD rc = Wait2(socketEvent_, interrupt_, timeoutMs - spent);
      if (rc == WAIT_TIMEOUT) return ReadOutcome::kTimeout;
      if (rc != WAIT_OBJECT_0) return ReadOutcome::kClosed;
      WSANETWORKEVENTS events;
      // Resets the manual-reset event and clears the records; without it the next wait would
      // return at once and the loop would spin. The records themselves are not looked at, since a
      // wake-up may come from FD_WRITE alone: the next recv decides.
      WSAEnumNetworkEvents(socket_, socketEvent_, &events);
    }
  }

  bool Write(const void* data, size_t size) override {
    return WriteWithin(data, size, kWriteTimeoutMs, kWriteTimeoutMs);
  }

  bool WriteWithin(const void* data, size_t size, uint32_t stallMs, uint32_t totalMs) override {
    if (!Usable()) return false;
    const char* p = static_cast<const char*>(data);
    const DWORD start = GetTickCount();
    DWORD progress = start;
    while (size > 0) {
      const int n = send(socket_, p, static_cast<int>(std::min<size_t>(size, 0x7FFFFFFF)), 0);
      if (n > 0) {
        p += n;
        size -= static_cast<size_t>(n);
        progress = GetTickCount();
        continue;
      }
      if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) return false;
      const DWORD now = GetTickCount();
      const DWORD spent = now - start;
      const DWORD stalled = now - progress;
      if (spent >= totalMs || stalled >= stallMs) return false;
      if (!WaitWritable(std::min<DWORD>(totalMs - spent, stallMs - stalled))) return false;
    }
    return true;
  }

  // Ends the sending side, then reads and discards until the peer closes or the time is up.
  // Closing a socket with unread input can reset the connection, and the peer could then lose the
  // end of the reply.
  void Finish(uint32_t timeoutMs) override {
    if (shutdown(socket_, SD_SEND) != 0) return;
    char scratch[4096];
    const DWORD start = GetTickCount();
    for (;;) {
      size_t n = 0;
      const DWORD spent = GetTickCount() - start;
      if (spent >= timeoutMs) return;
      // Each read gets only what is left of the total, so a peer that keeps sending small pieces
      // cannot extend the wait.
      if (Read(scratch, sizeof(scratch), timeoutMs - spent, &n) != ReadOutcome::kData) return;
    }
  }

  // The event is manual-reset and is not reset in this class, so an interrupt is final: it ends
  // the current wait and makes later reads and writes fail at once.
  void Interrupt() override {
    if (interrupt_ != nullptr) SetEvent(interrupt_);
  }

  std::u16string PeerName() const override { return peer_; }

  // The bytes are written only when the family matches; on false the caller's array is untouched.
  bool PeerAddress(uint8_t bytes[4]) const override {
    if (address_.ipv6) return false;
    std::memcpy(bytes, address_.bytes, 4);
    return true;
  }

  bool PeerAddress6(uint8_t bytes[16]) const override {
    if (!address_.ipv6) return false;
    std::memcpy(bytes, address_.bytes6, 16);
    return true;
  }

  // Null means "do not wait", not only "failed": data, the end of the stream, an error or an
  // interrupt is there already, and the next Read will report it. Watch turns null into kReady.
  HANDLE PrepareWatch() override {
    if (!Usable()) return nullptr;
    // Clears the event and the recorded events; a peek then tells whether bytes or the end are
    // there already, and re-enables FD_READ, so that the next byte signals the event again.
    WSANETWORKEVENTS events;
    if (WSAEnumNetworkEvents(socket_, socketEvent_, &events) != 0 || (events.lNetworkEvents & FD_CLOSE) != 0) {
      return nullptr;
    }
    char byte = 0;
    // The peek must follow the reset above. A byte that arrives before the peek is seen by it, and
    // one that arrives later signals the event, so none is missed between the two.
    if (recv(socket_, &byte, 1, MSG_PEEK) >= 0 || WSAGetLastError() != WSAEWOULDBLOCK) return nullptr;
    return socketEvent_;
  }

 private:
  // Waits until the socket can take bytes again, at most `timeoutMs`; false when interrupted.
  // The socket's event is not used: the worker that serves the connection reads through it and
  // the readiness watcher waits on it, and taking its records here (or there) would lose the
  // other side's news, a request that then sits unread or a room to write that is never seen.
  // So the wait asks select() in slices and looks at the interrupt between them.
  bool WaitWritable(DWORD timeoutMs) {
    constexpr DWORD kSliceMs = 20;
    const DWORD start = GetTickCount();
    for (;;) {
      if (WaitForSingleObject(interrupt_, 0) == WAIT_OBJECT_0) return false;
      const DWORD spent = GetTickCount() - start;
      const DWORD slice = spent >= timeoutMs ? 0 : std::min<DWORD>(kSliceMs, timeoutMs - spent);
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(socket_, &writable);
      FD_SET(socket_, &failed);
      timeval wait = {static_cast<long>(slice / 1000), static_cast<long>((slice % 1000) * 1000)};
      const int rc = select(0, nullptr, &writable, &failed, &wait);
      if (rc == SOCKET_ERROR || FD_ISSET(socket_, &failed)) return false;
      if (rc > 0) return true;
      if (slice == 0) return true;  // out of time: the caller's next send decides
    }
  }

  bool Usable() const {
    return socketEvent_ != WSA_INVALID_EVENT && interrupt_ != nullptr && WaitForSingleObject(interrupt_, 0) != WAIT_OBJECT_0;
  }

  Socket ownSocket_;
  // A WSAEVENT is an event handle; WSACloseEvent closes it as CloseHandle does.
  win32::UniqueHandle ownSocketEvent_;
  win32::UniqueHandle ownInterrupt_;
  SOCKET socket_;
  std::u16string peer_;
  ListenAddress address_;
  WSAEVENT socketEvent_;
  HANDLE interrupt_;
};

}  // namespace

namespace detail {

bool ResolveHostIpv4(const std::u16string& host, uint8_t bytes[4]) {
  if (StartWinsock() != 0) return false;
  ADDRINFOW hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* result = nullptr;
  if (GetAddrInfoW(W(host), nullptr, &hints, &result) != 0 || result == nullptr) return false;
  const std::unique_ptr<ADDRINFOW, decltype(&FreeAddrInfoW)> owner(result, &FreeAddrInfoW);
  const auto* sa = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
  std::memcpy(bytes, &sa->sin_addr, 4);
  return true;
}

}  // namespace detail

struct TcpListener::Impl {
  Socket socket;
  // A WSAEVENT is an event handle (WSA_INVALID_EVENT is nullptr); WSACloseEvent closes it.
  win32::UniqueHandle acceptEvent;
  win32::UniqueHandle interrupt;
};

TcpListener::TcpListener() : impl_(new Impl) { impl_->interrupt.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

TcpListener::~TcpListener() { Close(); }

Error TcpListener::Listen(const ListenAddress& address) {
  Close();
  if (const uint32_t rc = StartWinsock()) return Error::FromSystem(rc);
  sockaddr_storage sa;
  const int size = socket_address::ToSocketAddress(address, &sa);
  Socket owner(static_cast<SocketHandle>(socket(sa.ss_family, SOCK_STREAM, IPPROTO_TCP)));
  if (!owner.Valid()) return Error::FromSystem(static_cast<uint32_t>(WSAGetLastError()));
  const SOCKET s = static_cast<SOCKET>(owner.Get());
  // No other process may bind the same port while this one listens.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
  // "[::]" serves IPv6 clients only; IPv4 ones are served by a listener of their own.
  const DWORD v6Only = 1;
  if (address.ipv6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6Only), sizeof(v6Only));
  win32::UniqueHandle event(WSACreateEvent());
  if (bind(s, reinterpret_cast<const sockaddr*>(&sa), size) != 0 || listen(s, SOMAXCONN) != 0 || !event.Valid() ||
      WSAEventSelect(s, event.Get(), FD_ACCEPT) != 0) {
    const uint32_t error = static_cast<uint32_t>(WSAGetLastError());
    return error != 0 ? Error::FromSystem(error) : Error(ErrorKind::kOther, 0);
  }
  impl_->socket = std::move(owner);
  impl_->acceptEvent = std::move(event);
  return Error();
}

Error TcpListener::Adopt(intptr_t /*listeningDescriptor*/) { return Error::Of(ErrorKind::kNotSupported); }

ListenAddress TcpListener::BoundAddress() const {
  ListenAddress result = {{0, 0, 0, 0}, 0};
  sockaddr_storage sa = {};
  int length = sizeof(sa);
  if (impl_->socket.Valid() &&
      getsockname(static_cast<SOCKET>(impl_->socket.Get()), reinterpret_cast<sockaddr*>(&sa), &length) == 0) {
    socket_address::FromSocketAddress(sa, &result);
  }
  return result;
}

Error TcpListener::Accept(std::unique_ptr<ServerConnection>& connection, uint32_t timeoutMs) {
  connection.reset();
  const Error aborted = Error::Of(ErrorKind::kAborted);
  const Error timedOut = Error::Of(ErrorKind::kTimedOut);
  if (!impl_->socket.Valid() || !impl_->interrupt.Valid()) return aborted;
  const SOCKET listening = static_cast<SOCKET>(impl_->socket.Get());
  const DWORD start = GetTickCount();
  for (;;) {
    if (WaitForSingleObject(impl_->interrupt.Get(), 0) == WAIT_OBJECT_0) return aborted;
    sockaddr_storage peer = {};
    int length = sizeof(peer);
    Socket accepted(static_cast<SocketHandle>(accept(listening, reinterpret_cast<sockaddr*>(&peer), &length)));
    if (accepted.Valid()) {
      const SOCKET s = static_cast<SOCKET>(accepted.Get());
      BOOL one = TRUE;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
      ListenAddress a = {{0, 0, 0, 0}, 0};
      const bool known = socket_address::FromSocketAddress(peer, &a);
      connection.reset(new TcpServerConnection(std::move(accepted), known ? FormatListenAddress(a) : u"tcp", a));
      return Error();
    }
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK && error != WSAECONNRESET) return Error::FromSystem(static_cast<uint32_t>(error));
    const DWORD spent = GetTickCount() - start;
    if (spent >= timeoutMs) return timedOut;
    const DWORD rc = Wait2(impl_->acceptEvent.Get(), impl_->interrupt.Get(), timeoutMs - spent);
    if (rc == WAIT_TIMEOUT) return timedOut;
    if (rc != WAIT_OBJECT_0) return aborted;
    WSANETWORKEVENTS events;
    WSAEnumNetworkEvents(listening, impl_->acceptEvent.Get(), &events);
  }
}

void TcpListener::Interrupt() {
  if (impl_->interrupt.Valid()) SetEvent(impl_->interrupt.Get());
}

void TcpListener::Close() {
  if (impl_->socket.Valid()) {
    WSAEventSelect(static_cast<SOCKET>(impl_->socket.Get()), nullptr, 0);
    impl_->socket.Reset();
  }
  impl_->acceptEvent.Reset();
}

std::vector<InheritedListener> TakeInheritedListeners() { return {}; }

// One registered wait of the system's thread pool per watched connection: its event signals,
// the pool queues the token once (WT_EXECUTEONLYONCE) for a thread in Next, and the registration
// is released at the next Watch or at Forget.
struct ReadinessWatcher::Impl {
  // Its wait is unregistered first when it goes, and that waits for a notice under way.
  struct Registration {
    win32::UniqueRegisteredWait wait;
    Impl* owner = nullptr;
    uint64_t token = 0;
  };

  std::mutex mutex;
  std::condition_variable readyChanged;
  bool running = false;
  bool interrupted = false;
  std::deque<uint64_t> ready;
  std::map<const ServerConnection*, std::unique_ptr<Registration>> registrations;

  void Queue(uint64_t token) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      ready.push_back(token);
    }
    readyChanged.notify_one();
  }

  // Runs on the pool's wait thread, so it does no more than queue the token.
  static VOID CALLBACK Fire(PVOID context, BOOLEAN /*timedOut*/) {
    auto* registration = static_cast<Registration*>(context);
    registration->owner->Queue(registration->token);
  }

  // Waits for a notice that is running to end; not under the mutex (the notice takes it).
  static void Release(std::unique_ptr<Registration> registration) { registration.reset(); }

  std::unique_ptr<Registration> Take(const ServerConnection* connection) {
    std::lock_guard<std::mutex> guard(mutex);
    const auto it = registrations.find(connection);
    if (it == registrations.end()) return nullptr;
    std::unique_ptr<Registration> registration = std::move(it->second);
    registrations.erase(it);
    return registration;
  }
};

ReadinessWatcher::ReadinessWatcher() : impl_(new Impl) {}

ReadinessWatcher::~ReadinessWatcher() { Stop(); }

Error ReadinessWatcher::Start() {
  Stop();
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->running = true;
  impl_->interrupted = false;
  return Error();
}

ReadinessWatcher::WatchOutcome ReadinessWatcher::Watch(ServerConnection& connection, uint64_t token) {
  auto* watchable = dynamic_cast<win32::WatchableConnection*>(&connection);
  if (watchable == nullptr) return WatchOutcome::kFailed;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    if (!impl_->running) return WatchOutcome::kFailed;
  }
  Impl::Release(impl_->Take(&connection));
  HANDLE event = watchable->PrepareWatch();
  if (event == nullptr) return WatchOutcome::kReady;
  std::unique_ptr<Impl::Registration> registration(new (std::nothrow) Impl::Registration);
  if (registration == nullptr) return WatchOutcome::kFailed;
  registration->owner = impl_.get();
  registration->token = token;
  HANDLE wait = nullptr;
  if (!RegisterWaitForSingleObject(&wait, event, &Impl::Fire, registration.get(), INFINITE,
                                   WT_EXECUTEONLYONCE | WT_EXECUTEINWAITTHREAD)) {
    return WatchOutcome::kFailed;
  }
  registration->wait.Reset(wait);
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->registrations[&connection] = std::move(registration);
  return WatchOutcome::kWatched;
}

ReadinessWatcher::WatchOutcome ReadinessWatcher::WatchListener(TcpListener& /*listener*/, uint64_t /*token*/) {
  return WatchOutcome::kFailed;
}

// A token that was queued before this call stays in the queue, so Next may still return it.
void ReadinessWatcher::Forget(ServerConnection& connection) { Impl::Release(impl_->Take(&connection)); }

void ReadinessWatcher::Post(uint64_t token) { impl_->Queue(token); }

// An interrupt wins over queued tokens and lasts until the next Start.
bool ReadinessWatcher::Next(uint64_t& token) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->readyChanged.wait(lock, [&] { return impl_->interrupted || !impl_->ready.empty(); });
  if (impl_->interrupted) return false;
  token = impl_->ready.front();
  impl_->ready.pop_front();
  return true;
}

void ReadinessWatcher::Interrupt() {
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->interrupted = true;
  }
  impl_->readyChanged.notify_all();
}

void ReadinessWatcher::Stop() {
  std::vector<std::unique_ptr<Impl::Registration>> all;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->running = false;
    for (auto& entry : impl_->registrations) all.push_back(std::move(entry.second));
    impl_->registrations.clear();
  }
  all.clear();  // each waits for its notice under way, outside the mutex
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->ready.clear();
}

}  // namespace qlx::platform
