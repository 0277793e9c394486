// Many clients at once through one qlxd, and clients that misbehave beside them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "platform/net.h"
#include "platform/pipe.h"
#include "qlx/qlx.h"
#include "support/process.h"
#include "support/qlxd_process.h"
#include "support/test_peer.h"

namespace qlx::test {
namespace {

const QLX_CHAR* Q(const std::u16string& s) { return reinterpret_cast<const QLX_CHAR*>(s.c_str()); }

constexpr int kThreads = 32;
#ifdef _WIN32
// Under Wine every call costs several times what it costs natively; half the calls keep the suite
// within a CI run and still let every thread change and read its values a hundred times.
constexpr int kCallsPerThread = 100;
#else
constexpr int kCallsPerThread = 200;
#endif

// Each thread works on custom values of its own on the one shared port, so it knows what every
// read must return; the shared settings are read by everybody and written by nobody.
TEST(Concurrency, ManyClientsLoseNoChangeAndGetNoWrongReply) {
  QlxdProcess service(QlxdProcess::SharedDataFolder());
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;
  QLX_CHAR name[16];
  uint32_t count = 16;
  ASSERT_EQ(QLX_AddPort(nullptr, &count, name), QLX_OK);
  const std::u16string port(reinterpret_cast<const char16_t*>(name));
  ASSERT_EQ(QLX_SetPortConfigNumber(nullptr, Q(port), 5, 57600), QLX_OK);
  // Both ways answer before the clients start: what is checked is many calls at once, not how
  // soon a loaded machine (Wine, beside the other suites) gives a newly started qlxd its first
  // answers.
  for (const std::u16string& target : {service.TcpTarget(), QlxdProcess::PipeTarget()}) {
    uint32_t value = 0;
    ASSERT_TRUE(WaitUntil([&] { return QLX_GetPortConfigNumber(Q(target), Q(port), 5, &value) == QLX_OK; }, 30000))
        << "no answer through " << Utf16ToUtf8(target);
  }

  std::atomic<int> failures{0};
  std::vector<std::string> firstFailure(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Half the clients over TCP, half over the pipe.
      const std::u16string target = t % 2 == 0 ? service.TcpTarget() : QlxdProcess::PipeTarget();
      const std::u16string counter = u"counter-" + FormatUnsigned(static_cast<uint32_t>(t));
      const std::u16string text = u"text-" + FormatUnsigned(static_cast<uint32_t>(t));
      auto fail = [&](const std::string& what, uint32_t rc) {
        if (failures.fetch_add(1) < kThreads && firstFailure[t].empty()) {
          firstFailure[t] = what + " rc=" + std::to_string(rc);
        }
      };
      uint32_t expected = 0;
      for (int i = 0; i < kCallsPerThread; ++i) {
        uint32_t rc = 0;
        uint32_t value = 0;
        switch (i % 4) {
          case 0:  // a change: the counter goes up by one
            rc = QLX_SetCustomValueNumber(Q(target), Q(port), Q(counter), expected + 1);
            if (rc == QLX_OK) ++expected;
            if (rc != QLX_OK) fail("set counter", rc);
            break;
          case 1:
            rc = QLX_GetCustomValueNumber(Q(target), Q(port), Q(counter), &value);
            if (rc != QLX_OK || value != expected) fail("get counter " + std::to_string(value), rc);
            break;
          case 2: {
            const std::u16string v = text + u"-" + FormatUnsigned(static_cast<uint32_t>(i));
            rc = QLX_SetCustomValueString(Q(target), Q(port), Q(text), Q(v));
            QLX_CHAR back[64];
            uint32_t units = 64;
            const uint32_t rc2 = QLX_GetCustomValueString(Q(target), Q(port), Q(text), &units, back);
            if (rc != QLX_OK || rc2 != QLX_OK || std::u16string(reinterpret_cast<const char16_t*>(back)) != v) {
              fail("string", rc != QLX_OK ? rc : rc2);
            }
            break;
          }
          default:
            rc = QLX_GetPortConfigNumber(Q(target), Q(port), 5, &value);
            if (rc != QLX_OK || value != 57600) fail("shared setting " + std::to_string(value), rc);
            break;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(firstFailure[t], "") << "thread " << t;
  EXPECT_EQ(failures.load(), 0);

  // Every change is in the file: each thread's counter holds its number of increments.
  for (int t = 0; t < kThreads; ++t) {
    uint32_t value = 0;
    const std::u16string counter = u"counter-" + FormatUnsigned(static_cast<uint32_t>(t));
    ASSERT_EQ(QLX_GetCustomValueNumber(nullptr, Q(port), Q(counter), &value), QLX_OK);
    EXPECT_EQ(value, static_cast<uint32_t>(kCallsPerThread / 4)) << "thread " << t;
  }
  EXPECT_TRUE(service.Running());
}

// A client that vanishes in the middle of a frame, one that sends garbage and one that announces
// a huge frame do not disturb a well-behaved client, and qlxd keeps running.
TEST(Concurrency, MisbehavingClientsDoNotDisturbTheOthers) {
  QlxdProcess service(QlxdProcess::SharedDataFolder());
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;
  std::atomic<bool> stop{false};
  std::thread hostile([&] {
    uint32_t round = 0;
    while (!stop.load() && round < 300) {
      platform::Socket s;
      if (platform::OpenTcpSocket(&s)) break;
      if (!platform::ConnectIpv4(s.Get(), platform::kLoopback, service.Port())) {
        std::string bytes;
        switch (round % 3) {
          case 0:  // half a request
            bytes = U32Bytes(52) + U32Bytes(20) + std::string(10, '\0');
            break;
          case 1:  // garbage with a plausible length
            bytes = U32Bytes(40) + std::string(36, static_cast<char>(0x20 + round % 90));
            break;
          default:  // a length no request can have
            bytes = U32Bytes(0x7FFFFFF0) + std::string(100, 'x');
            break;
        }
        platform::Error e;
        platform::SendSome(s.Get(), bytes.data(), bytes.size(), &e);
      }
      s.Reset();
      // The pipe sees the same.
      platform::PipeClient pipe;
      if (pipe.Open(service.PipeName()).ok()) {
        const std::string bytes = U32Bytes(30) + std::string(7, '\x01');
        pipe.Write(bytes.data(), bytes.size());
      }
      ++round;
      // A pace that leaves the machine to the others: the point is the service, not a flood.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  int added = 0;
  for (int i = 0; i < 40; ++i) {
    QLX_CHAR name[16];
    uint32_t count = 16;
    const std::u16string target = i % 2 == 0 ? service.TcpTarget() : QlxdProcess::PipeTarget();
    const uint32_t rc = QLX_AddPort(Q(target), &count, name);
    EXPECT_EQ(rc, QLX_OK) << "call " << i << " to " << U8(target);
    if (rc == QLX_OK) ++added;
  }
  stop.store(true);
  hostile.join();
  uint32_t count = 0;
  EXPECT_EQ(QLX_EnumPortName(Q(service.TcpTarget()), &count, nullptr), QLX_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, static_cast<uint32_t>(added) * 10u + 1u);
  EXPECT_TRUE(service.Running());
}

}  // namespace
}  // namespace qlx::test
