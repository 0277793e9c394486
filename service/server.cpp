#include "server.h"

#include <chrono>
#include <cstdio>

#include "core/result_codes.h"
#include "core/text.h"
#include "frame_reader.h"
#include "request.h"

namespace qlx::service {

namespace {

// How long an accept waits before the loop looks at the finished sessions again.
constexpr uint32_t kAcceptSliceMs = 500;
// How long a connection that is being closed waits for its client to take the last reply.
constexpr uint32_t kFinishMs = 1000;

constexpr uint8_t kKeepAlive[4] = {4, 0, 0, 0};

// Start's result when the system refuses a thread (the value of ERROR_NOT_ENOUGH_MEMORY).
constexpr uint32_t kErrorNoThread = 8;

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

struct CServiceServer::Listener {
  platform::PipeServer pipe;
  platform::TcpListener tcp;
  bool isPipe = false;
  std::u16string name;
  std::thread thread;

  uint32_t Accept(std::unique_ptr<platform::ServerConnection>& c, uint32_t timeoutMs) {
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

struct CServiceServer::Session {
  std::unique_ptr<platform::ServerConnection> connection;
  std::thread thread;
  std::atomic<bool> done{false};
};

CServiceServer::CServiceServer() = default;

CServiceServer::~CServiceServer() { Stop(); }

uint32_t CServiceServer::Start(const ServerOptions& options, std::u16string& failure) {
  Stop();
  stopping_.store(false);
  options_ = options;
  bool inheritedPipe = false;
  bool inheritedTcp = false;
  for (const platform::InheritedListener& inherited : options.inherited) {
    auto listener = std::make_unique<Listener>();
    listener->isPipe = inherited.unixDomain;
    listener->name = inherited.unixDomain ? u"inherited pipe" : u"inherited TCP socket";
    const uint32_t rc = inherited.unixDomain ? listener->pipe.Adopt(inherited.descriptor)
                                             : listener->tcp.Adopt(inherited.descriptor);
    if (rc != 0) {
      failure = u"cannot serve the " + listener->name + u" (error " + FormatUnsigned(rc) + u")";
      listeners_.clear();
      return rc;
    }
    (inherited.unixDomain ? inheritedPipe : inheritedTcp) = true;
    listeners_.push_back(std::move(listener));
  }
  if (options.servePipe && !inheritedPipe) {
    auto listener = std::make_unique<Listener>();
    listener->isPipe = true;
    listener->name = options.pipeName.empty() ? platform::LocalPipeName() : options.pipeName;
    if (const uint32_t rc = listener->pipe.Listen(listener->name)) {
      failure = u"cannot create the pipe " + listener->name + u" (error " + FormatUnsigned(rc) + u")";
      listeners_.clear();
      return rc;
    }
    listeners_.push_back(std::move(listener));
  }
  if (!inheritedTcp) {
    for (const platform::ListenAddress& address : options.tcp) {
      auto listener = std::make_unique<Listener>();
      listener->name = platform::FormatListenAddress(address);
      if (const uint32_t rc = listener->tcp.Listen(address)) {
        failure = u"cannot listen on " + listener->name + u" (error " + FormatUnsigned(rc) + u")";
        listeners_.clear();
        return rc;
      }
      listeners_.push_back(std::move(listener));
    }
  }
  for (auto& listener : listeners_) {
    Listener* l = listener.get();
    try {
      l->thread = std::thread([this, l] { AcceptLoop(l); });
    } catch (...) {
      failure = u"cannot start the thread that serves " + l->name;
      Stop();
      return kErrorNoThread;
    }
  }
  return 0;
}

std::vector<platform::ListenAddress> CServiceServer::BoundTcp() const {
  std::vector<platform::ListenAddress> result;
  for (const auto& listener : listeners_) {
    if (!listener->isPipe) result.push_back(listener->tcp.BoundAddress());
  }
  return result;
}

void CServiceServer::Stop() {
  stopping_.store(true);
  for (auto& listener : listeners_) listener->Interrupt();
  for (auto& listener : listeners_) {
    if (listener->thread.joinable()) listener->thread.join();
    listener->Close();
  }
  listeners_.clear();
  {
    std::lock_guard<std::mutex> guard(sessionsMutex_);
    for (auto& session : sessions_) {
      if (session->connection) session->connection->Interrupt();
    }
  }
  ReapFinished(true);
}

void CServiceServer::ReapFinished(bool all) {
  std::list<std::unique_ptr<Session>> finished;
  {
    std::lock_guard<std::mutex> guard(sessionsMutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (all || (*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock: a session that is still running (all = true) must be able to end.
  for (auto& session : finished) {
    if (session->thread.joinable()) session->thread.join();
  }
}

void CServiceServer::AcceptLoop(Listener* listener) {
  while (!stopping_.load()) {
    std::unique_ptr<platform::ServerConnection> connection;
    const uint32_t rc = listener->Accept(connection, kAcceptSliceMs);
    ReapFinished(false);
    if (rc == platform::kErrorOperationAborted) break;
    if (rc == platform::kErrorTimeout) continue;
    if (rc != 0) {
      Log(u"accept on " + listener->name + u" failed (error " + FormatUnsigned(rc) + u")");
      // A failing listener is not given up, but it is not polled faster than the slice either.
      std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptSliceMs));
      continue;
    }
    counters_.accepted.fetch_add(1);
    std::lock_guard<std::mutex> guard(sessionsMutex_);
    if (stopping_.load() || sessions_.size() >= options_.maxConnections) {
      Log(u"refused a connection from " + connection->PeerName() + u": too many connections");
      continue;
    }
    try {
      auto session = std::make_unique<Session>();
      session->connection = std::move(connection);
      Session* s = session.get();
      sessions_.push_back(std::move(session));
      try {
        s->thread = std::thread([this, s] { Serve(s); });
      } catch (...) {
        // No thread for it: the client is closed at once, like one beyond the limit.
        sessions_.pop_back();
        throw;
      }
    } catch (...) {
      Log(u"refused a connection: no thread or memory for it");
    }
  }
}

void CServiceServer::Serve(Session* session) {
  platform::ServerConnection& c = *session->connection;
  CFrameReader reader(kMaxRequestSize);
  std::vector<uint8_t> buffer(65536);
  uint64_t lastSend = NowMs();
  uint64_t lastReceive = lastSend;
  uint64_t frameStart = 0;
  bool open = true;
  while (open && !stopping_.load()) {
    const uint64_t now = NowMs();
    if (now - lastSend >= options_.keepAliveMs) {
      if (!c.Write(kKeepAlive, sizeof(kKeepAlive))) break;
      counters_.keepAlives.fetch_add(1);
      lastSend = now;
    }
    const uint64_t idleSince = reader.InFrame() ? frameStart : lastReceive;
    if (now - idleSince >= options_.idleTimeoutMs) {
      Log(u"closed " + c.PeerName() + u": silent for too long");
      break;
    }
    const uint64_t untilKeepAlive = options_.keepAliveMs - (now - lastSend);
    const uint64_t untilIdle = options_.idleTimeoutMs - (now - idleSince);
    size_t received = 0;
    const auto outcome = c.Read(buffer.data(), buffer.size(), static_cast<uint32_t>(std::min(untilKeepAlive, untilIdle)),
                                &received);
    if (outcome == platform::ServerConnection::ReadOutcome::kClosed) break;
    if (outcome == platform::ServerConnection::ReadOutcome::kTimeout) continue;
    lastReceive = NowMs();
    size_t at = 0;
    while (open && at < received) {
      if (!reader.InFrame()) frameStart = lastReceive;
      size_t consumed = 0;
      const CFrameReader::Status status = reader.Feed(buffer.data() + at, received - at, &consumed);
      at += consumed;
      if (status == CFrameReader::Status::kNeedMore) break;
      if (status == CFrameReader::Status::kTooLarge) {
        counters_.refused.fetch_add(1);
        Log(u"closed " + c.PeerName() + u": announced a frame of " + FormatUnsigned(reader.AnnouncedLength()) +
            u" bytes");
        open = false;
        break;
      }
      const std::vector<uint8_t> frame = reader.TakeFrame();
      ServiceRequest request;
      const SplitError error = SplitRequest(frame.data(), frame.size(), request);
      if (error != SplitError::kNone) {
        counters_.refused.fetch_add(1);
        Log(u"closed " + c.PeerName() + u": " + Utf8ToUtf16(SplitErrorText(error)));
        if (CanAnswer(frame.size())) {
          const std::vector<uint8_t> reply = BuildReply(request.command, QLX_ERR_INVALID_ARGUMENT);
          if (c.Write(reply.data(), reply.size())) c.Finish(kFinishMs);
        }
        open = false;
        break;
      }
      const std::vector<uint8_t> reply = dispatcher_.Answer(request);
      if (reply.empty() || !c.Write(reply.data(), reply.size())) {
        open = false;
        break;
      }
      counters_.answered.fetch_add(1);
      lastSend = NowMs();
    }
  }
  // Closed now rather than when the session is reaped, so that the client sees the end at once;
  // under the lock, because Stop interrupts the connections that are still open.
  std::lock_guard<std::mutex> guard(sessionsMutex_);
  session->connection.reset();
  session->done.store(true);
}

void CServiceServer::Log(const std::u16string& text) {
  if (!options_.verbose) return;
  std::lock_guard<std::mutex> guard(logMutex_);
  std::fprintf(stderr, "qlxd: %s\n", Utf16ToUtf8(text).c_str());
  std::fflush(stderr);
}

}  // namespace qlx::service
