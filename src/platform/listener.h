// The service's side of its connections: a TCP listener, the connections that it and the pipe
// server (pipe.h) hand out, and the listening sockets that a service manager passes to a
// socket-activated process.
//
// Errors are platform::Error values (error.h) as in fs.h and pipe.h: kTimedOut for a wait that
// ran out, kAborted after Interrupt, otherwise the system's own error (Winsock codes on Windows,
// errno on POSIX).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace qlx::platform {

// One accepted connection, TCP or pipe. One thread reads and writes; Interrupt may be called
// from any thread while the connection exists.
class ServerConnection {
 public:
  virtual ~ServerConnection() = default;

  enum class ReadOutcome {
    kData,     // *received > 0 bytes were placed in the buffer
    kTimeout,  // nothing arrived within the time-out
    kClosed,   // the peer closed the connection, it failed, or Interrupt was called
  };
  // Waits at most `timeoutMs` for bytes and reads at most `size` of them.
  virtual ReadOutcome Read(void* buffer, size_t size, uint32_t timeoutMs, size_t* received) = 0;
  // Writes all bytes; false when the connection failed (or was interrupted).
  virtual bool Write(const void* data, size_t size) = 0;
  // The same, giving up when the peer takes no byte for `stallMs`, or has not taken them all
  // after `totalMs` (the connection is then unusable: part of the data may have gone). Write is
  // WriteWithin with one second for both.
  virtual bool WriteWithin(const void* data, size_t size, uint32_t stallMs, uint32_t totalMs) = 0;
  // Sends what was written, tells the peer that nothing more follows, and waits at most
  // `timeoutMs` for the peer to close its end (bytes it still sends are discarded), so that the
  // last reply is not lost to a reset.
  virtual void Finish(uint32_t timeoutMs) = 0;
  // Ends a waiting Read (and every later one) with kClosed. Thread-safe.
  virtual void Interrupt() = 0;
  // The peer, for diagnostics: "address:port" for TCP, "pipe" for the local pipe.
  virtual std::u16string PeerName() const = 0;
  // The peer's IPv4 address (four bytes in network order): true for a TCP peer on IPv4, false
  // for one on IPv6 and for the pipe.
  virtual bool PeerAddress(uint8_t bytes[4]) const = 0;
  // The same for a TCP peer on IPv6 (sixteen bytes in network order).
  virtual bool PeerAddress6(uint8_t /*bytes*/[16]) const { return false; }
};

// Tells when connections have something to read, so that a few threads can serve many
// connections, and hands each ready connection straight to one of the threads that wait in Next.
// Each Watch arms one notice: the connection's token comes out of one Next once bytes, the peer's
// end or an error are there to be read (at once when they already are); afterwards the
// connection is not watched until the next Watch. POSIX: one epoll(7) set that every waiting
// thread waits on itself, one-shot, so that no hand-off lies between a ready connection and the
// thread that serves it. Windows: a registered wait of the system's thread pool per watched
// connection, whose notice goes to a queue that Next takes from.
class TcpListener;

class ReadinessWatcher {
 public:
  ReadinessWatcher();
  ~ReadinessWatcher();  // stops
  ReadinessWatcher(const ReadinessWatcher&) = delete;
  ReadinessWatcher& operator=(const ReadinessWatcher&) = delete;

  // Starts watching. No error, or the system's.
  Error Start();

