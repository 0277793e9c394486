/*
 * Counts how many of 200 pipe opens, 2 ms apart, fail while a second thread keeps opening the same
 * pipe and sending incomplete frames. The counts are printed for reading; the only assertion is
 * that the server starts.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <cstdio>
#include "server.h"
#include "service_test_util.h"
#include "support/test_peer.h"
#include "support/test_support.h"
namespace qlx::service {
TEST(Experiment, PipeFlood) {
  test::DataFolderScope data;
  test::TempFolder folder;
  std::u16string name = test::PrivatePipeName(test::PathU16(folder.Path()));
  CServiceServer server;
  ServerOptions o; o.pipeName = name; std::u16string f;
  ASSERT_EQ(server.Start(o, f), 0u);
  std::atomic<bool> stop{false};
  std::atomic<int> hostileErr{0}, hostileOk{0};
  std::thread hostile([&] {
    while (!stop) {
      platform::PipeClient p;
      uint32_t e = p.Open(name);
      // Announces a length of 30 but writes 11 bytes in all, so the frame is still unfinished when
      // p goes out of scope.
      if (e == 0) { ++hostileOk; std::string b = test::U32Bytes(30) + std::string(7, '\x01'); p.Write(b.data(), b.size()); }
      else { ++hostileErr; }
    }
  });
  int errs[300] = {0}; int total = 0;
  for (int i = 0; i < 200; ++i) {
    platform::PipeClient p;
    uint32_t e = p.Open(name);
    if (e) { if (e < 300) errs[e]++; ++total; }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true; hostile.join();
  printf("legit errors %d (busy %d notfound %d) hostile ok %d err %d accepted %llu\n", total, errs[231], errs[2], hostileOk.load(), hostileErr.load(), (unsigned long long)server.Counters().accepted.load());
}
}
