// qlxd's command line: refusals of bad arguments, a second server on a taken pipe, installing the
// capability file, the rights of its local socket.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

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
      {u"run", u"--listen", u"127.0.0.1:9100,"},
      {u"run", u"--allow", u"127.0.0.0/8,,::1"},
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

// The socket is the property files' door: only the owner and the data folder's group may use it,
// never every account of the machine.
TEST(QlxdCommandLine, TheSocketBelongsToTheDataFoldersGroupAndNoOneElse) {
  QlxdProcess service(QlxdProcess::SharedDataFolder());
  const std::string folder = service.Data().DataDir().string();
  struct stat folderStat {};
  ASSERT_EQ(stat(folder.c_str(), &folderStat), 0);
  // Run as root, the test can give the folder a group that the service's account does not have.
  gid_t group = folderStat.st_gid;
  if (geteuid() == 0) {
    group = folderStat.st_gid + 4242;
    ASSERT_EQ(chown(folder.c_str(), static_cast<uid_t>(-1), group), 0);
  }
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;
  struct stat st {};
  ASSERT_EQ(lstat(U8(service.PipeName()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, group);
}
#endif

}  // namespace
}  // namespace qlx::test
