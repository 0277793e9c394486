// Watching the configuration: this machine's files, and qlxd over TCP and over the pipe, while a
// writer changes the files as fast as it can; and a service that does not know the request.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/document.h"
#include "config/watch.h"
#include "core/text.h"
#include "network/protocol.h"
#include "qlx/qlx.h"
#include "support/process.h"
#include "support/qlxd_process.h"
#include "support/test_peer.h"
#include "support/test_support.h"

namespace qlx::test {
namespace {

// The cast shares the string's own buffer, so the pointer holds only while `s` lives. A temporary
// built inside a call, such as u"Model " plus a number, lasts until that whole statement has
// ended.
const QLX_CHAR* Q(const std::u16string& s) { return reinterpret_cast<const QLX_CHAR*>(s.c_str()); }

// Gives the files' state in the same text form that Watcher keeps in last_, so that the two can be
// compared as plain strings.
std::string FileDocument() {
  const config::ExportResult read = config::ReadLocalConfiguration();
  EXPECT_EQ(read.failure.code, QLX_OK);
  return config::WriteDocument(config::Exported(read.configuration));
}

// One watcher on a thread of its own: what it reported last, and every port a change named.
class Watcher {
 public:
  explicit Watcher(std::u16string target, config::CWatch::PollRead pollRead = nullptr)
      : watch_(std::move(target), std::move(pollRead)) {
    // Started in the body, once every member is built, because the callback uses mutex_, reported_
    // and the rest from the new thread.
    thread_ = std::thread([this] {
      result_ = watch_.Run([this](const config::WatchEvent& event) {
        std::lock_guard<std::mutex> guard(mutex_);
        // A failed event leaves the last good state in place and wakes nobody, so a waiter sees
        // successful reports alone.
        if (event.failure.code != QLX_OK) return;
        path_ = event.path;
        last_ = config::WriteDocument(event.state);
        // Ports add up over all events while last_ is overwritten. When several changes arrive as
        // one event, the states between them are lost but the port names are not.
        for (const config::Step& step : event.changes.steps) changed_.insert(step.port);
        ++events_;
        reported_.notify_all();
      });
      // Set after Run has returned, so false means that the watch is still going.
      ended_.store(true);
    });
  }
  // The thread must be joined before the members it uses are destroyed; a std::thread destroyed
  // while joinable would also end the process.
  ~Watcher() { Stop(); }

  bool WaitFirst(uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count is tested before sleeping, so an event that came before this call is not missed.
    // Gives false when the time runs out.
    return reported_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return events_ > 0; });
  }
  // Waits until the last state reported is `document`.
  bool WaitFor(const std::string& document, uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return reported_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return last_ == document; });
  }
  std::string Last() {
    std::lock_guard<std::mutex> guard(mutex_);
    return last_;
  }
  std::set<std::string> Changed() {
    std::lock_guard<std::mutex> guard(mutex_);
    return changed_;
  }
  config::WatchPath Path() {
    std::lock_guard<std::mutex> guard(mutex_);
    return path_;
  }
  // The watch is told to end before the join, which would otherwise wait for Run without end.
  // After an explicit Stop, the destructor's call finds nothing left to join.
  void Stop() {
    watch_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  bool Ended() const { return ended_.load(); }
  uint32_t Result() const { return result_; }

 private:
  config::CWatch watch_;
  std::mutex mutex_;
  std::condition_variable reported_;
  std::string last_;
  std::set<std::string> changed_;
  // A starting value alone: Path() tells something only after the first successful event.
  config::WatchPath path_ = config::WatchPath::kLocal;
  int events_ = 0;
  std::atomic<bool> ended_{false};
  uint32_t result_ = 0;
  std::thread thread_;
};

