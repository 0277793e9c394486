// qlxd started the way systemd's socket unit starts it: the listening socket of the local pipe is
// handed over at descriptor 3 (LISTEN_FDS, LISTEN_PID) and qlxd serves it instead of its own.
#include <gtest/gtest.h>

#include <string>

#include "platform/pipe.h"
#include "qlx/qlx.h"
#include "support/process.h"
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

}  // namespace
}  // namespace qlx
