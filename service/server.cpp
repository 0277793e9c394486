#include "server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include "config/reply.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "platform/sync.h"
#include "transport/frame_reader.h"
#include "platform/fs.h"
#include "request.h"

namespace qlx::service {

namespace {

// How long an accept waits before its loop looks at the stop flag again (Stop also wakes it).
constexpr uint32_t kAcceptSliceMs = 500;
// How long a connection that is being closed waits for its client to take the last reply.
constexpr uint32_t kFinishMs = 1000;
// Reads of one connection per turn of a worker; a client that sends without pause then waits
// behind the others instead of keeping a worker to itself.
constexpr int kReadsPerTurn = 8;
// The housekeeper looks at the deadlines at least this often.
constexpr uint64_t kHousekeepingMaxMs = 1000;
// Notices (refusals, connections closed to make room) printed per second at most; the rest are
// counted and the count is printed with the next one.
constexpr uint32_t kNoticesPerSecond = 10;

constexpr uint8_t kKeepAlive[4] = {4, 0, 0, 0};

// The watcher's tokens of the listeners that the workers accept on (their index in listeners_);
// sessions have tokens without this bit.
constexpr uint64_t kListenerToken = uint64_t{1} << 63;

// What an administrator can do about a socket that could not be made, as a sentence that follows
// the error; empty when there is no advice (and on Windows, whose pipes need no folder).
std::u16string PipeAdvice(const std::u16string& name, const platform::Error& rc) {
#ifdef _WIN32
  (void)name;
  (void)rc;
  return std::u16string();
#else
  if (rc == platform::ErrorKind::kPipeBusy) {
    return u"; another qlxd serves this socket: give a second instance a socket of its own with --pipe NAME "
           u"or QLX_PIPE_DIR=DIR";
  }
  const size_t slash = name.find_last_of(u'/');
  const std::u16string folder = slash == std::u16string::npos || slash == 0 ? u"/" : name.substr(0, slash);
  const struct passwd* entry = getpwuid(geteuid());
  const std::u16string account = entry != nullptr ? Utf8ToUtf16(entry->pw_name) : u"ACCOUNT";
  const std::u16string elsewhere = u", or set QLX_PIPE_DIR to a folder that the account " + account + u" may write";
  if ((rc == platform::ErrorKind::kFileNotFound || rc == platform::ErrorKind::kPathNotFound) &&
      platform::FileAttributesError(folder)) {
    return u"; the folder " + folder + u" does not exist and the account " + account + u" cannot create it: create it (" +
           u"install -d -o " + account + u" -g qlx -m 0755 " + folder + u")" + elsewhere;
  }
  if (rc == platform::ErrorKind::kAccessDenied || rc == platform::ErrorKind::kReadOnly) {
    return u"; the account " + account + u" may not write in the folder " + folder + u": give it the folder (chown " +
           account + u" " + folder + u")" + elsewhere;
  }
  return std::u16string();
#endif
}

uint32_t DefaultWorkers() {
  const uint32_t processors = std::thread::hardware_concurrency();
  return std::min<uint32_t>(16, std::max<uint32_t>(4, 2 * processors));
}

}  // namespace

struct CServiceServer::Listener {
  platform::PipeServer pipe;
  platform::TcpListener tcp;
  bool isPipe = false;
  std::u16string name;
  std::thread thread;           // accepts, unless the workers do
  bool acceptedByWorkers = false;
  uint64_t rearmAt = 0;         // after a failed accept: when the workers may accept again

  platform::Error Accept(std::unique_ptr<platform::ServerConnection>& c, uint32_t timeoutMs) {
    return isPipe ? pipe.Accept(c, timeoutMs) : tcp.Accept(c, timeoutMs);
  }
  void Interrupt() {
    if (isPipe) {
      pipe.Interrupt();
    } else {
      tcp.Interrupt();
    }
  }
  void Close() {
    pipe.Close();
    tcp.Close();
  }
};

// Where a session is. Queued (posted to the watcher by the housekeeper, a newcomer or the thread
// that accepted it) and Running belong to the workers; Arming is the moment in which the thread
// that accepted it or a worker that served it hands it to the watcher (a notice then is
// remembered as ReadyWhileArming, and that thread serves it again); Watched waits for a notice,
// the housekeeper (a deadline) or a newcomer (eviction). Only the thread that moved a session out
// of Watched or Queued touches its connection.
enum class SessionState { kQueued, kRunning, kArming, kReadyWhileArming, kWatched };

// What the workers and the watch thread share of a connection: every write goes out under `lock`,
// so that a notice never lands inside a reply; `sent` is the number of the latest state written
// (an older one is never written after it); `noticeAt` is when the watch thread last wrote one
// (a connection that has just been sent a state needs no keep-alive); `dropped` once it has been
// found not to take what is written to it (it is counted and logged once).
struct CServiceServer::Outlet {
  std::mutex lock;
  uint64_t sent = 0;
  std::atomic<uint64_t> noticeAt{0};
  bool dropped = false;

