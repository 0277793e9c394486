#include "support/test_peer.h"

#include <chrono>
#include <cstdio>

namespace qlx::test {

namespace {

// Bounds each wait for a socket, and with it how long an idle loop takes to notice stop_ or
// closeRequested_.
constexpr uint32_t kPollMs = 5;

}  // namespace

std::string U32Bytes(uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

std::string UnitBytes(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>((c >> 8) & 0xFF));
  }
  return out;
}

// Reads from the highest byte down. A field that would run past the end yields 0, so a request too
// short to hold a command is seen as command 0.
uint32_t U32At(const std::string& bytes, size_t offset) {
  if (offset + 4 > bytes.size()) return 0;
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return v;
}

// The length counts the whole frame, itself included: 4 + 12 + 4 + 4 + 4 = 28 bytes before the
// data, so 3 bytes of data give 31. The command lands at offset 16, where Serve also reads it in a
// request.
std::string MakeReply(uint32_t command, uint32_t result, const std::string& data) {
  std::string out = U32Bytes(static_cast<uint32_t>(28 + data.size()));
  out += std::string(12, '\0');
  out += U32Bytes(command);
  out += std::string(4, '\0');
  out += U32Bytes(result);
  out += data;
  return out;
}

std::string KeepAliveFrame() { return U32Bytes(4); }

std::string Hex(const std::string& bytes) {
  std::string out;
  char piece[4];
  for (unsigned char c : bytes) {
    std::snprintf(piece, sizeof piece, "%02x ", c);
    out += piece;
  }
  return out;
}

bool HasIpv6Loopback() {
  platform::InitializeSockets();
  platform::Socket probe;
  return !platform::ListenTcp6(platform::kLoopback6, 0, 1, &probe);
}

TestPeer::TestPeer(uint16_t port, bool ipv6) : ipv6_(ipv6) {
  platform::InitializeSockets();
  if (ipv6 ? platform::ListenTcp6(platform::kLoopback6, port, 8, &listener_)
           : platform::ListenTcp(platform::kLoopback, port, 8, &listener_)) {
    return;
  }
  port_ = platform::LocalPort(listener_.Get());
  thread_ = std::thread([this] { Run(); });
}

TestPeer::~TestPeer() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

std::u16string TestPeer::Target() const {
  std::string port = std::to_string(port_);
  return (ipv6_ ? u"[::1]:" : u"127.0.0.1:") + std::u16string(port.begin(), port.end());
}

void TestPeer::SetScript(Script script) {
  std::lock_guard<std::mutex> guard(mutex_);
  script_ = std::move(script);
}

void TestPeer::SetReading(bool reading) {
  std::lock_guard<std::mutex> guard(mutex_);
  reading_ = reading;
}

std::vector<std::string> TestPeer::Frames() {
  std::lock_guard<std::mutex> guard(mutex_);
  return frames_;
}

std::vector<std::string> TestPeer::Requests() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::string> out;
  for (const std::string& f : frames_) {
    if (f.size() > 4) out.push_back(f);
  }
  return out;
}

int TestPeer::Connections() {
  std::lock_guard<std::mutex> guard(mutex_);
  return connections_;
}

// Frames are never removed, so `count` is the total since construction, not the number that arrive
// during this call.
bool TestPeer::WaitForFrames(size_t count, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return frames_.size() >= count; });
}

// Counts only connections whose receive reported an end or an error; those ended by the script or
// by CloseCurrent are not included.
bool TestPeer::WaitForClosedConnections(int connections, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return closedByClient_ >= connections; });
}

bool TestPeer::SendRaw(const std::string& bytes) {
  platform::SocketHandle s;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    s = current_;
  }
  if (s == platform::kInvalidSocket) return false;
  // Keeps these bytes from landing between the pieces of a scripted reply. mutex_ is not held
  // here, so a send that blocks does not hold up Frames or the waiting methods.
  std::lock_guard<std::mutex> guard(sendMutex_);
  return SendAll(s, bytes);
}

// Only leaves a request: Serve returns when it next checks the flag, and Run then closes the
// socket.
void TestPeer::CloseCurrent() {
  std::lock_guard<std::mutex> guard(mutex_);
  closeRequested_ = true;
}

bool TestPeer::SendAll(platform::SocketHandle socket, const std::string& bytes) {
  platform::Error error;
  return platform::SendAll(socket, bytes.data(), bytes.size(), &error);
}

void TestPeer::Run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stop_) return;
    }
    platform::Error error;
    if (platform::WaitReadable(listener_.Get(), kPollMs, &error) != 1) continue;
    platform::Socket owner;
    if (platform::AcceptConnection(listener_.Get(), &owner)) continue;
    const platform::SocketHandle connection = owner.Get();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++connections_;
      current_ = connection;
      closeRequested_ = false;
    }
    changed_.notify_all();
    Serve(connection);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      current_ = platform::kInvalidSocket;
    }
    {
      std::lock_guard<std::mutex> guard(sendMutex_);
      owner.Reset();
    }
    changed_.notify_all();
  }
}

void TestPeer::Serve(platform::SocketHandle connection) {
  std::string pending;
  for (;;) {
    bool reading;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stop_ || closeRequested_) return;
      reading = reading_;
    }
    platform::Error error;
    if (!reading || platform::WaitReadable(connection, kPollMs, &error) != 1) {
      if (!reading) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      continue;
    }
    char buffer[4096];
    const int64_t n = platform::ReceiveSome(connection, buffer, sizeof buffer, &error);
    if (n <= 0) {
      std::lock_guard<std::mutex> guard(mutex_);
      ++closedByClient_;
      return;
    }
    pending.append(buffer, static_cast<size_t>(n));
    // Whole frames; a length of 4 or less is only its length field, as on the client side.
    while (pending.size() >= 4) {
      const uint32_t length = U32At(pending, 0);
      const size_t frameSize = length <= 4 ? 4 : length;
      if (pending.size() < frameSize) break;
      const std::string frame = pending.substr(0, frameSize);
      pending.erase(0, frameSize);
      Script script;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        frames_.push_back(frame);
        script = script_;
      }
      changed_.notify_all();
      if (frame.size() <= 4) continue;
      PeerAction action = script ? script(frame) : PeerAction::Send(MakeReply(U32At(frame, 16), 0));
      bool close = false;
      Act(connection, action, &close);
      if (close) return;
    }
  }
}

// Holds sendMutex_ across all pieces: 28 bytes with a pieceSize of 10 go out as 10, 10 and 8.
// Silence returns early and leaves `close` as the caller set it.
void TestPeer::Act(platform::SocketHandle connection, const PeerAction& action, bool* close) {
  if (action.kind == PeerAction::kSilence) return;
  std::lock_guard<std::mutex> guard(sendMutex_);
  if (action.pieceSize == 0) {
    SendAll(connection, action.bytes);
  } else {
    for (size_t at = 0; at < action.bytes.size(); at += action.pieceSize) {
      SendAll(connection, action.bytes.substr(at, action.pieceSize));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  *close = action.kind == PeerAction::kClose;
}

}  // namespace qlx::test
