// The service's connections over TCP and over the pipe, with well-behaved and hostile clients.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/document.h"
#include "config/reply.h"
#include "config/watch.h"
#include "core/ip_text.h"
#include "diagnosis/failure_reason.h"
#include "platform/file_lock.h"
#include "qlx/qlx.h"
#include "request.h"
#include "server.h"
#include "service_test_util.h"
#include "support/process.h"
#include "support/test_peer.h"
#include "support/test_support.h"
#include "turns.h"

namespace qlx::service {
namespace {

using test::RawClient;
using test::RequestFrame;
using test::U32At;
using test::U32Bytes;

enum class Transport { kTcp, kPipe };

std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::kTcp ? "Tcp" : "Pipe";
}

class ServerTest : public ::testing::TestWithParam<Transport> {
 protected:
  void Start(ServerOptions options = ServerOptions()) {
    options.pipeName = pipeName_;
    options.tcp = {platform::ListenAddress{{127, 0, 0, 1}, 0}};
    options.logSink = [this](const std::u16string& line) {
      std::lock_guard<std::mutex> guard(logMutex_);
      log_.push_back(line);
    };
    std::u16string failure;
    ASSERT_EQ(server_.Start(options, failure), platform::ErrorKind::kNone) << test::U8(failure);
    port_ = server_.BoundTcp().at(0).port;
  }

  // A connection, or nullptr when the server refuses it now.
  std::unique_ptr<RawClient> TryConnect() {
    return GetParam() == Transport::kTcp ? test::ConnectTcp(port_) : test::ConnectPipe(pipeName_);
  }

  std::unique_ptr<RawClient> Connect() {
    std::unique_ptr<RawClient> c = TryConnect();
    EXPECT_NE(c, nullptr);
    return c;
  }

  // Sends a request and returns its reply frame (empty when none came).
  static std::string Call(RawClient& c, const std::string& request) {
    std::string reply = TryCall(c, request);
    if (reply.empty()) {
      ADD_FAILURE() << "no reply";
      return std::string(28, '\xFF');
    }
    return reply;
  }
  // The same, for a connection that may be refused: empty then.
  static std::string TryCall(RawClient& c, const std::string& request) {
    std::string reply;
    if (!c.Send(request) || !c.ReceiveFrame(reply, 5000)) return std::string();
    return reply;
  }

  bool LogHas(const std::u16string& part) {
    std::lock_guard<std::mutex> guard(logMutex_);
    for (const std::u16string& line : log_) {
      if (line.find(part) != std::u16string::npos) return true;
    }
    return false;
  }