  // Under `lock`: true the first time.
  bool Drop() { return !std::exchange(dropped, true); }
};

struct CServiceServer::Session {
  explicit Session(std::unique_ptr<platform::ServerConnection> c) : connection(std::move(c)) {
    // Whole-document requests carry a document; every other request stays under kMaxRequestSize.
    reader.AllowLargeFrames(kMaxDocumentFrame, IsOwnCommand);
  }

  uint64_t token = 0;
  // Shared with the watch thread while it writes a notice.
  std::shared_ptr<platform::ServerConnection> connection;
  std::shared_ptr<Outlet> outlet = std::make_shared<Outlet>();
  bool watching = false;  // (under the server's mutex)
  bool watchCounted = false;  // counted among the watchers of the files
  bool isPipe = false;
  CFrameReader reader{kMaxRequestSize};
  uint64_t lastRequest = 0;  // accepted, or the last request complete
  uint64_t lastSend = 0;
  SessionState state = SessionState::kQueued;
  bool evict = false;  // closed at its next turn to make room; its place is free already
  // The last operation of this connection that failed, with the reason found for it then.
  bool failed = false;
  uint32_t failedCommand = 0;
  uint32_t failedResult = 0;
  FailureReason failure;

  uint64_t LastSend() const { return std::max(lastSend, outlet->noticeAt.load()); }
  uint64_t NextDeadline(const ServerOptions& options) const {
    return std::min(lastRequest + options.idleTimeoutMs, LastSend() + options.keepAliveMs);
  }
};

CServiceServer::CServiceServer() = default;

CServiceServer::~CServiceServer() { Stop(); }

platform::Error CServiceServer::Start(const ServerOptions& options, std::u16string& failure) {
  Stop();
  options_ = options;
  if (options_.workers == 0) options_.workers = DefaultWorkers();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = false;
  }
  if (const platform::Error rc = watcher_.Start()) {
    failure = u"cannot watch connections: " + platform::DescribeError(rc);
    Stop();
    return rc;
  }
  bool inheritedPipe = false;
  bool inheritedTcp = false;
  for (const platform::InheritedListener& inherited : options.inherited) {
    auto listener = std::make_unique<Listener>();
    listener->isPipe = inherited.unixDomain;
    listener->name = inherited.unixDomain ? u"inherited pipe" : u"inherited TCP socket";
    const platform::Error rc = inherited.unixDomain ? listener->pipe.Adopt(inherited.descriptor)
                                                    : listener->tcp.Adopt(inherited.descriptor);
    if (rc) {
      failure = u"cannot serve the " + listener->name + u": " + platform::DescribeError(rc);
      Stop();
      return rc;
    }
    (inherited.unixDomain ? inheritedPipe : inheritedTcp) = true;
    listeners_.push_back(std::move(listener));
  }
  if (options.servePipe && !inheritedPipe) {
    auto listener = std::make_unique<Listener>();
    listener->isPipe = true;
    listener->name = options.pipeName.empty() ? platform::LocalPipeName() : options.pipeName;
    if (const platform::Error rc = listener->pipe.Listen(listener->name)) {
      failure =
          u"cannot create the pipe " + listener->name + u": " + platform::DescribeError(rc) + PipeAdvice(listener->name, rc);
      Stop();
      return rc;
    }
    listeners_.push_back(std::move(listener));
  }
  if (!inheritedTcp) {
    for (const platform::ListenAddress& address : options.tcp) {
      auto listener = std::make_unique<Listener>();
      listener->name = platform::FormatListenAddress(address);
      if (const platform::Error rc = listener->tcp.Listen(address)) {
        failure = u"cannot listen on " + listener->name + u": " + platform::DescribeError(rc);
        Stop();
        return rc;
      }
      listeners_.push_back(std::move(listener));
    }
  }
  try {
    for (uint32_t i = 0; i < options_.workers; ++i) workers_.emplace_back([this] { WorkerLoop(); });
    housekeeper_ = std::thread([this] { HousekeepingLoop(); });
    for (size_t i = 0; i < listeners_.size(); ++i) {
      Listener* l = listeners_[i].get();
      // Where the system can, the workers accept TCP clients themselves and serve each at once;
      // otherwise a thread of the listener's own accepts.
      l->acceptedByWorkers = !l->isPipe && watcher_.WatchListener(l->tcp, kListenerToken | i) ==
                                               platform::ReadinessWatcher::WatchOutcome::kWatched;
      if (!l->acceptedByWorkers) l->thread = std::thread([this, l] { AcceptLoop(l); });
    }
  } catch (...) {
    const platform::Error noThread = platform::Error::Of(platform::ErrorKind::kOutOfMemory);
    failure = u"cannot start the threads of the service: " + platform::DescribeError(noThread);
    Stop();
    return noThread;
  }
  return platform::Error();
}

