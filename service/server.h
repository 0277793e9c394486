// The service's connections: listens on the local pipe and, when asked, on TCP addresses; serves
// every client on a thread of its own, one request after the other, each answered by one reply.
//
// A connection is closed when its client closes it, when it sends a frame that does not split
// (after a reply with 0x80000003 when the frame carries a command), when it announces a frame
// larger than any request, or when it stays silent (or leaves a frame unfinished) for the idle
// time-out. Nothing that one connection does touches another.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  uint32_t keepAliveMs = 5000;    // a keep-alive frame after this long without a send
  uint32_t idleTimeoutMs = 60000; // closed after this long without a byte, or inside one frame
  uint32_t maxConnections = 256;  // further clients are closed at once
  bool verbose = false;           // one line on the standard error per connection event
};

// Counters, for tests and the log.
struct ServerCounters {
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> answered{0};
  std::atomic<uint64_t> refused{0};     // frames that did not split
  std::atomic<uint64_t> keepAlives{0};  // keep-alive frames sent
};

class CServiceServer {
 public:
  CServiceServer();
  ~CServiceServer();  // stops
  CServiceServer(const CServiceServer&) = delete;
  CServiceServer& operator=(const CServiceServer&) = delete;

  // Opens every listener and starts serving. 0, or the system error of the listener that could
  // not be opened, with a sentence for people in `failure`; then nothing is left open.
  uint32_t Start(const ServerOptions& options, std::u16string& failure);
  // The TCP addresses bound (with the ports the system chose for port 0), in the order given.
  std::vector<platform::ListenAddress> BoundTcp() const;
  // Stops listening, ends every connection and joins every thread. Safe to call twice.
  void Stop();

  const ServerCounters& Counters() const { return counters_; }

 private:
  struct Session;
  struct Listener;

  void AcceptLoop(Listener* listener);
  void Serve(Session* session);
  void ReapFinished(bool all);
  void Log(const std::u16string& text);

  ServerOptions options_;
  CRequestDispatcher dispatcher_;
  ServerCounters counters_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::mutex sessionsMutex_;
  std::list<std::unique_ptr<Session>> sessions_;
  std::atomic<bool> stopping_{false};
  std::mutex logMutex_;
};

}  // namespace qlx::service
