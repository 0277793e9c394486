// The service's connections: listens on the local pipe and, when asked, on TCP addresses, and
// serves every connection with a fixed pool of worker threads. The workers wait on a readiness
// watcher themselves (epoll on Linux, registered waits feeding a queue on Windows): the worker
// that wakes for a readable connection reads what is there, answers every complete request in
// order, one reply each, and arms the watch again. On Linux the workers also accept TCP clients
// and serve a new one at once, since its request has usually arrived with it; the pipe, and TCP
// on Windows, have an accepting thread each. A connection costs no thread while it waits.
//
// A connection is closed when its client closes it, when it sends a frame that does not split
// (after a reply with 0x80000003 when the frame carries a command), when it announces a frame
// larger than any request, or when no request has come for the idle time-out (keep-alives do not
// count: a client must ask for something to keep its place).
//
// The pipe and TCP have connection places of their own, so that remote clients cannot take the
// local ones. When every place of a kind is taken, a new client takes the place of the connection
// of that kind that has waited longest for a request (one being served is never closed); only when
// every one is being served is the new client closed at once. TCP clients may be limited to a list
// of networks. Every refusal and every connection closed to make room is logged.
//
// A client that asks WatchConfiguration keeps its connection: a thread of the server watches
// this machine's files (config/watch.h) and sends each new state to every watching connection at
// once, and each repetition of the request is answered with the latest state. A watching
// connection takes a place and must repeat its request to stay within the idle time-out like any
// other (the reply names the interval); one that does not take what is sent to it (see
// kNoticeStallMs) is closed rather than waited for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config/watch.h"
#include "dispatcher.h"
#include "platform/listener.h"
#include "platform/pipe.h"

namespace qlx::service {

struct ServerOptions {
  bool servePipe = true;
  std::u16string pipeName;                  // empty: the system's name for the service's pipe
  std::vector<platform::ListenAddress> tcp;  // TCP addresses to listen on
  // Listening sockets handed over by the service manager; they replace the pipe (Unix-domain)
  // and the TCP addresses (TCP) when present.
  std::vector<platform::InheritedListener> inherited;
  // TCP clients from other addresses are closed at once; empty: every address may connect.
  std::vector<platform::AllowedNetwork> allow;
  uint32_t keepAliveMs = 5000;       // a keep-alive frame after this long without a send
  uint32_t idleTimeoutMs = 60000;    // closed after this long without a request
  uint32_t maxConnections = 256;     // TCP places
  uint32_t maxPipeConnections = 64;  // places of the local pipe
  uint32_t workers = 0;              // threads that serve the connections; 0: chosen by the machine
  bool verbose = false;              // one line on the standard error per connection event
  // Where the log lines go instead of the standard error (tests); called from several threads,
  // one line at a time.
  std::function<void(const std::u16string&)> logSink;
};

// Counters, for tests and the log.
struct ServerCounters {
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> answered{0};
  std::atomic<uint64_t> refused{0};     // frames that did not split
  std::atomic<uint64_t> keepAlives{0};  // keep-alive frames sent
  std::atomic<uint64_t> idleClosed{0};  // connections closed for want of a request
  std::atomic<uint64_t> evicted{0};     // connections closed to make room for a new client
  std::atomic<uint64_t> turnedAway{0};  // new clients closed at once: not allowed, or no place
  std::atomic<uint64_t> notices{0};     // states sent to watching connections
  std::atomic<uint64_t> watchersDropped{0};  // watching connections closed for not reading
  std::atomic<uint64_t> watchRunning{0};     // 1 while the thread that watches the files runs
};

class CServiceServer {
 public:
  CServiceServer();
  ~CServiceServer();  // stops
  CServiceServer(const CServiceServer&) = delete;
  CServiceServer& operator=(const CServiceServer&) = delete;

  // Opens every listener and starts serving. No error, or the error of the listener that could
  // not be opened, with a sentence for people (its words included) in `failure`; then nothing is
  // left open.
  platform::Error Start(const ServerOptions& options, std::u16string& failure);
  // The TCP addresses bound (with the ports the system chose for port 0), in the order given.
  std::vector<platform::ListenAddress> BoundTcp() const;
  // Stops listening, ends every connection and joins every thread. Safe to call twice.
  void Stop();

  const ServerCounters& Counters() const { return counters_; }

