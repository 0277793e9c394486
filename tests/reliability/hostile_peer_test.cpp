// Hostile peers, end to end. A service that answers with random bytes, frames cut short, a length
// field of 0xFFFFFFF0, the wrong command or nothing at all: every call ends in a clear code within
// its time-out, leaves the caller's buffers alone, and memory stays bounded. Clients that do the
// same to qlxd: the service keeps serving honest clients over TCP and the pipe, the files hold
// exactly what the honest clients set, and the service's handles come back down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/pipe.h"
#include "platform/service.h"
#include "qlx/qlx.h"
#include "support/qlxd_process.h"
#include "reliability/reliability_util.h"
#include "reliability/resource_meter.h"
#include "reliability/scenario.h"
#include "support/test_peer.h"

namespace qlx::test::reliability {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kEnumPortName = 0x20000004;
constexpr uint32_t kGetCustomValueBinary = 0x2000000F;
constexpr uint32_t kGetPortConfigString = 0x20000008;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One call of each reply form that reads data into a caller's buffer, on `target`. The buffers
// are checked to be untouched whenever the call fails.
struct CallOutcome {
  uint32_t rc;
  bool buffersUntouched;
};

std::vector<CallOutcome> CallEveryReadingForm(const std::u16string& target) {
  std::vector<CallOutcome> outcomes;
  {
    char16_t buffer[64];
    std::fill(std::begin(buffer), std::end(buffer), u'\xA5A5');
    uint32_t count = 64;
    const uint32_t rc = QLX_EnumPortName(Q(target), &count, Q(buffer));
    const bool untouched = std::all_of(std::begin(buffer), std::end(buffer), [](char16_t c) { return c == u'\xA5A5'; });
    outcomes.push_back({rc, rc == QLX_OK || (untouched && (count == 64 || rc == QLX_ERR_BUFFER_TOO_SMALL))});
  }
  {
    uint8_t buffer[64];
    std::memset(buffer, 0xA5, sizeof buffer);
    uint32_t size = sizeof buffer;
    const uint32_t rc = QLX_GetCustomValueBinary(Q(target), Q(u"LMVPRT001"), Q(u"k"), &size, buffer);
    const bool untouched = std::all_of(std::begin(buffer), std::end(buffer), [](uint8_t c) { return c == 0xA5; });
    outcomes.push_back({rc, rc == QLX_OK || untouched});
  }
  {
    uint32_t value = 0xA5A5A5A5u;
    const uint32_t rc = QLX_GetPortConfigNumber(Q(target), Q(u"LMVPRT001"), 5, &value);
    outcomes.push_back({rc, rc == QLX_OK || value == 0xA5A5A5A5u});
  }
  return outcomes;
}

class HostileServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer_.Valid()); }
  TestPeer peer_;
};