std::vector<platform::ListenAddress> CServiceServer::BoundTcp() const {
  std::vector<platform::ListenAddress> result;
  for (const auto& listener : listeners_) {
    if (!listener->isPipe) result.push_back(listener->tcp.BoundAddress());
  }
  return result;
}

void CServiceServer::Stop() {
  for (auto& listener : listeners_) listener->Interrupt();
  for (auto& listener : listeners_) {
    if (listener->thread.joinable()) listener->thread.join();
    if (!listener->acceptedByWorkers) listener->Close();
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    // Ends the reads and writes of the sessions that workers are serving now.
    for (auto& entry : sessions_) entry.second->connection->Interrupt();
  }
  watcher_.Interrupt();
  housekeeping_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
  if (housekeeper_.joinable()) housekeeper_.join();
  // After the workers, which may be waiting for a read of the watch thread; its notices find
  // every connection interrupted and the server stopping.
  StopWatching();
  // No thread accepts or waits for notices any more, so the listeners and the sessions can go.
  for (auto& listener : listeners_) listener->Close();
  listeners_.clear();
  watcher_.Stop();
  std::unordered_map<uint64_t, std::unique_ptr<Session>> rest;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    rest.swap(sessions_);
    places_[0] = places_[1] = 0;
  }
  rest.clear();
}

void CServiceServer::AcceptLoop(Listener* listener) {
  for (;;) {
    std::unique_ptr<platform::ServerConnection> connection;
    const platform::Error rc = listener->Accept(connection, kAcceptSliceMs);
    if (rc == platform::ErrorKind::kAborted) break;
    if (rc == platform::ErrorKind::kTimedOut) continue;
    if (rc) {
      Log(u"accept on " + listener->name + u" failed: " + platform::DescribeError(rc));
      // A failing listener is not given up, but it is not polled faster than the slice either.
      std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptSliceMs));
      continue;
    }
    Session* s = Admit(std::move(connection), listener->isPipe);
    if (s == nullptr) continue;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopping_) continue;  // Stop closes it
      s->state = SessionState::kArming;
    }
    if (Arm(s)) {
      // Readable already: a worker serves it.
      {
        std::lock_guard<std::mutex> guard(mutex_);
        s->state = SessionState::kQueued;
      }
      watcher_.Post(s->token);
    }
  }
}

void CServiceServer::WatchForClients(size_t index) {
  Listener* l = listeners_[index].get();
  if (watcher_.WatchListener(l->tcp, kListenerToken | index) != platform::ReadinessWatcher::WatchOutcome::kWatched) {
    Log(u"cannot watch " + l->name + u" for clients; trying again");
    RearmLater(l);
  }
}

void CServiceServer::RearmLater(Listener* l) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    l->rearmAt = platform::SteadyMs() + kAcceptSliceMs;
  }
  housekeeping_.notify_one();  // the housekeeper arms it again when the slice is over
}