  test::DataFolderScope data_;
  test::TempFolder folder_;
  std::mutex logMutex_;
  std::vector<std::u16string> log_;
  std::u16string pipeName_ = test::PrivatePipeName(test::PathU16(folder_.Path()));
  CServiceServer server_;
  uint16_t port_ = 0;
};

TEST_P(ServerTest, AnswersEveryRequestInOrderAndSkipsKeepAlives) {
  Start();
  auto c = Connect();
  ASSERT_NE(c, nullptr);
  // Keep-alives and two requests in one write.
  ASSERT_TRUE(c->Send(test::KeepAliveFrame() + RequestFrame(kCmdAddPort, {}, {}) + test::KeepAliveFrame() +
                      RequestFrame(kCmdEnumPortName, {}, {})));
  std::string first;
  std::string second;
  ASSERT_TRUE(c->ReceiveFrame(first, 5000));
  ASSERT_TRUE(c->ReceiveFrame(second, 5000));
  EXPECT_EQ(U32At(first, 16), kCmdAddPort);
  EXPECT_EQ(U32At(first, 24), QLX_OK);
  EXPECT_EQ(U32At(second, 16), kCmdEnumPortName);
  EXPECT_EQ(second.substr(28), test::UnitBytes(std::u16string(u"LMVPRT001") + u'\0' + u'\0'));
}

// A failed operation is logged with its file and reason and kept as the connection's last
// failure, which FailureReason hands back; on another connection the same question is answered
// by a check of the files as they are now.
TEST_P(ServerTest, TellsWhyTheLastOperationFailedAndLogsIt) {
  Start();
  test::WriteBytes(data_.Properties(), "<xmlroot>\r\n<type value=\"LMVPRT001\">\r\n</xmlroot>\r\n");
  const std::string file = test::U8(test::PathU16(data_.Properties()));
  auto reasonOf = [](const std::string& reply) {
    std::u16string text;
    for (size_t i = 28; i + 1 < reply.size(); i += 2) {
      text.push_back(static_cast<char16_t>(static_cast<uint8_t>(reply[i]) | static_cast<uint8_t>(reply[i + 1]) << 8));
    }
    FailureReason reason;
    EXPECT_FALSE(text.empty());
    if (!text.empty() && text.back() == u'\0') text.pop_back();
    EXPECT_TRUE(DecodeFailureReason(text, &reason)) << test::U8(text);
    return reason;
  };
  auto c = Connect();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(U32At(Call(*c, RequestFrame(kCmdEnumPortName, {}, {})), 24), QLX_ERR_FAILED);
  // Mended meanwhile: the connection still tells what its operation met.
  test::WriteBytes(data_.Properties(), "<xmlroot/>\r\n");
  const std::string asked = RequestFrame(kCmdFailureReason, {kCmdEnumPortName, QLX_ERR_FAILED}, {});
  const std::string reply = Call(*c, asked);
  ASSERT_EQ(U32At(reply, 24), QLX_OK);
  const FailureReason same = reasonOf(reply);
  EXPECT_EQ(same.kind, FailureReason::kDamaged);
  EXPECT_EQ(same.file, file);
  EXPECT_EQ(same.line, 3u);
  EXPECT_EQ(same.words, "end tag </xmlroot> does not close <type> (line 2)");
  EXPECT_TRUE(LogHas(u"EnumPortName from "));
  EXPECT_TRUE(LogHas(u"failed with QLX_ERR_FAILED on " + test::U16(file) + u": damaged at line 3"));

  auto other = Connect();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(reasonOf(Call(*other, asked)).kind, FailureReason::kNone);
  test::WriteBytes(data_.Properties(), "garbage");
  const FailureReason checked = reasonOf(Call(*other, asked));
  EXPECT_EQ(checked.kind, FailureReason::kDamaged);
  EXPECT_EQ(checked.line, 1u);
  EXPECT_EQ(checked.words, "text outside the root element");
}

TEST_P(ServerTest, SendsKeepAlivesToAnIdleClient) {
  ServerOptions options;
  options.keepAliveMs = 50;
  Start(options);
  auto c = Connect();
  ASSERT_NE(c, nullptr);
  std::string bytes;
  ASSERT_TRUE(c->Receive(8, bytes, 5000));
  EXPECT_EQ(bytes, test::KeepAliveFrame() + test::KeepAliveFrame());
  // The connection still serves requests between keep-alives.
  const std::string reply = Call(*c, RequestFrame(kCmdEnumPortName, {}, {}));
  EXPECT_EQ(U32At(reply, 16), kCmdEnumPortName);
}

// A frame that carries a command but does not split gets 0x80000003 and ends its connection;
// a frame without a command, or a length beyond any request, ends it without a reply.
TEST_P(ServerTest, ClosesConnectionsThatSendWhatItCannotSplit) {
  Start();
  auto bystander = Connect();
  ASSERT_NE(bystander, nullptr);
  ASSERT_EQ(U32At(Call(*bystander, RequestFrame(kCmdAddPort, {}, {})), 24), QLX_OK);

  struct Case {
    const char* what;
    std::string bytes;
    bool replies;
    uint32_t command;
  };
  const std::vector<Case> cases = {
      {"unknown command", RequestFrame(0x7777, {}, {}), true, 0x7777},
      {"number missing", RequestFrame(kCmdGetPortConfigNumber, {}, {u"LMVPRT001"}), true, kCmdGetPortConfigNumber},
      {"string without NUL", RequestFrame(kCmdDelPort, {}, {}, "LM"), true, kCmdDelPort},
      {"data size disagreeing", RequestFrame(kCmdDelPort, {}, {u"LMVPRT001"}, "", 4), true, kCmdDelPort},
      {"no command field", U32Bytes(12) + std::string(8, 'x'), false, 0},
      {"length beyond any request", U32Bytes(kMaxRequestSize + 1) + std::string(64, 'x'), false, 0},
      {"length of 4 GiB", U32Bytes(0xFFFFFFFF) + std::string(64, 'x'), false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = Connect();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Send(k.bytes));
    if (k.replies) {
      std::string reply;
      ASSERT_TRUE(c->ReceiveFrame(reply, 5000));
      EXPECT_EQ(reply.size(), 28u);
      EXPECT_EQ(U32At(reply, 16), k.command);
      EXPECT_EQ(U32At(reply, 24), QLX_ERR_INVALID_ARGUMENT);
    }
    EXPECT_TRUE(c->WaitClosed(5000));
  }
  // Nobody else noticed, and the port added before is still there.
  const std::string list = Call(*bystander, RequestFrame(kCmdEnumPortName, {}, {}));
  EXPECT_EQ(list.substr(28), test::UnitBytes(std::u16string(u"LMVPRT001") + u'\0' + u'\0'));
  EXPECT_EQ(server_.Counters().refused.load(), cases.size());
}

TEST_P(ServerTest, ClientsThatVanishOrStallDoNotDisturbTheOthers) {
  ServerOptions options;
  options.idleTimeoutMs = 1000;
  Start(options);
  const std::string request = RequestFrame(kCmdAddPort, {}, {});
  {
    // Half a frame, then gone.
    auto vanishing = Connect();
    ASSERT_NE(vanishing, nullptr);
    ASSERT_TRUE(vanishing->Send(request.substr(0, 10)));
  }
  auto stalling = Connect();
  ASSERT_NE(stalling, nullptr);
  ASSERT_TRUE(stalling->Send(request.substr(0, 6)));
  auto silent = Connect();
  ASSERT_NE(silent, nullptr);

  auto active = Connect();
  ASSERT_NE(active, nullptr);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(U32At(Call(*active, request), 24), QLX_OK);
  // The unfinished frame and the silence both end their connections after the idle time-out.
  EXPECT_TRUE(stalling->WaitClosed(5000));
  EXPECT_TRUE(silent->WaitClosed(5000));
  // The half frame was never taken for a request: exactly the five ports exist.
  auto late = Connect();
  ASSERT_NE(late, nullptr);
  const std::string list = Call(*late, RequestFrame(kCmdEnumPortName, {}, {}));
  EXPECT_EQ(list.size(), 28u + 5u * 20u + 2u);
}

// A newcomer finds a place when all are taken: the connection that has waited longest for a
// request is closed for it (and logged); a connection whose request is being served keeps its
// place, so when every place is busy the newcomer is closed instead.
TEST_P(ServerTest, ANewClientTakesThePlaceOfTheLongestIdleConnection) {
  ServerOptions options;
  options.maxConnections = 2;
  options.maxPipeConnections = 2;
  Start(options);
  auto oldest = Connect();
  ASSERT_NE(oldest, nullptr);
  auto recent = Connect();
  ASSERT_NE(recent, nullptr);
  // The older one asked for something first, so the recent one has waited less since.
  ASSERT_EQ(U32At(Call(*oldest, RequestFrame(kCmdEnumPortName, {}, {})), 24), QLX_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(U32At(Call(*recent, RequestFrame(kCmdEnumPortName, {}, {})), 24), QLX_OK);

  auto newcomer = Connect();
  ASSERT_NE(newcomer, nullptr);
  EXPECT_EQ(U32At(Call(*newcomer, RequestFrame(kCmdEnumPortName, {}, {})), 24), QLX_OK);
  EXPECT_TRUE(oldest->WaitClosed(3000));
  EXPECT_EQ(U32At(Call(*recent, RequestFrame(kCmdEnumPortName, {}, {})), 24), QLX_OK);
  EXPECT_EQ(server_.Counters().evicted.load(), 1u);
  // Logged by the thread that accepts, which may come to it after the newcomer is served.
  EXPECT_TRUE(test::WaitUntil([&] { return LogHas(u"to make room for"); }, 2000));
}

TEST_P(ServerTest, AConnectionBeingServedKeepsItsPlace) {
  ServerOptions options;
  options.maxConnections = 1;
  options.maxPipeConnections = 1;
  Start(options);
  // The request of the one connection waits for the property file's lock, held here.
  platform::FileLock lock;
  ASSERT_EQ(lock.Acquire(test::PathU16(data_.File("qlx.properties")), 1000), platform::FileLock::Outcome::kHeld);
  auto busy = Connect();
  ASSERT_NE(busy, nullptr);
  ASSERT_TRUE(busy->Send(RequestFrame(kCmdEnumPortName, {}, {})));
  ASSERT_TRUE(test::WaitUntil([&] { return server_.Counters().accepted.load() == 1; }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  auto newcomer = Connect();
  ASSERT_NE(newcomer, nullptr);
  EXPECT_TRUE(newcomer->WaitClosed(2000));
  EXPECT_EQ(server_.Counters().turnedAway.load(), 1u);
  EXPECT_TRUE(test::WaitUntil([&] { return LogHas(u"refused a connection"); }, 2000));
  lock.Release();
  std::string reply;
  ASSERT_TRUE(busy->ReceiveFrame(reply, 5000));
  EXPECT_EQ(U32At(reply, 16), kCmdEnumPortName);
  EXPECT_EQ(server_.Counters().evicted.load(), 0u);
}

// Only requests keep a connection open: one that sends nothing or nothing but keep-alives is
// closed at the idle limit, one that asks for something now and then is not.
TEST_P(ServerTest, KeepAlivesDoNotCountAsActivity) {
  ServerOptions options;
  options.idleTimeoutMs = 600;
  options.keepAliveMs = 200;
  Start(options);
  auto silent = Connect();
  auto keepingAlive = Connect();
  auto asking = Connect();
  ASSERT_TRUE(silent && keepingAlive && asking);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    keepingAlive->Send(test::KeepAliveFrame());
    if (i % 2 == 0) {
      ASSERT_EQ(U32At(Call(*asking, RequestFrame(kCmdEnumPortName, {}, {})), 24), QLX_OK);
    }
  }
  // 1500 ms have passed: the two without requests are gone, and were not closed early.
  EXPECT_TRUE(silent->WaitClosed(1000));
  EXPECT_TRUE(keepingAlive->WaitClosed(1000));
  EXPECT_GE(server_.Counters().idleClosed.load(), 2u);
  EXPECT_EQ(U32At(Call(*asking, RequestFrame(kCmdEnumPortName, {}, {})), 24), QLX_OK);
}

TEST_P(ServerTest, ASilentClientIsClosedAtTheIdleLimitAndNotBefore) {
  ServerOptions options;
  options.idleTimeoutMs = 800;
  Start(options);
  auto silent = Connect();
  ASSERT_NE(silent, nullptr);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(silent->WaitClosed(5000));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 700);
  EXPECT_LE(ms, 2500);
}

TEST_P(ServerTest, StopEndsConnectionsThatAreStillOpen) {
  Start();
  auto c = Connect();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(U32At(Call(*c, RequestFrame(kCmdEnumPortName, {}, {})), 24), QLX_OK);
  server_.Stop();
  EXPECT_TRUE(c->WaitClosed(5000));
  EXPECT_EQ(GetParam() == Transport::kTcp ? test::ConnectTcp(port_) : test::ConnectPipe(pipeName_), nullptr);
}

const QLX_CHAR* Q(const std::u16string& s) { return reinterpret_cast<const QLX_CHAR*>(s.c_str()); }

// The configuration a watch notice carries (its export document), or "" for a frame that is not
// one.
std::string NoticeDocument(const std::string& frame) {
  if (frame.size() < 28 || U32At(frame, 16) != kCmdWatchConfiguration || U32At(frame, 24) != QLX_OK) return "";
  config::ExportResult state;
  uint32_t renewMs = 0;
  if (!config::ReadWatchNotice(frame.substr(28), state, renewMs)) return "";
  return config::WriteDocument(state.configuration);
}

std::string FileDocument() {
  return config::WriteDocument(config::Exported(config::ReadLocalConfiguration().configuration));
}

TEST_P(ServerTest, AWatcherIsSentEveryChangeAndThoseThatDoNotReadAreDropped) {
  ServerOptions options;
  options.idleTimeoutMs = 60000;
  Start(options);
  auto watcher = Connect();
  // Small receive buffers: a few states fill them (the pipe's buffers are small already).
  const auto connectDeaf = [&] { return GetParam() == Transport::kTcp ? test::ConnectTcp(port_, 4096) : Connect(); };
  auto deaf = connectDeaf();
  auto lateDeaf = connectDeaf();
  ASSERT_NE(watcher, nullptr);
  ASSERT_NE(deaf, nullptr);
  ASSERT_NE(lateDeaf, nullptr);
  const std::string watch = RequestFrame(kCmdWatchConfiguration, {}, {});
  std::string first = Call(*watcher, watch);
  EXPECT_EQ(NoticeDocument(first), FileDocument());
  // The deaf one takes its first (small) state, so it is a watcher before the large states come,
  // and then never reads again.
  EXPECT_EQ(NoticeDocument(Call(*deaf, watch)), FileDocument());

  // The watcher reads on a thread of its own (and reads only: the states are read at the end).
  std::mutex mutex;
  std::string last = first;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::string frame;
    while (!done.load()) {
      if (!watcher->ReceiveFrame(frame, 500)) continue;
      std::lock_guard<std::mutex> guard(mutex);
      last = std::move(frame);
    }
  });
  // Large states (some 2 MB each, made in one transaction) fill the deaf client's buffers within
  // a few changes.
  config::Configuration large;
  for (int p = 1; p <= 8; ++p) {
    config::PortConfiguration port;
    port.name = "LMVPRT00" + std::to_string(p);
    for (int k = 0; k < 32; ++k) {
      config::PortConfiguration::Custom custom;
      custom.data.kind = config::ValueKind::kBinary;
      custom.data.text = std::string(4000, static_cast<char>(k));
      port.customs[u"Blob" + std::u16string(1, static_cast<char16_t>(u'A' + k))] = custom;
    }
    large.ports.push_back(std::move(port));
  }
  // Waits until the reading watcher has the file's state.
  const auto readerHasFile = [&] {
    const std::string file = FileDocument();
    const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(mutex);
        if (NoticeDocument(last) == file) return true;
      }
      if (std::chrono::steady_clock::now() >= settled) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  ASSERT_TRUE(config::RunLocalTransaction(large, config::PlanOptions{false, true}, true).applied);
  // Another asks once the large state has gone out, and never reads: the answer to its request,
  // that state, is what it does not take (or, through TCP, one of the states after it).
  ASSERT_TRUE(readerHasFile());
  ASSERT_TRUE(lateDeaf->Send(watch));
  if (GetParam() == Transport::kPipe) {
    // The pipe's buffers hold neither the large state nor the answer: both are dropped before
    // any further change comes.
    EXPECT_TRUE(test::WaitUntil([&] { return server_.Counters().watchersDropped.load() == 2; }, 30000));
  }
  // Every write changes a value (its number is in the bytes), so states keep coming however many
  // of them a slow machine merges; the time limit only bounds a failure.
  std::vector<uint8_t> bytes(4000, 0x5A);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (uint32_t i = 0; server_.Counters().watchersDropped.load() < 2 && std::chrono::steady_clock::now() < deadline; ++i) {
    const std::u16string port = u"LMVPRT00" + std::u16string(1, static_cast<char16_t>(u'1' + i % 8));
    const std::u16string key = u"Blob" + std::u16string(1, static_cast<char16_t>(u'A' + i % 20));
    std::memcpy(bytes.data(), &i, sizeof i);
    ASSERT_EQ(QLX_SetCustomValueBinary(nullptr, Q(port), Q(key), static_cast<uint32_t>(bytes.size()), bytes.data()), QLX_OK);
    // A writer that never pauses would keep the file's lock from the service's reads (the lock
    // is taken by polling), and then few states would come.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(server_.Counters().watchersDropped.load(), 2u) << server_.Counters().notices.load() << " notices";
  // Their ends come after what the service had queued for them (megabytes through TCP, which a
  // small receive buffer takes slowly under Wine).
  EXPECT_TRUE(deaf->WaitClosed(60000));
  EXPECT_TRUE(lateDeaf->WaitClosed(60000));
  EXPECT_TRUE(LogHas(u"does not take the changes sent to it"));
  // The reading watcher was not held up, nor dropped, and ends on the file's state.
  EXPECT_TRUE(readerHasFile()) << server_.Counters().watchersDropped.load() << " dropped, "
                               << server_.Counters().notices.load() << " notices";
  done.store(true);
  reader.join();
  EXPECT_EQ(server_.Counters().watchersDropped.load(), 2u);
}

// Reads states until one equals the file, for at most `timeoutMs`.
bool SeesFile(RawClient& watcher, uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string frame;
  while (std::chrono::steady_clock::now() < deadline) {
    if (watcher.ReceiveFrame(frame, 500) && NoticeDocument(frame) == FileDocument()) return true;
  }
  return false;
}

void AddPort() {
  QLX_CHAR name[16];
  uint32_t count = 16;
  ASSERT_EQ(QLX_AddPort(nullptr, &count, name), QLX_OK);
}

// The thread that watches the files runs only while someone watches: it ends when the last
// watcher leaves and starts again for the next one, which then misses no change, also when it
// comes at once (while the service may still be closing the old connection or ending the watch).
TEST_P(ServerTest, TheWatchOfTheFilesRunsOnlyWhileSomeoneWatches) {
  Start();
  const std::string watch = RequestFrame(kCmdWatchConfiguration, {}, {});
  EXPECT_EQ(server_.Counters().watchRunning.load(), 0u);
  for (const bool meanwhile : {false, true}) {
    SCOPED_TRACE(meanwhile ? "the next watcher comes at once" : "after the watch has ended");
    AddPort();  // a change while nobody watches
    auto watcher = Connect();
    ASSERT_NE(watcher, nullptr);
    EXPECT_EQ(NoticeDocument(Call(*watcher, watch)), FileDocument());
    EXPECT_EQ(server_.Counters().watchRunning.load(), 1u);
    AddPort();
    EXPECT_TRUE(SeesFile(*watcher, 30000));
    watcher.reset();
    if (meanwhile) {
      auto next = Connect();
      ASSERT_NE(next, nullptr);
      EXPECT_EQ(NoticeDocument(Call(*next, watch)), FileDocument());
      AddPort();
      EXPECT_TRUE(SeesFile(*next, 30000));
    }
    // The last watcher has left (the service sees the connection end within a moment).
    EXPECT_TRUE(test::WaitUntil([&] { return server_.Counters().watchRunning.load() == 0; }, 30000));
  }
}

TEST_P(ServerTest, AWatcherThatDoesNotRepeatItsRequestIsClosedAtTheIdleLimit) {
  ServerOptions options;
  options.idleTimeoutMs = 600;
  Start(options);
  auto watcher = Connect();
  ASSERT_NE(watcher, nullptr);
  const std::string frame = Call(*watcher, RequestFrame(kCmdWatchConfiguration, {}, {}));
  config::ExportResult state;
  uint32_t renewMs = 0;
  ASSERT_TRUE(config::ReadWatchNotice(frame.substr(28), state, renewMs));
  // The interval the service names keeps a watcher within its idle limit.
  EXPECT_EQ(renewMs, 200u);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(watcher->WaitClosed(5000));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 400);
  EXPECT_GE(server_.Counters().idleClosed.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerTest, ::testing::Values(Transport::kTcp, Transport::kPipe), TransportName);

// A service with its own data folder, pipe and TCP port, and the lines it logs.
class ServiceScope {
 public:
  explicit ServiceScope(ServerOptions options) {
    options.pipeName = pipeName;
    if (options.tcp.empty()) options.tcp = {platform::ListenAddress{{127, 0, 0, 1}, 0}};
    options.logSink = [this](const std::u16string& line) {
      std::lock_guard<std::mutex> guard(mutex_);
      log_.push_back(line);
    };
    std::u16string failure;
    started = server.Start(options, failure).ok();
    EXPECT_TRUE(started) << test::U8(failure);
    if (started) port = server.BoundTcp().at(0).port;
  }
  bool LogHas(const std::u16string& part) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const std::u16string& line : log_) {
      if (line.find(part) != std::u16string::npos) return true;
    }
    return false;
  }

  test::DataFolderScope data;
  test::TempFolder folder;
  std::u16string pipeName = test::PrivatePipeName(test::PathU16(folder.Path()));
  CServiceServer server;
  bool started = false;
  uint16_t port = 0;

 private:
  std::mutex mutex_;
  std::vector<std::u16string> log_;
};

