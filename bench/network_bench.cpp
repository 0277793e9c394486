// One whole exported network call (open the call's connection, request, reply, close) against a
// single-threaded reply server on 127.0.0.1, beside a plain blocking client that does the same
// connect, request of the same size, 32-byte reply and close on the same server. The two are
// interleaved in rounds in one run, first on an idle machine, then while as many busy loops as
// the machine has processors run beside them (started and stopped by this program), and the
// ratio of the medians is printed for both. Goals: at most 1.3 idle, at most 2.0 loaded.
//
// A plain program rather than a benchmark-library one, so that the Windows build runs it under
// Wine as well. Arguments: [rounds] [calls per round] (default 15 and 200).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "qlx/qlx.h"

namespace {

using namespace qlx;
using Clock = std::chrono::steady_clock;

uint32_t U32At(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return v;
}

void PutU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

bool SendAll(platform::SocketHandle s, const std::string& bytes) {
  platform::Error error;
  return platform::SendAll(s, bytes.data(), bytes.size(), &error);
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
    platform::Error error;
    const int64_t n = platform::ReceiveSome(s, buffer, sizeof buffer, &error);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
  }
}

// Answers every request with result 0 and the number 42, under the request's command; one
// connection at a time, on one thread.
class Server {
 public:
  Server() {
    platform::InitializeSockets();
    platform::ListenTcp(platform::kLoopback, 0, 64, &listener_);
    port_ = platform::LocalPort(listener_.Get());
    thread_ = std::thread([this] { Run(); });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
  }
  bool Valid() const { return listener_.Valid() && port_ != 0; }
  uint16_t Port() const { return port_; }

 private:
  void Run() {
    while (!stop_) {
      platform::Error error;
      if (platform::WaitReadable(listener_.Get(), 20, &error) != 1) continue;
      platform::Socket s;
      if (platform::AcceptConnection(listener_.Get(), &s)) continue;
      platform::SetNoDelay(s.Get());
      std::string pending, frame;
      while (ReadFrame(s.Get(), pending, frame)) {
        if (frame.size() <= 4) continue;  // keep-alive
        std::string reply;
        PutU32(reply, 32);
        reply.append(12, '\0');
        PutU32(reply, U32At(frame, 16));
        reply.append(4, '\0');
        PutU32(reply, 0);
        PutU32(reply, 42);
        if (!SendAll(s.Get(), reply)) break;
      }
    }
  }

  platform::Socket listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The GetPortConfigNumber request for port "LMVPRT001", setting 4, as the library builds it.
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

bool ExportedCall(const std::u16string& target) {
  uint32_t value = 0;
  return QLX_GetPortConfigNumber(reinterpret_cast<const QLX_CHAR*>(target.c_str()),
                                 reinterpret_cast<const QLX_CHAR*>(u"LMVPRT001"), 4, &value) == 0 &&
         value == 42;
}

bool PlainCall(uint16_t port, const std::string& request) {
  platform::Socket s;
  std::string pending, reply;
  return !platform::OpenTcpSocket(&s) && !platform::ConnectIpv4(s.Get(), platform::kLoopback, port) &&
         !platform::SetNoDelay(s.Get()) && SendAll(s.Get(), request) && ReadFrame(s.Get(), pending, reply) &&
         reply.size() == 32 && U32At(reply, 28) == 42;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Pair {
  double plainUs = 0;
  double callUs = 0;
  bool ok = true;
};

// Rounds of `calls` plain calls and `calls` exported calls, the two in turn first; the median
// time per call of each.
Pair Measure(const Server& server, int rounds, int calls) {
  const std::string port = std::to_string(server.Port());
  const std::u16string target = u"127.0.0.1:" + std::u16string(port.begin(), port.end());
  const std::string request = Request();
  std::vector<double> plain, call;
  Pair result;
  const auto runPlain = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < calls && result.ok; ++i) result.ok = PlainCall(server.Port(), request);
    plain.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls);
  };
  const auto runCall = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < calls && result.ok; ++i) result.ok = ExportedCall(target);
    call.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls);
  };
  for (int r = 0; r < rounds && result.ok; ++r) {
    if (r % 2 == 0) {
      runPlain();
      runCall();
    } else {
      runCall();
      runPlain();
    }
  }
  result.plainUs = Median(plain);
  result.callUs = Median(call);
  return result;
}

// Busy loops on every processor for as long as they live, and never longer than `limit`.
class BusyLoops {
 public:
  explicit BusyLoops(std::chrono::seconds limit) {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    const auto end = Clock::now() + limit;
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this, end] {
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed) && Clock::now() < end) {
          for (int k = 0; k < 10000; ++k) x = x + 1;
        }
      });
    }
  }
  ~BusyLoops() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  size_t Count() const { return threads_.size(); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

bool Report(const char* phase, const Pair& p, double goal) {
  if (!p.ok) {
    std::printf("%s: a call failed\n", phase);
    return false;
  }
  const double ratio = p.plainUs > 0 ? p.callUs / p.plainUs : 0;
  std::printf("%s: network call / plain blocking client: %.0f us / %.0f us = %.2f (goal: at most %.1f)\n", phase,
              p.callUs, p.plainUs, ratio, goal);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  Server server;
  if (!server.Valid()) {
    std::printf("no listening socket on 127.0.0.1\n");
    return 1;
  }
  // One round of each first, so that neither side pays for a cold start.
  Measure(server, 1, calls);
  bool ok = Report("idle", Measure(server, rounds, calls), 1.3);
  {
    BusyLoops loops(std::chrono::seconds(120));
    std::printf("loaded: %zu busy loops beside the calls\n", loops.Count());
    ok = Report("loaded", Measure(server, rounds, calls), 2.0) && ok;
  }
  return ok ? 0 : 1;
}