CServiceServer::Session* CServiceServer::AcceptForWorker(size_t index) {
  Listener* l = listeners_[index].get();
  std::unique_ptr<platform::ServerConnection> connection;
  const platform::Error rc = l->tcp.Accept(connection, 0);
  if (rc == platform::ErrorKind::kAborted) return nullptr;
  if (rc && rc != platform::ErrorKind::kTimedOut) {
    Log(u"accept on " + l->name + u" failed: " + platform::DescribeError(rc));
    // A failing listener is not given up, but it is not tried again before the slice is over.
    RearmLater(l);
    return nullptr;
  }
  // Armed again at once, so that the next client is taken by another worker while this one serves.
  WatchForClients(index);
  return connection ? Admit(std::move(connection), false) : nullptr;
}

CServiceServer::Session* CServiceServer::Admit(std::unique_ptr<platform::ServerConnection> connection, bool isPipe) {
  counters_.accepted.fetch_add(1);
  if (!isPipe && !options_.allow.empty()) {
    uint8_t address[4] = {0, 0, 0, 0};
    uint8_t address6[16] = {};
    const bool ipv4 = connection->PeerAddress(address);
    const bool ipv6 = !ipv4 && connection->PeerAddress6(address6);
    const bool allowed = (ipv4 || ipv6) && std::any_of(options_.allow.begin(), options_.allow.end(),
                                                       [&](const platform::AllowedNetwork& n) {
                                                         return ipv4 ? platform::NetworkContains(n, address)
                                                                     : platform::NetworkContains6(n, address6);
                                                       });
    if (!allowed) {
      counters_.turnedAway.fetch_add(1);
      Notice(u"refused a connection from " + connection->PeerName() + u": not an allowed address");
      return nullptr;
    }
  }
  const int kind = isPipe ? 1 : 0;
  const uint32_t limit = isPipe ? options_.maxPipeConnections : options_.maxConnections;
  std::u16string notice;
  std::unique_ptr<platform::ServerConnection> refused;
  Session* admitted = nullptr;
  uint64_t evictedToken = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopping_) return nullptr;
    const uint64_t now = platform::SteadyMs();
    if (places_[kind] >= limit) {
      // The connection of this kind that has waited longest for a request makes room; one that
      // is being served now keeps its place.
      Session* victim = nullptr;
      for (auto& entry : sessions_) {
        Session* s = entry.second.get();
        if (s->isPipe != isPipe || s->evict || s->state != SessionState::kWatched) continue;
        if (victim == nullptr || s->lastRequest < victim->lastRequest) victim = s;
      }
      if (victim == nullptr) {
        counters_.turnedAway.fetch_add(1);
        notice = u"refused a connection from " + connection->PeerName() + u": all " + FormatUnsigned(limit) +
                 u" places are taken by connections being served";
        refused = std::move(connection);
      } else {
        victim->evict = true;
        --places_[kind];
        victim->state = SessionState::kQueued;
        evictedToken = victim->token;
        counters_.evicted.fetch_add(1);
        notice = u"closed " + victim->connection->PeerName() + u" (no request for " +
                 FormatUnsigned(now - victim->lastRequest) + u" ms) to make room for " + connection->PeerName();
      }
    }
    if (connection) {
      try {
        auto session = std::make_unique<Session>(std::move(connection));
        session->token = nextToken_++;
        session->isPipe = isPipe;
        session->lastRequest = now;
        session->lastSend = now;
        Session* s = session.get();
        sessions_.emplace(s->token, std::move(session));
        ++places_[kind];
        s->state = SessionState::kRunning;
        admitted = s;
      } catch (...) {
        counters_.turnedAway.fetch_add(1);
        notice = u"refused a connection: no memory for it";
      }
    }
  }
  // A worker closes the connection that makes room.
  if (evictedToken != 0) watcher_.Post(evictedToken);
  if (!notice.empty()) Notice(notice);
  // (A refused connection is closed here, outside the lock.)
  return admitted;
}

