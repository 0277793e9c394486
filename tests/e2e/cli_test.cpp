// qlxd's command line: refusals of bad arguments, a second server on a taken pipe, installing the
// capability file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/qlxd_process.h"
#include "support/process.h"
#include "support/test_support.h"

namespace qlx::test {
namespace {

int RunQlxd(const std::vector<std::u16string>& arguments) {
  ChildProcess child;
  std::string error;
  if (!child.Start(QlxdProcess::ProgramPath(), arguments, {}, &error)) {
    ADD_FAILURE() << error;
    return -1;
  }
  if (!child.Wait(30000)) {
    ADD_FAILURE() << "qlxd did not end";
    return -1;
  }
  return child.ExitCode();
}

TEST(QlxdCommandLine, RefusesWhatItDoesNotUnderstand) {
  const std::vector<std::vector<std::u16string>> cases = {
      {u"bogus"},
      {u"run", u"--listen", u"70000"},
      {u"run", u"--listen", u"127.0.0.1:"},
      {u"run", u"--listen", u":80"},
      {u"run", u"--listen"},
      {u"run", u"--frobnicate"},
      {u"run", u"extra", u"words"},
      {u"run", u"--pipe", u""},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(U8(arguments.back()));
    EXPECT_EQ(RunQlxd(arguments), 2);
  }
}

TEST(QlxdCommandLine, ASecondServerOnTheSamePipeEndsWithAnError) {
  QlxdProcess service(QlxdProcess::SharedDataFolder());
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;
  DataFolderScope other;
  EXPECT_EQ(RunQlxd({u"run", u"--pipe", service.PipeName(), u"--data-folder", PathU16(other.Root())}), 1);
  EXPECT_TRUE(service.Running());
}

#ifndef _WIN32
// (On Windows `install` also registers the service: the service-manager suite covers it.)
TEST(QlxdCommandLine, InstallCopiesTheCapabilityFileOnceAndKeepsOneThatIsThere) {
  DataFolderScope data;
  const auto target = data.File("qlx.portcapability");
  ASSERT_EQ(RunQlxd({u"install", u"--data-folder", PathU16(data.Root())}), 0);
  EXPECT_EQ(ReadBytes(target), ReadBytes(DefaultCapabilityFile()));
  WriteBytes(target, "<xmlroot/>\r\n");
  ASSERT_EQ(RunQlxd({u"install", u"--data-folder", PathU16(data.Root())}), 0);
  EXPECT_EQ(ReadBytes(target), "<xmlroot/>\r\n");
}
#endif

}  // namespace
}  // namespace qlx::test