TEST(Watch, EveryWatcherEndsOnTheFileAfterAThousandChangesAndNamesEveryPortThatChanged) {
  QlxdProcess service(QlxdProcess::SharedDataFolder());
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;
  constexpr int kPorts = 12;
  std::vector<QLX_CHAR> name(16);
  // The names built further down expect these ports to be LMVPRT001 to LMVPRT012. `count` goes in
  // as the room in `name`, so it is set afresh for each call.
  for (int i = 0; i < kPorts; ++i) {
    uint32_t count = static_cast<uint32_t>(name.size());
    ASSERT_EQ(QLX_AddPort(nullptr, &count, name.data()), QLX_OK);
  }
  struct Way {
    const char* name;
    std::u16string target;
    // Held by pointer because a Watcher can be neither copied nor moved: it owns a mutex, and its
    // thread keeps `this`.
    std::unique_ptr<Watcher> watcher;
  };
  std::vector<Way> ways;
  ways.push_back({"local", u"", nullptr});
  ways.push_back({"tcp", service.TcpTarget(), nullptr});
  ways.push_back({"pipe", QlxdProcess::PipeTarget(), nullptr});
  for (Way& way : ways) {
    way.watcher = std::make_unique<Watcher>(way.target);
    // Every watcher has its starting state before the first write, so each of the thousand changes
    // happens under watch.
    ASSERT_TRUE(way.watcher->WaitFirst(20000)) << way.name;
  }

  // A thousand changes in a row: settings, custom values of each type, and every 100th change a
  // port deleted (and added again 50 changes later).
  std::set<std::string> touched;
  bool threeGone = false;
  for (int i = 0; i < 1000; ++i) {
    int n = 1 + i % kPorts;
    // While port 3 is deleted its turns go to port 4, as it cannot take a write.
    if (n == 3 && threeGone) n = 4;
    // Pads the number to two digits: 7 gives LMVPRT007 and 12 gives LMVPRT012.
    const std::u16string port = std::u16string(u"LMVPRT0") + (n < 10 ? u"0" : u"") + Utf8ToUtf16(std::to_string(n));
    touched.insert(Utf16ToUtf8(port));
    uint32_t rc;
    switch (i % 4) {
      case 0:
        rc = QLX_SetPortConfigString(nullptr, Q(port), 4, Q(u"Model " + Utf8ToUtf16(std::to_string(i))));
        break;
      case 1:
        rc = QLX_SetCustomValueNumber(nullptr, Q(port), Q(u"Count"), static_cast<uint32_t>(i));
        break;
      case 2:
        rc = QLX_SetCustomValueString(nullptr, Q(port), Q(u"Place"), Q(u"shelf " + Utf8ToUtf16(std::to_string(i))));
        break;
      default: {
        // Two bytes, because the low one alone would repeat every 256 changes; 999 is stored as E7
        // 03.
        const uint8_t bytes[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
        rc = QLX_SetCustomValueBinary(nullptr, Q(port), Q(u"Mark"), 2, bytes);
        break;
      }
    }
    ASSERT_EQ(rc, QLX_OK) << i;
    // Deletes at 99, 199 and so on up to 999, and adds again at 149 up to 949. The last deletion
    // is not undone, so the final file has no port 3.
    if (i % 100 == 99) {
      ASSERT_EQ(QLX_DelPort(nullptr, Q(u"LMVPRT003")), QLX_OK);
      threeGone = true;
    }
    if (i % 100 == 49 && threeGone) {
      uint32_t count = static_cast<uint32_t>(name.size());
      // Must hand out the freed name LMVPRT003 again, since later writes go to it.
      ASSERT_EQ(QLX_AddPort(nullptr, &count, name.data()), QLX_OK);
      threeGone = false;
    }
  }
  const std::string final = FileDocument();
  for (Way& way : ways) {
    SCOPED_TRACE(way.name);
    // The states in between may be skipped, but the last one reported must be the file as the
    // final write left it.
    EXPECT_TRUE(way.watcher->WaitFor(final, 20000)) << way.watcher->Last() << "\n--- file:\n" << final;
    const std::set<std::string> changed = way.watcher->Changed();
    for (const std::string& port : touched) EXPECT_EQ(changed.count(port), 1u) << port;
    EXPECT_FALSE(way.watcher->Ended());
  }
  EXPECT_EQ(ways[1].watcher->Path(), config::WatchPath::kService);
  for (Way& way : ways) way.watcher->Stop();
  // The service must outlive the watchers that have left it.
  EXPECT_TRUE(service.Running());
}

// Waits until the file holds at least `lines` lines; its text (line ends as LF alone).
std::string WaitForLines(const std::filesystem::path& file, size_t lines) {
  std::string text;
  // Tries for about 20 seconds. When time runs out the text so far is returned, so the caller's
  // comparison shows what is lacking.
  for (int i = 0; i < 400; ++i) {
    text = ReadBytes(file);
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

TEST(Watch, TheToolPrintsOneLineAChangeOfThePortsAskedFor) {
  QlxdProcess service(QlxdProcess::SharedDataFolder());
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;
  std::vector<QLX_CHAR> name(16);
  for (int i = 0; i < 2; ++i) {
    uint32_t count = static_cast<uint32_t>(name.size());
    ASSERT_EQ(QLX_AddPort(nullptr, &count, name.data()), QLX_OK);
  }
  TempFolder folder;
  const auto out = folder.Path() / "out.txt";
  const auto err = folder.Path() / "err.txt";
  ChildProcess tool;
  tool.Redirect({true, PathU16(out), PathU16(err)});
  ASSERT_TRUE(tool.Start(Utf8ToUtf16(QLX_TOOL_PATH), {u"--target", service.TcpTarget(), u"watch", u"LMVPRT002"}, {}, &error))
      << error;
  // Both ports are counted although one was asked for. Waiting for this line puts the first change
  // after the start of the watch.
  EXPECT_EQ(WaitForLines(err, 1), "qlx: watching 2 port(s); Ctrl-C ends it\n");
  // One change at a time, each seen before the next: two in a quick row may come as one.
  ASSERT_EQ(QLX_SetPortConfigString(nullptr, Q(u"LMVPRT001"), 4, Q(u"Other")), QLX_OK);
  // LMVPRT001 was not asked for, so the change above prints nothing and has no wait of its own.
  // This one gives the first line, with its quotes escaped.
  ASSERT_EQ(QLX_SetPortConfigString(nullptr, Q(u"LMVPRT002"), 4, Q(u"Gate \"7\"")), QLX_OK);
  WaitForLines(out, 1);
  ASSERT_EQ(QLX_SetCustomValueNumber(nullptr, Q(u"LMVPRT002"), Q(u"Count"), 12), QLX_OK);
  WaitForLines(out, 2);
  ASSERT_EQ(QLX_DelPortConfig(nullptr, Q(u"LMVPRT002"), 4), QLX_OK);
  WaitForLines(out, 3);
  // A number that is not stored reads as its default: it is shown, and marked.
  ASSERT_EQ(QLX_SetPortConfigNumber(nullptr, Q(u"LMVPRT002"), 5, 19200), QLX_OK);
  WaitForLines(out, 4);
  ASSERT_EQ(QLX_DelPortConfig(nullptr, Q(u"LMVPRT002"), 5), QLX_OK);
  WaitForLines(out, 5);
  ASSERT_EQ(QLX_DelPort(nullptr, Q(u"LMVPRT002")), QLX_OK);
  // Deleting the port gives a single line, although its custom value Count is still stored at that
  // moment.
  EXPECT_EQ(WaitForLines(out, 6),
            "+ LMVPRT002 ModelName: (unset) -> \"Gate \\\"7\\\"\"\n"
            "+ LMVPRT002 custom Count: (none) -> number 12\n"
            "- LMVPRT002 ModelName: \"Gate \\\"7\\\"\" -> (unset)\n"
            "~ LMVPRT002 BaudRate: (default 9600) -> 19200\n"
            "~ LMVPRT002 BaudRate: 19200 -> (default 9600)\n"
            "- port LMVPRT002\n");
  EXPECT_TRUE(tool.Kill());
}

// A service that answers the watch request as unknown (one built before it) is read at the
// polling interval instead.
TEST(Watch, AServiceThatDoesNotKnowTheRequestIsReadAtAnInterval) {
  TestPeer peer;
  ASSERT_TRUE(peer.Valid());
  // Every request gets the same refusal, which the watch must take as a reason to poll rather than
  // to end.
  peer.SetScript([](const std::string& request) {
    return PeerAction::Send(MakeReply(U32At(request, 16), QLX_ERR_INVALID_ARGUMENT));
  });
  std::atomic<int> reads{0};
  Watcher watcher(peer.Target(), [&](config::ExportResult& state, uint32_t&) {
    const int n = ++reads;
    config::PortConfiguration port;
    // Reads one and two are alike and the third swaps the port, so the change names both: one port
    // gone, one new.
    port.name = n < 3 ? "LMVPRT001" : "LMVPRT002";
    state.configuration.ports.push_back(port);
    return true;
  });
  config::Configuration later;
  later.ports.push_back(config::PortConfiguration{});
  later.ports[0].name = "LMVPRT002";
  // Leaves room for three whole intervals, one for each read needed, and five seconds more.
  EXPECT_TRUE(watcher.WaitFor(config::WriteDocument(later), 3 * config::kPollIntervalMs + 5000));
  EXPECT_EQ(watcher.Path(), config::WatchPath::kPolling);
  EXPECT_EQ(watcher.Changed(), (std::set<std::string>{"LMVPRT001", "LMVPRT002"}));
  watcher.Stop();
  EXPECT_GE(reads.load(), 3);
}

}  // namespace
}  // namespace qlx::test