bool CServiceServer::Arm(Session* s) {
  const platform::ReadinessWatcher::WatchOutcome outcome = watcher_.Watch(*s->connection, s->token);
  if (outcome == platform::ReadinessWatcher::WatchOutcome::kFailed) {
    Log(u"closed " + s->connection->PeerName() + u": cannot watch it");
    Close(s);
    return false;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  if (outcome == platform::ReadinessWatcher::WatchOutcome::kReady || s->state == SessionState::kReadyWhileArming) {
    s->state = SessionState::kRunning;
    return true;
  }
  s->state = SessionState::kWatched;
  // The housekeeper may be asleep past this session's deadline.
  if (s->NextDeadline(options_) < platform::SteadyMs() + kHousekeepingMaxMs) housekeeping_.notify_one();
  return false;
}

CServiceServer::Session* CServiceServer::Claim(uint64_t token) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (stopping_) return nullptr;
  const auto it = sessions_.find(token);
  if (it == sessions_.end()) return nullptr;  // closed meanwhile
  Session* s = it->second.get();
  switch (s->state) {
    case SessionState::kWatched:
    case SessionState::kQueued:
      s->state = SessionState::kRunning;
      return s;
    case SessionState::kArming:
      // The thread that arms it serves it again.
      s->state = SessionState::kReadyWhileArming;
      return nullptr;
    default:
      return nullptr;  // being served: its server arms it again and sees what is there
  }
}

void CServiceServer::WorkerLoop() {
  std::vector<uint8_t> buffer(65536);
  uint64_t token = 0;
  while (watcher_.Next(token)) {
    // A new client is served at once: its request is usually there already.
    Session* s = (token & kListenerToken) != 0 ? AcceptForWorker(static_cast<size_t>(token & ~kListenerToken))
                                               : Claim(token);
    while (s != nullptr) {
      if (s->evict || !Serve(*s, buffer)) {
        Close(s);
        break;
      }
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stopping_) return;  // Stop closes it
        s->state = SessionState::kArming;
      }
      if (!Arm(s)) s = nullptr;
    }
  }
}

void CServiceServer::Close(Session* session) {
  watcher_.Forget(*session->connection);
  std::unique_ptr<Session> owned;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto it = sessions_.find(session->token);
    if (it == sessions_.end()) return;
    owned = std::move(it->second);
    sessions_.erase(it);
    if (!owned->evict) --places_[owned->isPipe ? 1 : 0];
  }
  if (owned->watchCounted) LeaveWatching();
  // Closed outside the lock: closing a connection may wait for the system.
}

void CServiceServer::HousekeepingLoop() {
  std::vector<uint64_t> due;
  std::vector<size_t> rearm;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const uint64_t now = platform::SteadyMs();
    uint64_t next = now + kHousekeepingMaxMs;
    due.clear();
    for (auto& entry : sessions_) {
      Session* s = entry.second.get();
      if (s->state != SessionState::kWatched) continue;
      const uint64_t deadline = s->NextDeadline(options_);
      if (deadline <= now) {
        // A worker sends the keep-alive or closes the idle connection.
        s->state = SessionState::kQueued;
        due.push_back(s->token);
      } else {
        next = std::min(next, deadline);
      }
    }
    for (size_t i = 0; i < listeners_.size(); ++i) {
      Listener* l = listeners_[i].get();
      if (l->rearmAt == 0) continue;
      if (l->rearmAt <= now) {
        l->rearmAt = 0;
        rearm.push_back(i);
      } else {
        next = std::min(next, l->rearmAt);
      }
    }
    if (!due.empty() || !rearm.empty()) {
      lock.unlock();
      for (const size_t i : rearm) WatchForClients(i);
      rearm.clear();
      for (const uint64_t token : due) watcher_.Post(token);
      lock.lock();
      continue;
    }
    housekeeping_.wait_for(lock, std::chrono::milliseconds(next - now));
  }
}

