// qlxd started the way systemd's socket unit starts it: a listening socket (the local pipe's, or a
// TCP one on IPv6) is handed over at descriptor 3 (LISTEN_FDS, LISTEN_PID) and qlxd serves it
// instead of its own.
#include <gtest/gtest.h>

#include <string>

#include "platform/pipe.h"
#include "qlx/qlx.h"
#include "support/process.h"
#include "support/test_peer.h"
#include "support/test_support.h"

namespace qlx {
namespace {

TEST(SocketActivation, ServesTheSocketItIsHandedAndCreatesNoneOfItsOwn) {
  test::DataFolderScope data;
  test::TempFolder scratch;
  const std::u16string socketPath = test::PathU16(scratch.Path() / "handed");
  const std::u16string ownFolder = test::PathU16(scratch.Path() / "own");
  test::ChildProcess service;
  // QLX_PIPE_DIR points qlxd's own pipe elsewhere: it must not appear.
  ASSERT_TRUE(service.Start(test::HostPath(QLX_ACTIVATION_HELPER),
                            {socketPath, test::HostPath(QLXD_PATH), u"run", u"--data-folder", test::PathU16(data.Root())},
                            {{"QLX_PIPE_DIR", ownFolder}}));
  ASSERT_TRUE(test::WaitUntil([&] { return test::Exists(scratch.Path() / "handed"); }, 10000));
  platform::SetLocalPipeNameForTesting(socketPath);
  QLX_CHAR name[16] = {};
  uint32_t count = 16;
  EXPECT_EQ(QLX_AddPort(reinterpret_cast<const QLX_CHAR*>(u":0"), &count, name), QLX_OK);
  platform::SetLocalPipeNameForTesting(std::u16string());
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name)), u"LMVPRT001");
  EXPECT_FALSE(test::Exists(scratch.Path() / "own"));
  EXPECT_TRUE(service.Kill());
}

TEST(SocketActivation, ServesAnInheritedIpv6TcpSocket) {
  if (!test::HasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  test::DataFolderScope data;
  test::TempFolder scratch;
  const auto portFile = scratch.Path() / "port";
  test::ChildProcess service;
  ASSERT_TRUE(service.Start(test::HostPath(QLX_ACTIVATION_HELPER),
                            {u"tcp6:" + test::PathU16(portFile), test::HostPath(QLXD_PATH), u"run", u"--data-folder",
                             test::PathU16(data.Root())},
                            {{"QLX_PIPE_DIR", test::PathU16(scratch.Path() / "own")}}));
  std::string port;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        port = test::Exists(portFile) ? test::ReadBytes(portFile) : "";
        return port.find('\n') != std::string::npos;
      },
      10000));
  port.erase(port.find('\n'));
  const std::u16string target = u"[::1]:" + std::u16string(port.begin(), port.end());
  QLX_CHAR name[16] = {};
  uint32_t count = 16;
  EXPECT_EQ(QLX_AddPort(reinterpret_cast<const QLX_CHAR*>(target.c_str()), &count, name), QLX_OK);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name)), u"LMVPRT001");
  // The call went to the service, which wrote the shared data folder.
  EXPECT_TRUE(test::Exists(data.File("qlx.properties")));
  EXPECT_TRUE(service.Kill());
}

}  // namespace
}  // namespace qlx