TEST_F(HostileServiceTest, EveryBrokenAnswerEndsInAClearCode) {
  struct Case {
    const char* name;
    TestPeer::Script script;
    std::set<uint32_t> codes;
    bool waitsForTheTimeOut;
  };
  const std::string cut = MakeReply(kEnumPortName, 0, UnitBytes(std::u16string(u"LMVPRT001\0\0", 11)));
  // Where the client can only wait for its reply time-out, one call is enough.
  const Case cases[] = {
      {"never answers", [](const std::string&) { return PeerAction::Silence(); }, {QLX_ERR_TIMEOUT}, true},
      {"a frame cut short, then silence",
       [&](const std::string&) { return PeerAction::Send(cut.substr(0, cut.size() / 2)); },
       {QLX_ERR_TIMEOUT},
       true},
      {"a frame cut short, then the connection closed",
       [&](const std::string&) { return PeerAction::Close(cut.substr(0, cut.size() / 2)); },
       {QLX_ERR_TIMEOUT},
       false},
      {"a length field of 0xFFFFFFF0",
       [](const std::string&) { return PeerAction::Send(U32Bytes(0xFFFFFFF0u) + std::string(1024, 'x')); },
       {QLX_ERR_TIMEOUT},
       false},
      {"the answer to another command",
       [](const std::string& request) {
         return PeerAction::Send(MakeReply(U32At(request, 16) ^ 0x3u, 0, U32Bytes(1)));
       },
       {QLX_ERR_TIMEOUT},
       true},
      {"a reply too short for its result",
       [](const std::string& request) {
         return PeerAction::Send(MakeReply(U32At(request, 16), 0).substr(0, 24).replace(0, 4, U32Bytes(24)));
       },
       {QLX_ERR_FAILED},
       false},
      {"a text of an odd number of bytes",
       [](const std::string& request) { return PeerAction::Send(MakeReply(U32At(request, 16), 0, "abc")); },
       {QLX_ERR_FAILED, QLX_OK},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.SetScript(c.script);
    const auto start = Clock::now();
    std::vector<CallOutcome> outcomes;
    if (c.waitsForTheTimeOut) {
      char16_t buffer[64];
      std::fill(std::begin(buffer), std::end(buffer), u'\xA5A5');
      uint32_t count = 64;
      const uint32_t rc = QLX_EnumPortName(Q(peer_.Target()), &count, Q(buffer));
      outcomes.push_back({rc, count == 64 && buffer[0] == u'\xA5A5'});
    } else {
      outcomes = CallEveryReadingForm(peer_.Target());
    }
    for (const CallOutcome& outcome : outcomes) {
      EXPECT_TRUE(c.codes.count(outcome.rc) != 0) << std::hex << outcome.rc;
      EXPECT_TRUE(outcome.buffersUntouched);
    }
    // Only a reply that never comes costs the reply time-out; anything else ends the call at once.
    EXPECT_LT(MsSince(start), c.waitsForTheTimeOut ? 3000 + 2000 : 2000);
  }
}

TEST_F(HostileServiceTest, RandomRepliesNeverCrashAndMemoryStaysBounded) {
  std::mt19937 random(7);
  std::mutex mutex;
  peer_.SetScript([&](const std::string& request) {
    std::lock_guard<std::mutex> guard(mutex);
    const uint32_t command = U32At(request, 16);
    std::string data(std::uniform_int_distribution<size_t>(0, 300)(random), '\0');
    for (char& c : data) c = static_cast<char>(random());
    const uint32_t result = random() % 2 == 0 ? 0 : static_cast<uint32_t>(random());
    std::string reply = MakeReply(command, result, data);
    switch (random() % 4) {
      case 0:  // a length field that lies: longer than what follows would be silence, so shorter
        reply.replace(0, 4, U32Bytes(static_cast<uint32_t>(20 + random() % 8)));
        reply.resize(U32At(reply, 0));
        break;
      case 1:  // the whole frame, in pieces of random size
        return PeerAction::Send(reply, 1 + random() % 7);
      default:
        break;
    }
    return PeerAction::Send(reply);
  });
  const int calls = Scaled(150, 1500);
  // A first round of calls starts what is started once per process (sockets, the log).
  (void)CallEveryReadingForm(peer_.Target());
  const ResourceCounts before = CountResources();
  std::map<uint32_t, int> codes;
  for (int i = 0; i < calls; ++i) {
    for (const CallOutcome& outcome : CallEveryReadingForm(peer_.Target())) {
      ++codes[outcome.rc];
      EXPECT_TRUE(outcome.buffersUntouched);
    }
  }
  const ResourceCounts after = CountResources();
  EXPECT_LE(after.handles, before.handles + 2) << before.Text() << " -> " << after.Text();
  EXPECT_LE(after.threads, before.threads) << before.Text() << " -> " << after.Text();
  if (!UnderAddressSanitizer()) {
    EXPECT_LT(after.residentKb, before.residentKb + 16 * 1024) << before.Text() << " -> " << after.Text();
  }
  std::printf("[ figures  ] %d random replies, %zu distinct codes; %s -> %s\n", 3 * calls, codes.size(),
              before.Text().c_str(), after.Text().c_str());
}

// The pipe: a process that took the service's pipe name answers every request with a length
// field of 0xFFFFFFF0. The client must not reserve memory for such a frame.
TEST(HostilePipeServiceTest, AHugeLengthFieldOnThePipeIsRefused) {
  TempFolder scratch;
#ifdef _WIN32
  const std::u16string name = platform::PipeNameFor(u"qlx-reliability-" + U16(std::to_string(platform::CurrentProcessId())));
#else
  const std::u16string name = PathU16(scratch.Path()) + u"/pipe";
#endif
  platform::SetLocalPipeNameForTesting(name);
  platform::PipeServer server;
  ASSERT_EQ(server.Listen(name), platform::ErrorKind::kNone);
  std::atomic<bool> stop{false};
  std::thread serving([&] {
    while (!stop) {
      std::unique_ptr<platform::ServerConnection> connection;
      if (server.Accept(connection, 50)) continue;
      char buffer[256];
      size_t received = 0;
      if (connection->Read(buffer, sizeof buffer, 3000, &received) != platform::ServerConnection::ReadOutcome::kData) {
        continue;
      }
      const std::string answer = U32Bytes(0xFFFFFFF0u) + std::string(4096, 'x');
      (void)connection->Write(answer.data(), answer.size());
      // Held open until the client gives up, so that only the length field can end the call.
      while (!stop && connection->Read(buffer, sizeof buffer, 100, &received) !=
                          platform::ServerConnection::ReadOutcome::kClosed) {
      }
    }
  });
  (void)QLX_EnumPortName(Q(u":0"), nullptr, nullptr);
  const ResourceCounts before = CountResources();
  const auto start = Clock::now();
  for (int i = 0; i < 3; ++i) {
    uint32_t count = 0;
    EXPECT_EQ(QLX_EnumPortName(Q(u":0"), &count, nullptr), QLX_ERR_TIMEOUT);
  }
  // A frame that cannot be a reply ends the connection at once instead of a wait for 4 GiB.
  EXPECT_LT(MsSince(start), 3000);
  const ResourceCounts after = CountResources();
  if (!UnderAddressSanitizer()) {
    EXPECT_LT(after.residentKb, before.residentKb + 16 * 1024) << before.Text() << " -> " << after.Text();
  }
  stop = true;
  serving.join();
  server.Close();
  platform::SetLocalPipeNameForTesting(std::u16string());
}

// ---- hostile clients of qlxd ----

// A raw TCP client of the service.
class RawTcp {
 public:
  explicit RawTcp(uint16_t port) {
    if (!platform::OpenTcpSocket(&socket_) && platform::ConnectIpv4(socket_.Get(), platform::kLoopback, port)) {
      socket_.Reset();
    }
  }
  bool Valid() const { return socket_.Valid(); }
  bool Send(const std::string& bytes) {
    platform::Error error;
    return platform::SendAll(socket_.Get(), bytes.data(), bytes.size(), &error);
  }
  // true when the service closed the connection within the time-out.
  bool WaitClosed(uint32_t timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    while (Clock::now() < deadline) {
      platform::Error error;
      if (platform::WaitReadable(socket_.Get(), 20, &error) != 1) continue;
      if (platform::ReceiveSome(socket_.Get(), buffer, sizeof buffer, &error) <= 0) return true;
    }
    return false;
  }

 private:
  platform::Socket socket_;
};

std::string RequestBytes(uint32_t command, const std::vector<uint32_t>& numbers, const std::vector<std::u16string>& strings) {
  std::string data;
  for (const std::u16string& s : strings) data += UnitBytes(s) + std::string(2, '\0');
  std::string frame = U32Bytes(static_cast<uint32_t>(32 + 4 * numbers.size() + data.size())) + U32Bytes(20) +
                      std::string(8, '\0') + U32Bytes(command) + U32Bytes(12) +
                      U32Bytes(static_cast<uint32_t>(numbers.size())) + U32Bytes(static_cast<uint32_t>(data.size()));
  for (uint32_t n : numbers) frame += U32Bytes(n);
  return frame + data;
}

// One hostile connection of a kind chosen by `kind`; returns whether it was closed by the
// service (or by us when the kind leaves it open).
void Hostile(uint16_t port, int kind, std::mt19937& random) {
  RawTcp raw(port);
  if (!raw.Valid()) return;
  std::string junk(1 + random() % 2000, '\0');
  for (char& c : junk) c = static_cast<char>(random());
  const std::string request = RequestBytes(kGetPortConfigString, {4}, {u"LMVPRT001"});
  switch (kind % 6) {
    case 0:  // random bytes
      (void)raw.Send(junk);
      break;
    case 1:  // a length field of 0xFFFFFFF0: the service refuses the stream
      (void)raw.Send(U32Bytes(0xFFFFFFF0u) + junk);
      EXPECT_TRUE(raw.WaitClosed(5000)) << "a frame longer than any request was not refused";
      break;
    case 2:  // a request cut short, then gone
      (void)raw.Send(request.substr(0, request.size() / 2));
      break;
    case 3:  // a request whose reply is never read, then gone
      (void)raw.Send(request);
      break;
    case 4:  // a frame that does not split: answered with 0x80000003 and closed
      (void)raw.Send(U32Bytes(40) + U32Bytes(99) + std::string(32, 'z'));
      EXPECT_TRUE(raw.WaitClosed(5000)) << "a frame that does not split was not refused";
      break;
    default:  // keep-alives only
      for (int i = 0; i < 50; ++i) (void)raw.Send(U32Bytes(4));
      break;
  }
}

TEST(HostileClientTest, GarbageFromClientsLeavesHonestClientsAndTheFilesAlone) {
  QlxdProcess service;
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;
  const std::vector<std::u16string> targets = {service.TcpTarget(), QlxdProcess::PipeTarget()};
  for (const std::u16string& target : targets) (void)ListPorts(nullptr, target);
  const ResourceCounts before = CountResources(service.ProcessId());

  // Silent clients hold connections open for the whole test.
  std::vector<std::unique_ptr<RawTcp>> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(std::make_unique<RawTcp>(service.Port()));
  for (const auto& s : silent) ASSERT_TRUE(s->Valid());
  std::atomic<bool> stop{false};
  std::atomic<int> hostileConnections{0};
  std::vector<std::thread> hostile;
  for (int t = 0; t < 4; ++t) {
    hostile.emplace_back([&, t] {
      std::mt19937 random(100 + t);
      for (int kind = t; !stop; ++kind) {
        Hostile(service.Port(), kind, random);
        ++hostileConnections;
      }
    });
  }

  // The honest client, over both transports, while the garbage flows.
  const int rounds = Scaled(40, 400);
  std::vector<std::u16string> ports;
  int honestCalls = 0;
  for (int i = 0; i < rounds && !::testing::Test::HasFatalFailure(); ++i) {
    const std::u16string& target = targets[i % 2];
    char16_t name[16] = {};
    uint32_t count = 16;
    EXPECT_EQ(QLX_AddPort(Q(target), &count, Q(name)), QLX_OK) << "round " << i;
    ports.push_back(name);
    EXPECT_EQ(QLX_SetCustomValueNumber(Q(target), Q(name), Q(u"round"), static_cast<uint32_t>(i)), QLX_OK);
    uint32_t value = 0;
    EXPECT_EQ(QLX_GetCustomValueNumber(Q(targets[(i + 1) % 2]), Q(name), Q(u"round"), &value), QLX_OK);
    EXPECT_EQ(value, static_cast<uint32_t>(i));
    honestCalls += 3;
  }
  const ResourceCounts during = CountResources(service.ProcessId());
  stop = true;
  for (std::thread& t : hostile) t.join();
  silent.clear();

  EXPECT_TRUE(service.Running());
  // Once the hostile connections are gone, so are their handles and threads.
  ResourceCounts after;
  const bool settled = WaitUntil(
      [&] {
        after = CountResources(service.ProcessId());
        return after.handles <= before.handles + 2 && after.threads <= before.threads;
      },
      20000);
  EXPECT_TRUE(settled) << before.Text() << " -> " << after.Text();
  if (!UnderAddressSanitizer() && before.residentKb > 0) {
    EXPECT_LT(after.residentKb, before.residentKb + 32 * 1024) << before.Text() << " -> " << after.Text();
  }

  // The files hold exactly what the honest client did.
  DataFolderUse use(service.Data());
  EXPECT_EQ(ListPorts(), ports);
  for (size_t i = 0; i < ports.size(); ++i) {
    uint32_t value = 0;
    EXPECT_EQ(QLX_GetCustomValueNumber(nullptr, Q(ports[i]), Q(u"round"), &value), QLX_OK);
    EXPECT_EQ(value, static_cast<uint32_t>(i));
    EXPECT_EQ(ListCustomKeys(ports[i]), std::vector<std::u16string>{u"round"});
  }
  std::printf("[ figures  ] %d honest calls beside %d hostile connections and 16 silent ones; qlxd %s, during %s, "
              "after %s\n",
              honestCalls, hostileConnections.load(), before.Text().c_str(), during.Text().c_str(),
              after.Text().c_str());
}

}  // namespace
}  // namespace qlx::test::reliability