bool CServiceServer::Serve(Session& session, std::vector<uint8_t>& buffer) {
  platform::ServerConnection& c = *session.connection;
  CFrameReader& reader = session.reader;
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    size_t received = 0;
    const auto outcome = c.Read(buffer.data(), buffer.size(), 0, &received);
    if (outcome == platform::ServerConnection::ReadOutcome::kClosed) return false;
    if (outcome == platform::ServerConnection::ReadOutcome::kTimeout) break;
    size_t at = 0;
    while (at < received) {
      size_t consumed = 0;
      const CFrameReader::Status status = reader.Feed(buffer.data() + at, received - at, &consumed);
      at += consumed;
      if (status == CFrameReader::Status::kNeedMore) break;
      if (status == CFrameReader::Status::kTooLarge) {
        counters_.refused.fetch_add(1);
        Log(u"closed " + c.PeerName() + u": announced a frame of " + FormatUnsigned(reader.AnnouncedLength()) +
            u" bytes");
        return false;
      }
      // Keep-alives never come out of the reader: only a request is activity.
      session.lastRequest = platform::SteadyMs();
      const std::vector<uint8_t> frame = reader.TakeFrame();
      ServiceRequest request;
      const SplitError error = SplitRequest(frame.data(), frame.size(), request);
      request.receivedMs = session.lastRequest;
      if (error != SplitError::kNone) {
        counters_.refused.fetch_add(1);
        Log(u"closed " + c.PeerName() + u": " + Utf8ToUtf16(SplitErrorText(error)));
        if (CanAnswer(frame.size())) {
          const std::vector<uint8_t> reply = BuildReply(request.command, QLX_ERR_INVALID_ARGUMENT);
          std::lock_guard<std::mutex> guard(session.outlet->lock);
          if (c.Write(reply.data(), reply.size())) c.Finish(kFinishMs);
        }
        return false;
      }
      if (request.command == kCmdWatchConfiguration) {
        if (!AnswerWatch(session, request.command)) return false;
        counters_.answered.fetch_add(1);
        session.lastSend = platform::SteadyMs();
        continue;
      }
      const std::vector<uint8_t> reply = Reply(session, request);
      if (reply.empty()) return false;
      {
        std::lock_guard<std::mutex> guard(session.outlet->lock);
        if (!c.Write(reply.data(), reply.size())) return false;
      }
      counters_.answered.fetch_add(1);
      session.lastSend = platform::SteadyMs();
    }
    // A short read took everything there was; what comes next arrives through the watcher.
    if (received < buffer.size()) break;
  }
  const uint64_t now = platform::SteadyMs();
  if (now - session.lastRequest >= options_.idleTimeoutMs) {
    counters_.idleClosed.fetch_add(1);
    Log(u"closed " + c.PeerName() + u": no request for " + FormatUnsigned(now - session.lastRequest) + u" ms");
    return false;
  }
  if (now - session.LastSend() >= options_.keepAliveMs) {
    std::lock_guard<std::mutex> guard(session.outlet->lock);
    if (!c.Write(kKeepAlive, sizeof(kKeepAlive))) {
      if (session.watching && session.outlet->Drop()) NoteDroppedWatcher(c);
      return false;
    }
    counters_.keepAlives.fetch_add(1);
    session.lastSend = now;
  }
  return true;
}