  // A watching connection whose client takes no byte of a notice for kNoticeStallMs, or not the
  // whole notice within kNoticeTotalMs, is closed. The stall is seen from this side: a socket
  // takes more only once its client has drained a good part of what it holds (up to some
  // megabytes), which a client that reads at once but runs on a busy machine may take a second
  // or more to do.
  static constexpr uint32_t kNoticeStallMs = 2000;
  static constexpr uint32_t kNoticeTotalMs = 10000;

 private:
  struct Session;
  struct Listener;
  struct Outlet;

  void AcceptLoop(Listener* listener);
  // A worker's turn on a TCP listener: the new client's session, being served by the caller, or
  // nullptr.
  Session* AcceptForWorker(size_t index);
  // Watches the TCP listener `index` for the next client; when it cannot, tries again after one
  // accept slice.
  void WatchForClients(size_t index);
  // The workers stop accepting on `l` for one accept slice; the housekeeper then watches it again.
  void RearmLater(Listener* l);
  // The session of a new client, being served by the caller (kRunning); nullptr when the client
  // was refused.
  Session* Admit(std::unique_ptr<platform::ServerConnection> connection, bool isPipe);
  // Watches a session in kArming; true when it is readable already and the caller serves it
  // again (it is then being served), false when it is watched or closed.
  bool Arm(Session* session);
  // The session of a token from the watcher, now being served by the caller; nullptr when it is
  // gone, or served or armed by another thread that will see what is there.
  Session* Claim(uint64_t token);
  void WorkerLoop();
  void HousekeepingLoop();
  bool Serve(Session& session, std::vector<uint8_t>& buffer);
  // The reply to one request of the session: the operation's, or for FailureReason the reason of
  // the session's last failure (or of a check now). A failed operation is diagnosed, kept as the
  // session's last failure and logged.
  std::vector<uint8_t> Reply(Session& session, const ServiceRequest& request);
  void Close(Session* session);
  // WatchConfiguration on `session`: it becomes a watching connection and is sent the latest
  // state; false when the connection failed.
  bool AnswerWatch(Session& session, uint32_t command);
  // Starts the thread that watches the files unless it runs; the watch once a first state is
  // there, else nullptr.
  std::shared_ptr<config::CWatch> StartWatching();
  // A session counted among the watchers has closed; the last one to leave ends the watch.
  void LeaveWatching();
  // Sends state `generation` to every watching connection.
  void Broadcast(uint64_t generation, const std::shared_ptr<const std::vector<uint8_t>>& notice);
  void DropWatcher(uint64_t token, platform::ServerConnection& connection);
  // Counts and logs a watching connection closed because it does not take what is written to it
  // (a state, the answer to its request, a keep-alive).
  void NoteDroppedWatcher(const platform::ServerConnection& connection);
  void StopWatching();
  void Log(const std::u16string& text);     // only with `verbose`
  void Notice(const std::u16string& text);  // always, at most a few lines a second
  void Emit(const std::u16string& line);    // to the sink or the standard error, under logMutex_

  ServerOptions options_;
  CRequestDispatcher dispatcher_;
  ServerCounters counters_;
  platform::ReadinessWatcher watcher_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::thread> workers_;
  std::thread housekeeper_;

  std::mutex mutex_;  // guards everything below, and the state of every session
  std::condition_variable housekeeping_;
  std::unordered_map<uint64_t, std::unique_ptr<Session>> sessions_;
  uint64_t nextToken_ = 1;
  uint32_t places_[2] = {0, 0};  // taken places: [0] TCP, [1] pipe
  bool stopping_ = true;

  // The watch of the files: its thread, and the latest state as a reply frame with its number.
  std::mutex watchMutex_;
  std::condition_variable watchReady_;
  std::thread watchThread_;
  std::shared_ptr<config::CWatch> watch_;
  bool watchLive_ = false;     // runs and has not been told to stop
  bool watchJoining_ = false;  // a thread joins the ended one
  size_t watchers_ = 0;        // sessions that have asked to watch and are open
  std::shared_ptr<const std::vector<uint8_t>> latestNotice_;
  uint64_t generation_ = 0;

  std::mutex logMutex_;
  uint64_t noticeWindow_ = 0;  // the second of the last notices
  uint32_t noticesInWindow_ = 0;
  uint64_t noticesLeftOut_ = 0;
};

}  // namespace qlx::service
