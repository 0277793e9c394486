// qlx/watch.hpp: each change through qlxd as next() returns it, a callback on its own thread with
// a port filter, stop() from another thread, and the tool's failure as watch_error.
#include "qlx/watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qlx/qlx.hpp"
#include "support/qlxd_process.h"
#include "support/test_peer.h"

namespace {

using qlx::test::QlxdProcess;

// Stops the watch when the test has not ended it by then: a missing change fails, not hangs.
struct Guard {
  explicit Guard(qlx::Watch& watch) : thread([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!ended.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) watch.stop();
  }) {}
  ~Guard() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      done = true;
    }
    ended.notify_all();
    thread.join();
  }
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread thread;
};

TEST(HppWatch, NextReturnsEachChangeWithItsValuesAndStopEndsIt) {
  QlxdProcess service(QlxdProcess::SharedDataFolder());
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;
  const qlx::Client client{qlx::Target(service.TcpTarget())};
  qlx::Watch watch(service.TcpTarget(), {}, QLX_TOOL_PATH);
  EXPECT_EQ(watch.path(), "service");
  Guard guard(watch);

  struct Step {
    std::function<void()> act;
    std::string action;
    std::u16string name;
    std::optional<qlx::WatchValue> before;
    std::optional<qlx::WatchValue> after;
    bool beforeDefault = false;
    bool afterDefault = false;
  };
  const std::vector<uint8_t> bytes = {0x01, 0xFF};
  const std::vector<Step> steps = {
      {[&] { client.add_port(); }, "add-port", u"", std::nullopt, std::nullopt},
      {[&] { client.set_string(u"LMVPRT001", qlx::setting::ModelName, u"Reader \u00e9"); }, "set", u"ModelName",
       std::nullopt, qlx::WatchValue(std::u16string(u"Reader \u00e9"))},
      {[&] { client.set_custom(u"LMVPRT001", u"Count", uint32_t{7}); }, "set-custom", u"Count", std::nullopt,
       qlx::WatchValue(uint32_t{7})},
      {[&] { client.set_custom(u"LMVPRT001", u"Mark", bytes); }, "set-custom", u"Mark", std::nullopt,
       qlx::WatchValue(bytes)},
      {[&] { client.delete_custom(u"LMVPRT001", u"Mark"); }, "delete-custom", u"Mark", qlx::WatchValue(bytes),
       std::nullopt},
      // A number that is not stored reads as its default, and is marked as such.
      {[&] { client.set_number(u"LMVPRT001", qlx::setting::BaudRate, 19200); }, "set", u"BaudRate",
       qlx::WatchValue(uint32_t{9600}), qlx::WatchValue(uint32_t{19200}), true, false},
      {[&] { client.delete_setting(u"LMVPRT001", qlx::setting::BaudRate); }, "set", u"BaudRate",
       qlx::WatchValue(uint32_t{19200}), qlx::WatchValue(uint32_t{9600}), false, true},
      {[&] { client.delete_port(u"LMVPRT001"); }, "delete-port", u"", std::nullopt, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.action);
    step.act();
    const std::optional<qlx::Change> change = watch.next();
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(change->action, step.action);
    EXPECT_EQ(change->port, u"LMVPRT001");
    EXPECT_EQ(change->name, step.name);
    EXPECT_EQ(change->before, step.before);
    EXPECT_EQ(change->after, step.after);
    EXPECT_EQ(change->before_default, step.beforeDefault);
    EXPECT_EQ(change->after_default, step.afterDefault);
  }
  // A next() that waits is ended by stop() from another thread.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    watch.stop();
  });
  EXPECT_FALSE(watch.next().has_value());
  stopper.join();
}

TEST(HppWatch, TheCallbackGetsTheChangesOfThePortsAskedFor) {
  QlxdProcess service(QlxdProcess::SharedDataFolder());
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;
  const qlx::Client client{qlx::Target(service.TcpTarget())};
  client.add_port();
  client.add_port();
  qlx::Watch watch(service.TcpTarget(), {u"LMVPRT002"}, QLX_TOOL_PATH);
  Guard guard(watch);
  std::mutex mutex;
  std::condition_variable seen;
  std::vector<qlx::Change> changes;
  std::thread thread = qlx::Watch::run(watch, [&](const qlx::Change& change) {
    std::lock_guard<std::mutex> lock(mutex);
    changes.push_back(change);
    seen.notify_all();
  });
  client.set_custom(u"LMVPRT001", u"Count", uint32_t{1});
  client.set_custom(u"LMVPRT002", u"Count", uint32_t{2});
  // One change at a time: two in a quick row may come as one (the port's deletion alone).
  for (size_t count : {1, 2}) {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(seen.wait_for(lock, std::chrono::seconds(20), [&] { return changes.size() >= count; }));
    lock.unlock();
    if (count == 1) client.delete_port(u"LMVPRT002");
  }
  watch.stop();
  thread.join();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].action, "set-custom");
  EXPECT_EQ(changes[0].port, u"LMVPRT002");
  EXPECT_EQ(changes[1].action, "delete-port");
}

TEST(HppWatch, AServiceThatCannotBeReachedIsTheToolsFailure) {
  uint16_t port = 0;
  {
    qlx::test::TestPeer closed;  // its port is free again once it is gone
    ASSERT_TRUE(closed.Valid());
    port = closed.Port();
  }
  try {
    qlx::Watch watch(u"127.0.0.1:" + qlx::watch_detail::utf16_of(std::to_string(port)), {}, QLX_TOOL_PATH);
    ADD_FAILURE() << "the watch began";
  } catch (const qlx::watch_error& e) {
    EXPECT_EQ(e.status(), 4);
    EXPECT_EQ(std::string(e.what()).rfind("qlx: ", 0), 0u) << e.what();
  }
}

}  // namespace