std::vector<uint8_t> CServiceServer::Reply(Session& session, const ServiceRequest& request) {
  if (request.command == kCmdFailureReason) {
    const uint32_t command = request.numbers[0];
    const uint32_t result = request.numbers[1];
    const bool same = session.failed && session.failedCommand == command && session.failedResult == result;
    const FailureReason reason = same ? session.failure : dispatcher_.Diagnose(command, result);
    const std::u16string text = EncodeFailureReason(reason);
    std::vector<uint8_t> data;
    for (size_t i = 0; i <= text.size(); ++i) {
      const char16_t unit = i < text.size() ? text[i] : u'\0';
      data.push_back(static_cast<uint8_t>(unit));
      data.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return BuildReply(request.command, QLX_OK, data.data(), data.size());
  }
  std::vector<uint8_t> reply = dispatcher_.Answer(request);
  if (reply.size() < kReplyFixedSize) return reply;
  const uint32_t result = ReadU32LE(reply.data() + wire::kReplyResultOffset);
  if (result == QLX_OK) return reply;
  session.failed = true;
  session.failedCommand = request.command;
  session.failedResult = result;
  session.failure = dispatcher_.Diagnose(request.command, result);
  const CommandInfo* row = FindCommand(request.command);
  const char* name = ResultName(result);
  std::u16string line = Utf8ToUtf16(row != nullptr ? row->operation : "?") + u" from " +
                        session.connection->PeerName() + u" failed with " +
                        Utf8ToUtf16(name != nullptr ? name : "an unknown result") + u" on ";
  const FailureReason& why = session.failure;
  if (why.kind == FailureReason::kNone) {
    line += row != nullptr ? std::u16string(FileNameOf(*row)) : u"?";
  } else {
    line += Utf8ToUtf16(why.file) + u": " + Utf8ToUtf16(FailureKindName(why.kind));
    if (why.line != 0) line += u" at line " + FormatUnsigned(why.line);
    if (!why.words.empty()) line += u", " + Utf8ToUtf16(why.words);
  }
  Notice(line);
  return reply;
}

std::shared_ptr<config::CWatch> CServiceServer::StartWatching() {
  std::unique_lock<std::mutex> lock(watchMutex_);
  // A watch that has ended (its last watcher left, or it failed) is joined first, by one thread
  // while the others wait; a new one then reads the files afresh, so that a watcher that comes
  // while the old one ends misses nothing.
  for (;;) {
    if (watchJoining_) {
      watchReady_.wait(lock);
    } else if (watchThread_.joinable() && !watchLive_) {
      std::thread ended = std::move(watchThread_);
      watchJoining_ = true;
      lock.unlock();
      ended.join();
      lock.lock();
      watchJoining_ = false;
      watch_.reset();
      latestNotice_.reset();
      watchReady_.notify_all();
    } else {
      break;
    }
  }
  if (!watchThread_.joinable()) {
    watch_ = std::make_shared<config::CWatch>(u"");
    watchLive_ = true;
    const uint32_t renewMs = std::max<uint32_t>(50, options_.idleTimeoutMs / 3);
    std::shared_ptr<config::CWatch> watch = watch_;
    watchThread_ = std::thread([this, watch, renewMs] {
      counters_.watchRunning.store(1);
      watch->Run([this, renewMs](const config::WatchEvent& event) {
        config::ExportResult state;
        state.failure = event.failure;
        state.configuration = event.state;
        const std::string text = config::WriteWatchNotice(state, renewMs);
        auto notice = std::make_shared<const std::vector<uint8_t>>(
            BuildReply(kCmdWatchConfiguration, QLX_OK, text.data(), text.size()));
        uint64_t generation;
        {
          std::lock_guard<std::mutex> guard(watchMutex_);
          latestNotice_ = notice;
          generation = ++generation_;
        }
        watchReady_.notify_all();
        Broadcast(generation, notice);
      });
      counters_.watchRunning.store(0);
      {
        std::lock_guard<std::mutex> guard(watchMutex_);
        watchLive_ = false;
      }
      watchReady_.notify_all();
    });
  }
  // The first state is read at once; a file lock held for long delays it up to the lock's wait.
  watchReady_.wait_for(lock, std::chrono::seconds(10), [&] { return latestNotice_ != nullptr || !watchLive_; });
  return latestNotice_ != nullptr ? watch_ : nullptr;
}

void CServiceServer::LeaveWatching() {
  std::lock_guard<std::mutex> guard(watchMutex_);
  if (watchers_ == 0 || --watchers_ > 0 || !watchLive_) return;
  // Nobody watches any more: the thread ends within a moment (the next watcher joins it).
  watch_->Stop();
  watchLive_ = false;
}

void CServiceServer::StopWatching() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> guard(watchMutex_);
    if (watch_ != nullptr) watch_->Stop();
    thread = std::move(watchThread_);
  }
  if (thread.joinable()) thread.join();
  std::lock_guard<std::mutex> guard(watchMutex_);
  watch_.reset();
  watchLive_ = false;
  watchers_ = 0;
  latestNotice_.reset();
  generation_ = 0;
}