  enum class WatchOutcome {
    kWatched,  // the token comes out of Next once the connection is readable
    kReady,    // readable already: nothing was armed, the caller serves it again
    kFailed,   // the system refused: the connection is unusable
  };
  // Arms the notice for a connection handed out by TcpListener or PipeServer, replacing an earlier
  // one for it. Its token may come out of Next before Watch returns. A connection is watched by
  // one thread at a time.
  WatchOutcome Watch(ServerConnection& connection, uint64_t token);
  // Arms the notice for a TCP listener: its token comes out of Next once a client waits to be
  // accepted, so that the threads in Next accept as well. POSIX only; on Windows kFailed, and the
  // caller accepts on a thread of its own.
  WatchOutcome WatchListener(TcpListener& listener, uint64_t token);
  // Ends the watch of a connection before it is destroyed. A notice already on its way may still
  // come out of Next with the connection's token, so tokens must not be reused.
  void Forget(ServerConnection& connection);
  // Sends `token` to one Next, as if its connection had become readable. Thread-safe.
  void Post(uint64_t token);
  // Waits for the next ready (or posted) token. false once Interrupt was called: the caller stops.
  bool Next(uint64_t& token);
  // Ends every waiting Next and every later one with false. Thread-safe.
  void Interrupt();
  // Forgets every connection and frees the watch; no thread may be in Next any more.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An address for a listener: IPv4 (the four bytes in network order) unless `ipv6` is set, then
// the sixteen bytes of `bytes6`.
struct ListenAddress {
  uint8_t bytes[4];
  uint16_t port;  // host byte order; 0 lets the system choose
  bool ipv6 = false;
  uint8_t bytes6[16] = {};
};

// Parses "PORT" (then the address is 127.0.0.1), "ADDRESS:PORT", where ADDRESS is a dotted IPv4
// address, "*" for every interface, or a host name resolved to its first IPv4 address, or
// "[IPV6]:PORT" with a numeric IPv6 address ("[::1]", "[::]" for every interface).
// false with a reason in `error` when the text is not of that form.
bool ParseListenAddress(const std::u16string& text, ListenAddress& address, std::u16string& error);
// "a.b.c.d:port", or "[ipv6]:port".
std::u16string FormatListenAddress(const ListenAddress& address);

// An IPv4 network, as in "192.0.2.0/24": the addresses whose first `prefix` bits are those of
// `bytes`; with `ipv6`, an IPv6 network ("2001:db8::/32") of `bytes6`.
struct AllowedNetwork {
  uint8_t bytes[4];
  uint8_t prefix;  // 0 to 32 (IPv6: 0 to 128)
  bool ipv6 = false;
  uint8_t bytes6[16] = {};
};
// Parses "ADDRESS/PREFIX" or a lone "ADDRESS" (prefix 32), ADDRESS a dotted IPv4 address and
// PREFIX 0 to 32, or the same with a numeric IPv6 address (prefix 0 to 128, alone 128). Bits
// beyond the prefix are cleared. false with a reason in `error` otherwise.
bool ParseAllowedNetwork(const std::u16string& text, AllowedNetwork& network, std::u16string& error);
// Whether an IPv4 address lies in the network (never in an IPv6 one).
bool NetworkContains(const AllowedNetwork& network, const uint8_t address[4]);
// Whether an IPv6 address lies in the network (never in an IPv4 one).
bool NetworkContains6(const AllowedNetwork& network, const uint8_t address[16]);

class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Binds and listens (SO_REUSEADDR on POSIX, SO_EXCLUSIVEADDRUSE on Windows). No error, or the
  // system's.
  Error Listen(const ListenAddress& address);
  // POSIX: serves a listening TCP socket handed over by the service manager. Windows: refused
  // (kNotSupported).
  Error Adopt(intptr_t listeningDescriptor);
  // The address actually bound (the chosen port when 0 was asked for).
  ListenAddress BoundAddress() const;

  // Waits at most `timeoutMs` for the next client: no error with the connection (TCP_NODELAY
  // set), kTimedOut, kAborted after Interrupt, or the system's error.
  Error Accept(std::unique_ptr<ServerConnection>& connection, uint32_t timeoutMs);
  // Wakes a waiting Accept; this and every later Accept return kAborted. Thread-safe.
  void Interrupt();
  // Stops listening. Not while another thread is in Accept.
  void Close();

 private:
  friend class ReadinessWatcher;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listening sockets handed over by a service manager (systemd's LISTEN_PID and LISTEN_FDS: the
// descriptors from 3 on, when LISTEN_PID names this process). Each is classified as a Unix-domain
// or a TCP listener. The variables are removed from the environment so that children do not
// inherit them. Always empty on Windows.
struct InheritedListener {
  intptr_t descriptor;
  bool unixDomain;
};
std::vector<InheritedListener> TakeInheritedListeners();

namespace detail {
// The first IPv4 address of a host name (per system; used by ParseListenAddress).
bool ResolveHostIpv4(const std::u16string& host, uint8_t bytes[4]);
}  // namespace detail

}  // namespace qlx::platform
