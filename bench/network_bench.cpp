// One whole exported network call (connect, the manager's three threads, request, reply,
// disconnect) against a minimal in-process peer on 127.0.0.1, beside a plain blocking client
// that does the same connect, request, reply and close on the same peer. The ratio of the two is
// printed at the end; the goal is at most 2.0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "qlx/qlx.h"

namespace {

using namespace qlx;

uint32_t U32At(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return v;
}

void PutU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

bool SendAll(platform::SocketHandle s, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    int error = 0;
    const int64_t n = platform::SendSome(s, bytes.data() + sent, bytes.size() - sent, &error);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads one frame (by its length field); false when the peer closed first.
bool ReadFrame(platform::SocketHandle s, std::string& pending, std::string& frame) {
  for (;;) {
    if (pending.size() >= 4) {
      const uint32_t length = U32At(pending, 0);
      const size_t size = length <= 4 ? 4 : length;
      if (pending.size() >= size) {
        frame = pending.substr(0, size);
        pending.erase(0, size);
        return true;
      }
    }
    char buffer[4096];
    int error = 0;
    const int64_t n = platform::ReceiveSome(s, buffer, sizeof buffer, &error);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
  }
}

// Answers every request with result 0 and the number 42, under the request's command.
class Peer {
 public:
  Peer() {
    int error = 0;
    platform::InitializeSockets(&error);
    listener_ = platform::ListenTcp(platform::kLoopback, 0, 64, &error);
    port_ = platform::LocalPort(listener_);
    thread_ = std::thread([this] { Run(); });
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
    platform::CloseSocket(listener_);
  }
  uint16_t Port() const { return port_; }

 private:
  void Run() {
    while (!stop_) {
      int error = 0;
      if (platform::WaitReadable(listener_, 20, &error) != 1) continue;
      const platform::SocketHandle s = platform::AcceptConnection(listener_, &error);
      if (s == platform::kInvalidSocket) continue;
      std::string pending, frame;
      while (ReadFrame(s, pending, frame)) {
        if (frame.size() <= 4) continue;  // keep-alive
        std::string reply;
        PutU32(reply, 32);
        reply.append(12, '\0');
        PutU32(reply, U32At(frame, 16));
        reply.append(4, '\0');
        PutU32(reply, 0);
        PutU32(reply, 42);
        if (!SendAll(s, reply)) break;
      }
      platform::CloseSocket(s);
    }
  }

  platform::SocketHandle listener_ = platform::kInvalidSocket;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Peer& ThePeer() {
  static Peer peer;
  return peer;
}

// The GetPortConfigNumber request for port "LMVPRT001", setting 4.
std::string Request() {
  const std::u16string port = u"LMVPRT001";
  std::string data;
  for (char16_t c : port) {
    data.push_back(static_cast<char>(c & 0xFF));
    data.push_back(static_cast<char>(c >> 8));
  }
  data.append(2, '\0');
  std::string out;
  PutU32(out, static_cast<uint32_t>(36 + data.size()));
  PutU32(out, 20);
  PutU32(out, 0);
  PutU32(out, 0);
  PutU32(out, 0x20000007);
  PutU32(out, 12);
  PutU32(out, 1);
  PutU32(out, static_cast<uint32_t>(data.size()));
  PutU32(out, 4);
  return out + data;
}

void BM_ExportedNetworkCall(benchmark::State& state) {
  const std::string port = std::to_string(ThePeer().Port());
  const std::u16string target = u"127.0.0.1:" + std::u16string(port.begin(), port.end());
  const QLX_CHAR* t = reinterpret_cast<const QLX_CHAR*>(target.c_str());
  const QLX_CHAR* name = reinterpret_cast<const QLX_CHAR*>(u"LMVPRT001");
  for (auto _ : state) {
    uint32_t value = 0;
    if (QLX_GetPortConfigNumber(t, name, 4, &value) != 0 || value != 42) {
      state.SkipWithError("the network call failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
}

void BM_PlainBlockingClient(benchmark::State& state) {
  const uint16_t port = ThePeer().Port();
  const std::string request = Request();
  for (auto _ : state) {
    int error = 0;
    const platform::SocketHandle s = platform::OpenTcpSocket(&error);
    std::string pending, reply;
    const bool ok = s != platform::kInvalidSocket && platform::ConnectIpv4(s, platform::kLoopback, port, &error) &&
                    platform::SetNoDelay(s, &error) && SendAll(s, request) && ReadFrame(s, pending, reply) &&
                    reply.size() == 32 && U32At(reply, 28) == 42;
    platform::CloseSocket(s);
    if (!ok) {
      state.SkipWithError("the plain client failed");
      break;
    }
  }
}

BENCHMARK(BM_PlainBlockingClient)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExportedNetworkCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Console output as usual, plus the real time per iteration of each benchmark (the median when
// the run is repeated).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[name] = run.GetAdjustedRealTime();
        medians_[name] = true;
      } else if (run.run_type == Run::RT_Iteration && !medians_[name]) {
        times_[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times_;
  std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto call = reporter.times_.find("BM_ExportedNetworkCall");
  const auto plain = reporter.times_.find("BM_PlainBlockingClient");
  if (call != reporter.times_.end() && plain != reporter.times_.end() && plain->second > 0) {
    std::printf("network call / plain blocking client: %.0f us / %.0f us = %.2f (goal: at most 2.0)\n", call->second,
                plain->second, call->second / plain->second);
  }
  return 0;
}