bool CServiceServer::AnswerWatch(Session& session, uint32_t command) {
  bool first;
  {
    std::lock_guard<std::mutex> guard(session.outlet->lock);
    first = session.outlet->sent == 0;
  }
  // Watching first, then the latest state: a state that comes between reaches it either way.
  {
    std::lock_guard<std::mutex> guard(mutex_);
    session.watching = true;
  }
  if (!session.watchCounted) {
    std::lock_guard<std::mutex> guard(watchMutex_);
    ++watchers_;
    session.watchCounted = true;
  }
  std::shared_ptr<const std::vector<uint8_t>> notice;
  uint64_t generation = 0;
  if (const std::shared_ptr<config::CWatch> watch = StartWatching()) {
    // A newcomer gets a state read after its request came, not one from before a change that a
    // notice has yet to bring: the watch thread reads now, and the latest state is taken after.
    // A repeated request takes the latest state as it stands.
    if (first) {
      const uint64_t before = watch->ReadsStarted();
      watch->Refresh();
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (watch->ReadsDone() <= before && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    std::lock_guard<std::mutex> guard(watchMutex_);
    notice = latestNotice_;
    generation = generation_;
  }
  std::lock_guard<std::mutex> guard(session.outlet->lock);
  if (notice == nullptr) {
    const std::vector<uint8_t> reply = BuildReply(command, QLX_ERR_FAILED);
    return session.connection->Write(reply.data(), reply.size());
  }
  // A newer state went out meanwhile; or, to a newcomer, this very one. A repeated request is
  // answered with the latest state even when it has it already: the answer shows the client that
  // its connection lives.
  if (generation < session.outlet->sent || (first && generation == session.outlet->sent)) return true;
  session.outlet->sent = generation;
  // Held to the same limits as every other state: a watcher that does not take this one is
  // dropped as it would be by the next change.
  if (!session.connection->WriteWithin(notice->data(), notice->size(), kNoticeStallMs, kNoticeTotalMs)) {
    if (session.outlet->Drop()) NoteDroppedWatcher(*session.connection);
    return false;
  }
  counters_.notices.fetch_add(1);
  return true;
}

void CServiceServer::Broadcast(uint64_t generation, const std::shared_ptr<const std::vector<uint8_t>>& notice) {
  struct Target {
    uint64_t token;
    std::shared_ptr<platform::ServerConnection> connection;
    std::shared_ptr<Outlet> outlet;
  };
  std::vector<Target> targets;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopping_) return;
    for (auto& entry : sessions_) {
      Session* s = entry.second.get();
      if (s->watching && !s->evict) targets.push_back({s->token, s->connection, s->outlet});
    }
  }
  for (Target& t : targets) {
    bool written;
    bool drop = false;
    {
      std::lock_guard<std::mutex> guard(t.outlet->lock);
      if (t.outlet->sent >= generation || t.outlet->dropped) continue;
      t.outlet->sent = generation;
      written = t.connection->WriteWithin(notice->data(), notice->size(), kNoticeStallMs, kNoticeTotalMs);
      if (!written) drop = t.outlet->Drop();
    }
    if (written) {
      t.outlet->noticeAt.store(platform::SteadyMs());
      counters_.notices.fetch_add(1);
    } else if (drop) {
      DropWatcher(t.token, *t.connection);
    }
  }
}

void CServiceServer::DropWatcher(uint64_t token, platform::ServerConnection& connection) {
  // Counted and logged first: the interrupt wakes the readiness watcher, and a worker may close
  // the session before this thread looks it up.
  NoteDroppedWatcher(connection);
  // Its next read ends at once, and the worker that serves it closes it.
  connection.Interrupt();
  bool post = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto it = sessions_.find(token);
    if (it == sessions_.end() || stopping_) return;
    Session* s = it->second.get();
    if (s->state == SessionState::kWatched) {
      s->state = SessionState::kQueued;
      post = true;
    }
  }
  if (post) watcher_.Post(token);
}

void CServiceServer::NoteDroppedWatcher(const platform::ServerConnection& connection) {
  counters_.watchersDropped.fetch_add(1);
  Notice(u"closed the watching connection " + connection.PeerName() + u": it does not take the changes sent to it");
}

void CServiceServer::Log(const std::u16string& text) {
  if (!options_.verbose) return;
  std::lock_guard<std::mutex> guard(logMutex_);
  Emit(text);
}

void CServiceServer::Emit(const std::u16string& line) {
  if (options_.logSink) {
    options_.logSink(line);
    return;
  }
  std::fprintf(stderr, "qlxd: %s\n", Utf16ToUtf8(line).c_str());
  std::fflush(stderr);
}

void CServiceServer::Notice(const std::u16string& text) {
  std::lock_guard<std::mutex> guard(logMutex_);
  const uint64_t second = platform::SteadyMs() / 1000;
  if (second != noticeWindow_) {
    noticeWindow_ = second;
    noticesInWindow_ = 0;
  }
  if (noticesInWindow_ >= kNoticesPerSecond) {
    ++noticesLeftOut_;
    return;
  }
  ++noticesInWindow_;
  std::u16string line = text;
  if (noticesLeftOut_ > 0) {
    line += u" (" + FormatUnsigned(noticesLeftOut_) + u" like lines left out before)";
    noticesLeftOut_ = 0;
  }
  Emit(line);
}

}  // namespace qlx::service
