// A scriptable stand-in for the service: listens on 127.0.0.1 (or ::1) with an ephemeral port, splits what
// it receives into frames, and answers each request with what the test's script says (a reply, a
// reply in pieces, raw bytes, silence, or closing the connection). It serves one connection at a
// time, the next one once the current one has ended.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace qlx::test {

// Little-endian helpers for building messages as byte strings.
std::string U32Bytes(uint32_t value);
// The UTF-16LE units of a text, without adding a NUL (include u'\0' in the text where wanted).
std::string UnitBytes(const std::u16string& text);
uint32_t U32At(const std::string& bytes, size_t offset);
// A reply frame: length, 12 zero bytes, command, 4 zero bytes, result, then the data.
std::string MakeReply(uint32_t command, uint32_t result, const std::string& data = std::string());
// The empty frame 04 00 00 00.
std::string KeepAliveFrame();
// "0a 1b ..." for failure messages.
std::string Hex(const std::string& bytes);

// What the peer does with one request (a frame longer than its length field).
struct PeerAction {
  enum Kind { kSend, kSilence, kClose };
  Kind kind = kSend;
  std::string bytes;     // sent as they stand (kSend; also before closing for kClose)
  size_t pieceSize = 0;  // 0: in one send; otherwise in pieces of this many bytes, a moment apart

  static PeerAction Send(std::string bytes, size_t pieceSize = 0) {
    PeerAction a;
    a.bytes = std::move(bytes);
    a.pieceSize = pieceSize;
    return a;
  }
  static PeerAction Silence() {
    PeerAction a;
    a.kind = kSilence;
    return a;
  }
  static PeerAction Close(std::string bytesFirst = std::string()) {
    PeerAction a;
    a.kind = kClose;
    a.bytes = std::move(bytesFirst);
    return a;
  }
};

// Whether this machine can listen on ::1 (some hosts and containers have no IPv6 loopback).
bool HasIpv6Loopback();

class TestPeer {
 public:
  using Script = std::function<PeerAction(const std::string& request)>;

  // Listens on 127.0.0.1 (::1 with `ipv6`), on `port` or (0) one the system chooses. Valid()
  // tells whether it could.
  explicit TestPeer(uint16_t port = 0, bool ipv6 = false);
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  bool Valid() const { return listener_.Valid(); }
  uint16_t Port() const { return port_; }
  // u"127.0.0.1:<port>", or u"[::1]:<port>"
  std::u16string Target() const;

  // The default script answers every request with result 0, no data, and the request's command.
  void SetScript(Script script);
  // While false the peer reads nothing (the client's sends then fill the socket).
  void SetReading(bool reading);

  // Frames received so far over all connections, keep-alives included, and the requests alone.
  std::vector<std::string> Frames();
  std::vector<std::string> Requests();
  int Connections();
  // Waits until `count` frames have arrived, or the client closed `connections` connections.
  bool WaitForFrames(size_t count, uint32_t timeoutMs);
  bool WaitForClosedConnections(int connections, uint32_t timeoutMs);

  // Sends raw bytes on the current connection; false when there is none.
  bool SendRaw(const std::string& bytes);
  // Closes the current connection from this side.
  void CloseCurrent();

 private:
  void Run();
  void Serve(platform::SocketHandle connection);
  void Act(platform::SocketHandle connection, const PeerAction& action, bool* close);
  static bool SendAll(platform::SocketHandle socket, const std::string& bytes);

  platform::Socket listener_;
  uint16_t port_ = 0;
  bool ipv6_ = false;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool reading_ = true;
  bool closeRequested_ = false;
  Script script_;
  std::vector<std::string> frames_;
  int connections_ = 0;
  int closedByClient_ = 0;
  platform::SocketHandle current_ = platform::kInvalidSocket;
  std::mutex sendMutex_;
};

}  // namespace qlx::test