// An honest call on a fresh connection: its reply's result, or ~0 when none came; the time
// from the connect to the reply in *elapsedMs.
uint32_t HonestCall(std::unique_ptr<RawClient> c, int64_t* elapsedMs, std::chrono::steady_clock::time_point start) {
  std::string reply;
  const bool answered = c != nullptr && c->Send(RequestFrame(kCmdEnumPortName, {}, {})) && c->ReceiveFrame(reply, 5000);
  *elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return answered && reply.size() >= 28 ? U32At(reply, 24) : ~0u;
}

// Every place of TCP and of the pipe is held by a client that sends a keep-alive every second
// and never asks for anything; an honest client through either is still answered within the
// reply bound, every time.
TEST(ServerHostileClients, AKeepAliveFloodLeavesHonestCallsAnswered) {
  ServiceScope service{ServerOptions()};
  ASSERT_TRUE(service.started);
  const ServerOptions defaults;
  std::vector<std::unique_ptr<RawClient>> hostile;
  for (uint32_t i = 0; i < defaults.maxConnections; ++i) {
    hostile.push_back(test::ConnectTcp(service.port));
    ASSERT_NE(hostile.back(), nullptr);
  }
  for (uint32_t i = 0; i < defaults.maxPipeConnections; ++i) {
    hostile.push_back(test::ConnectPipe(service.pipeName));
    ASSERT_NE(hostile.back(), nullptr);
  }
  const uint64_t holders = hostile.size();
  ASSERT_TRUE(test::WaitUntil([&] { return service.server.Counters().accepted.load() == holders; }, 10000));
  std::atomic<bool> stop{false};
  std::thread keepingAlive([&] {
    while (!stop.load()) {
      for (auto& c : hostile) c->Send(test::KeepAliveFrame());
      for (int i = 0; i < 10 && !stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (int round = 0; round < 3; ++round) {
    for (bool pipe : {false, true}) {
      SCOPED_TRACE(pipe ? "pipe" : "tcp");
      const auto start = std::chrono::steady_clock::now();
      int64_t ms = 0;
      const uint32_t rc = HonestCall(pipe ? test::ConnectPipe(service.pipeName) : test::ConnectTcp(service.port), &ms,
                                     start);
      EXPECT_EQ(rc, QLX_OK);
      EXPECT_LT(ms, 3000);
    }
  }
  stop.store(true);
  keepingAlive.join();
  EXPECT_GE(service.server.Counters().evicted.load(), 2u);
  EXPECT_EQ(service.server.Counters().turnedAway.load(), 0u);
  EXPECT_TRUE(test::WaitUntil([&] { return service.LogHas(u"to make room for"); }, 2000));
}

// Clients that send request after request and read none of the replies keep no worker for long:
// once the buffers between them and the service are full their connections are closed, and an
// honest client is answered meanwhile. Two workers, so that such clients could hold them all.
TEST(ServerHostileClients, ClientsThatReadNoReplyKeepNoWorker) {
  ServerOptions options;
  options.workers = 2;
  ServiceScope service{options};
  ASSERT_TRUE(service.started);
  int64_t ms = 0;
  {
    auto setup = test::ConnectTcp(service.port);
    ASSERT_NE(setup, nullptr);
    std::string reply;
    ASSERT_TRUE(setup->Send(RequestFrame(kCmdAddPort, {}, {})) && setup->ReceiveFrame(reply, 5000));
    ASSERT_TRUE(setup->Send(RequestFrame(kCmdSetCustomValueString, {}, {u"LMVPRT001", u"Note", std::u16string(30000, u'n')})));
    ASSERT_TRUE(setup->ReceiveFrame(reply, 5000));
    ASSERT_EQ(U32At(reply, 24), QLX_OK);
  }
  // Every request is answered with about 60 KB; 400 of them fill any loopback buffers.
  const std::string one = RequestFrame(kCmdGetCustomValueString, {}, {u"LMVPRT001", u"Note"});
  std::string flood;
  for (int i = 0; i < 400; ++i) flood += one;
  std::vector<std::unique_ptr<RawClient>> hostile;
  std::vector<std::thread> senders;
  // Pipes fill after a few replies, TCP after megabytes: only one of the workers can be held for
  // longer than the write bound, however slowly the operations run (sanitizers, Wine).
  for (bool pipe : {true, true, false}) {
    hostile.push_back(pipe ? test::ConnectPipe(service.pipeName) : test::ConnectTcp(service.port));
    ASSERT_NE(hostile.back(), nullptr);
  }
  // (A send may block once the service stops reading; the connection's end releases it.)
  for (auto& c : hostile) senders.emplace_back([&c, &flood] { c->Send(flood); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "tcp");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HonestCall(pipe ? test::ConnectPipe(service.pipeName) : test::ConnectTcp(service.port), &ms, start),
              QLX_OK);
    EXPECT_LT(ms, 3000);
  }
  // By now the service has given every one of them up; reading what it had sent ends in the close
  // (a connection still served would go on answering for a long time).
  std::this_thread::sleep_for(std::chrono::milliseconds(5000));
  for (auto& c : hostile) EXPECT_TRUE(c->WaitClosed(5000));
  for (std::thread& t : senders) t.join();
}

TEST(ServerAllow, TcpClientsFromOtherNetworksAreClosedAtOnce) {
  struct Case {
    std::vector<std::u16string> allow;
    bool served;
  };
  const std::vector<Case> cases = {
      {{u"127.0.0.2/32"}, false},
      {{u"127.0.0.2/31"}, false},
      {{u"10.0.0.0/8", u"127.0.0.0/8"}, true},
      {{u"127.0.0.1"}, true},
      {{u"0.0.0.0/0"}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(test::U8(k.allow.front()));
    ServerOptions options;
    for (const std::u16string& text : k.allow) {
      platform::AllowedNetwork network;
      std::u16string error;
      ASSERT_TRUE(platform::ParseAllowedNetwork(text, network, error)) << test::U8(error);
      options.allow.push_back(network);
    }
    ServiceScope service{options};
    ASSERT_TRUE(service.started);
    int64_t ms = 0;
    if (k.served) {
      EXPECT_EQ(HonestCall(test::ConnectTcp(service.port), &ms, std::chrono::steady_clock::now()), QLX_OK);
      EXPECT_EQ(service.server.Counters().turnedAway.load(), 0u);
    } else {
      auto c = test::ConnectTcp(service.port);
      ASSERT_NE(c, nullptr);
      EXPECT_TRUE(c->WaitClosed(2000));
      EXPECT_EQ(service.server.Counters().turnedAway.load(), 1u);
      EXPECT_TRUE(test::WaitUntil([&] { return service.LogHas(u"not an allowed address"); }, 2000));
    }
    // The local pipe is never limited by the list.
    EXPECT_EQ(HonestCall(test::ConnectPipe(service.pipeName), &ms, std::chrono::steady_clock::now()), QLX_OK);
  }
}

TEST(ServerAllow, ParsesNetworksAndRefusesWhatIsNotOne) {
  struct Case {
    const char16_t* text;
    bool ok;
    platform::AllowedNetwork network;
  };
  const std::vector<Case> cases = {
      {u"192.0.2.77/24", true, {{192, 0, 2, 0}, 24}},
      {u"198.51.100.9", true, {{198, 51, 100, 9}, 32}},
      {u"203.0.113.255/0", true, {{0, 0, 0, 0}, 0}},
      {u"10.255.255.255/9", true, {{10, 128, 0, 0}, 9}},
      {u"10.0.0.0/33", false, {}},
      {u"10.0.0.0/", false, {}},
      {u"10.0.0.0/-1", false, {}},
      {u"10.0.0/8", false, {}},
      {u"/8", false, {}},
      {u"localhost/8", false, {}},
      {u"", false, {}},
      {u"2001:db8::/129", false, {}},
      {u"2001:db8::/", false, {}},
      {u"2001:db8:::/32", false, {}},
      {u"[::1]", false, {}},
      {u"fe80::1%lo/64", false, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(test::U8(k.text));
    platform::AllowedNetwork network{{1, 1, 1, 1}, 7};
    std::u16string error;
    ASSERT_EQ(platform::ParseAllowedNetwork(k.text, network, error), k.ok);
    if (!k.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(network.prefix, k.network.prefix);
    EXPECT_EQ(std::vector<uint8_t>(network.bytes, network.bytes + 4), std::vector<uint8_t>(k.network.bytes, k.network.bytes + 4));
  }
  const platform::AllowedNetwork net{{10, 128, 0, 0}, 9};
  const uint8_t inside[4] = {10, 200, 1, 2};
  const uint8_t outside[4] = {10, 127, 255, 255};
  EXPECT_TRUE(platform::NetworkContains(net, inside));
  EXPECT_FALSE(platform::NetworkContains(net, outside));
}

std::vector<uint8_t> ReplyOf(uint32_t value) {
  const std::string bytes = U32Bytes(value);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Operations come from many workers at once; whichever worker runs one, it runs exactly once, never
// beside another, and its reply reaches the worker that asked for it, also when the running passes
// from worker to worker after every operation and when an operation throws.
TEST(ServerTurns, RunsEachOperationOnceAloneAndAnswersTheWorkerThatAsked) {
  for (const int othersPerLead : {1, 3, CTurns::kOthersPerLead}) {
    SCOPED_TRACE(othersPerLead);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> runs{0};
    CTurns turns(othersPerLead);
    // The operation of one request: its reply, or none when it throws.
    const auto operation = [&](const ServiceRequest& request, std::vector<uint8_t>& reply) {
      if (inside.fetch_add(1) != 0) overlapped = true;
      runs.fetch_add(1);
      std::this_thread::yield();
      inside.fetch_sub(1);
      if (request.numbers[1] == 1) throw std::runtime_error("no reply");
      reply = ReplyOf(request.command * 1000 + request.numbers[0]);
    };
    constexpr uint32_t kWorkers = 12;
    constexpr uint32_t kCalls = 300;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (uint32_t w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        for (uint32_t i = 0; i < kCalls; ++i) {
          ServiceRequest request;
          request.command = w + 1;
          request.numbers[0] = i;
          request.numbers[1] = i % 50 == 7 ? 1 : 0;
          std::vector<uint8_t> reply;
          turns.Run([&] { operation(request, reply); });
          const std::vector<uint8_t> expected =
              request.numbers[1] == 1 ? std::vector<uint8_t>() : ReplyOf(request.command * 1000 + i);
          if (reply != expected) wrong.fetch_add(1);
        }
      });
    }
    for (std::thread& t : workers) t.join();
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(runs.load(), static_cast<int>(kWorkers * kCalls));
    EXPECT_EQ(wrong.load(), 0);
  }
}

// IPv6 networks, and an IPv6 client only in one of them.
TEST(ServerAllow, Ipv6NetworksTakeIpv6ClientsAndIpv4NetworksDoNot) {
  struct Parsed {
    const char16_t* text;
    uint8_t prefix;
    std::u16string bytes;  // the network, formatted
  };
  for (const Parsed& p : {Parsed{u"2001:db8:ffff::1/32", 32, u"2001:db8::"}, Parsed{u"::1", 128, u"::1"},
                          Parsed{u"fe80::1234/10", 10, u"fe80::"}, Parsed{u"::/0", 0, u"::"}}) {
    platform::AllowedNetwork network;
    std::u16string error;
    ASSERT_TRUE(platform::ParseAllowedNetwork(p.text, network, error)) << test::U8(p.text);
    EXPECT_TRUE(network.ipv6);
    EXPECT_EQ(network.prefix, p.prefix);
    EXPECT_EQ(FormatIpv6Text(network.bytes6), p.bytes);
  }
  platform::AllowedNetwork everyIpv4;
  platform::AllowedNetwork everyIpv6;
  std::u16string error;
  ASSERT_TRUE(platform::ParseAllowedNetwork(u"0.0.0.0/0", everyIpv4, error));
  ASSERT_TRUE(platform::ParseAllowedNetwork(u"::/0", everyIpv6, error));
  const uint8_t ipv4[4] = {127, 0, 0, 1};
  EXPECT_FALSE(platform::NetworkContains6(everyIpv4, platform::kLoopback6.bytes));
  EXPECT_FALSE(platform::NetworkContains(everyIpv6, ipv4));

  if (!test::HasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  struct Case {
    std::vector<std::u16string> allow;
    bool served;
  };
  const std::vector<Case> cases = {
      {{u"::1"}, true},
      {{u"10.0.0.0/8", u"::/0"}, true},
      {{u"::2"}, false},
      {{u"fe80::/10"}, false},
      {{u"0.0.0.0/0"}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(test::U8(k.allow.back()));
    ServerOptions options;
    options.tcp = {platform::ListenAddress{{0, 0, 0, 0}, 0, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
    for (const std::u16string& text : k.allow) {
      platform::AllowedNetwork network;
      ASSERT_TRUE(platform::ParseAllowedNetwork(text, network, error)) << test::U8(error);
      options.allow.push_back(network);
    }
    ServiceScope service{options};
    ASSERT_TRUE(service.started);
    ASSERT_TRUE(service.server.BoundTcp().at(0).ipv6);
    int64_t ms = 0;
    if (k.served) {
      EXPECT_EQ(HonestCall(test::ConnectTcp6(service.port), &ms, std::chrono::steady_clock::now()), QLX_OK);
      EXPECT_EQ(service.server.Counters().turnedAway.load(), 0u);
    } else {
      auto c = test::ConnectTcp6(service.port);
      ASSERT_NE(c, nullptr);
      EXPECT_TRUE(c->WaitClosed(2000));
      EXPECT_EQ(service.server.Counters().turnedAway.load(), 1u);
      EXPECT_TRUE(test::WaitUntil([&] { return service.LogHas(u"[::1]:"); }, 2000));
    }
  }
}

TEST(ServerStart, ReportsAListenerThatCannotBeOpenedAndLeavesNothingOpen) {
  // The request at the end is answered from a data folder: the test's own.
  test::DataFolderScope data;
  test::TempFolder folder;
  const std::u16string pipe = test::PrivatePipeName(test::PathU16(folder.Path()));
  CServiceServer first;
  ServerOptions options;
  options.pipeName = pipe;
  options.tcp = {platform::ListenAddress{{127, 0, 0, 1}, 0}};
  std::u16string failure;
  ASSERT_EQ(first.Start(options, failure), platform::ErrorKind::kNone);

  // The same pipe a second time: another server owns it.
  CServiceServer second;
  ServerOptions samePipe;
  samePipe.pipeName = pipe;
  EXPECT_NE(second.Start(samePipe, failure), platform::ErrorKind::kNone);
  EXPECT_NE(failure.find(u"pipe"), std::u16string::npos);

  // The same TCP port with a fresh pipe: the pipe opened first is closed again.
  ServerOptions samePort;
  samePort.pipeName = test::PrivatePipeName(test::PathU16(folder.Path()));
  samePort.tcp = first.BoundTcp();
  EXPECT_NE(second.Start(samePort, failure), platform::ErrorKind::kNone);
  EXPECT_EQ(test::ConnectPipe(samePort.pipeName), nullptr);
  // The first server still serves its pipe.
  auto c = test::ConnectPipe(pipe);
  ASSERT_NE(c, nullptr);
  std::string reply;
  ASSERT_TRUE(c->Send(RequestFrame(kCmdEnumPortName, {}, {})));
  EXPECT_TRUE(c->ReceiveFrame(reply, 5000));
}

}  // namespace
}  // namespace qlx::service
