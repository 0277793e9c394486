// What another account that may write the data folder (a member of its group) can plant there,
// and what a privileged caller's next change then does: a link at the property file or at its
// temporary file, dangling or not, or a FIFO, is refused with 0x20000003 and nothing is written
// anywhere; a stale plain file at the temporary name is removed and never becomes the property
// file. The suites run as root, so the planting is done by a child process that has dropped to an
// unprivileged account; run by another account, the test plants as itself.
#include <gtest/gtest.h>

#ifdef _WIN32

#include "support/os_headers.h"

#include <filesystem>
#include <string>

#include "qlx/qlx.h"
#include "support/test_support.h"

namespace qlx {
namespace {

// On Windows a symbolic link at either name (a reparse point) is refused the same way. Creating
// one needs a privilege that standard accounts lack, so the test plants it only where this
// process may.
TEST(PlantedLinkTest, ASymbolicLinkAtEitherNameIsRefusedAndNothingIsWritten) {
  test::DataFolderScope data;
  const std::filesystem::path victim = data.Root() / "victim";
  test::WriteBytes(victim, "not a property file\n");
  for (const char* name : {"qlx.propertiesbackup", "qlx.properties"}) {
    SCOPED_TRACE(name);
    const std::filesystem::path at = data.File(name);
    const std::wstring link = at.wstring();
    const std::wstring target = victim.wstring();
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), 0x2 /* unprivileged create */)) {
      GTEST_SKIP() << "no symbolic link can be created here (error " << GetLastError() << ")";
    }
    const DWORD attributes = GetFileAttributesW(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      DeleteFileW(link.c_str());
      GTEST_SKIP() << "this system's symbolic links are no reparse points that a program can see (Wine)";
    }
    char16_t port[16] = {};
    uint32_t count = 16;
    EXPECT_EQ(QLX_AddPort(nullptr, &count, reinterpret_cast<QLX_CHAR*>(port)), QLX_ERR_FILE_ACCESS_DENIED);
    EXPECT_EQ(test::ReadBytes(victim), "not a property file\n");
    EXPECT_EQ(GetFileAttributesW(link.c_str()), attributes);
    DeleteFileW(link.c_str());
  }
}

}  // namespace
}  // namespace qlx

#else

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "qlx/qlx.h"
#include "support/test_support.h"

namespace qlx {
namespace {

namespace fs = std::filesystem;
using test::DataFolderScope;
using test::Exists;
using test::ReadBytes;
using test::WriteBytes;

constexpr uid_t kOtherUid = 65534;
constexpr gid_t kOtherGid = 65534;
constexpr char kFile[] =
    "<xmlroot>\r\n<type value=\"LMVPRT001\">\r\n<custom id=\"count\" valuetype=\"number\" value=\"1\"/>\r\n"
    "</type>\r\n</xmlroot>\r\n";

const QLX_CHAR* Q(const char16_t* text) { return reinterpret_cast<const QLX_CHAR*>(text); }

// Runs `plant` as the other account (a member of the data folder's group); false when it failed.
bool AsOtherAccount(const std::function<bool()>& plant) {
  if (geteuid() != 0) return plant();
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    const bool dropped = setgroups(0, nullptr) == 0 && setgid(kOtherGid) == 0 && setuid(kOtherUid) == 0;
    _exit(dropped && geteuid() == kOtherUid && plant() ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Stat {
  bool exists = false;
  mode_t mode = 0;
  std::string bytes;
};

Stat StatOf(const fs::path& path) {
  Stat s;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.mode = st.st_mode;
  if (S_ISREG(st.st_mode)) s.bytes = ReadBytes(path);
  return s;
}

uint32_t SetCount() { return QLX_SetCustomValueNumber(nullptr, Q(u"LMVPRT001"), Q(u"count"), 2); }
uint32_t AddPort() {
  char16_t name[16] = {};
  uint32_t count = 16;
  return QLX_AddPort(nullptr, &count, reinterpret_cast<QLX_CHAR*>(name));
}

class PlantedLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() == 0) {
      // The other account reaches the data folder and may write it, as a member of its group.
      for (const fs::path& folder : {data_.Root(), data_.Root() / "zorvel"}) ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
      ASSERT_EQ(chown(data_.DataDir().c_str(), 0, kOtherGid), 0);
    } else {
      std::printf("[ note     ] not run as root: the links are planted by this account itself\n");
    }
    ASSERT_EQ(chmod(data_.DataDir().c_str(), 02775), 0);
    // A file of the privileged account outside the data folder, that a link may point at.
    WriteBytes(Victim(), "not a property file\n");
    ASSERT_EQ(chmod(Victim().c_str(), 0600), 0);
  }

  fs::path Victim() const { return data_.Root() / "victim"; }
  fs::path Nowhere() const { return data_.Root() / "created-through-a-link"; }
  fs::path File() const { return data_.File("qlx.properties"); }
  fs::path Backup() const { return data_.File("qlx.propertiesbackup"); }

  DataFolderScope data_;
};

TEST_F(PlantedLinkTest, ALinkOrAFifoAtEitherNameIsRefusedAndNothingIsWritten) {
  struct Case {
    const char* name;
    bool fileBefore;      // the property file exists before the planting
    const char* planted;  // "qlx.properties" or "qlx.propertiesbackup"
    enum { kLinkToVictim, kDanglingLink, kFifo } what;
  };
  const Case cases[] = {
      {"link at the temporary name to a file of root", true, "qlx.propertiesbackup", Case::kLinkToVictim},
      {"dangling link at the temporary name", true, "qlx.propertiesbackup", Case::kDanglingLink},
      {"link at the temporary name, no property file yet", false, "qlx.propertiesbackup", Case::kLinkToVictim},
      {"link at the property file to a file of root", false, "qlx.properties", Case::kLinkToVictim},
      {"dangling link at the property file", false, "qlx.properties", Case::kDanglingLink},
      {"FIFO at the property file", false, "qlx.properties", Case::kFifo},
      {"FIFO at the temporary name", true, "qlx.propertiesbackup", Case::kFifo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(File());
    fs::remove(Backup());
    fs::remove(Nowhere());
    if (c.fileBefore) WriteBytes(File(), kFile);
    const fs::path at = data_.File(c.planted);
    const std::string victim = Victim().string();
    const std::string nowhere = Nowhere().string();
    ASSERT_TRUE(AsOtherAccount([&] {
      switch (c.what) {
        case Case::kLinkToVictim:
          return symlink(victim.c_str(), at.c_str()) == 0;
        case Case::kDanglingLink:
          return symlink(nowhere.c_str(), at.c_str()) == 0;
        case Case::kFifo:
          return mkfifo(at.c_str(), 0666) == 0;
      }
      return false;
    }));
    const Stat fileBefore = StatOf(File());
    const Stat plantedBefore = StatOf(at);

    EXPECT_EQ(AddPort(), QLX_ERR_FILE_ACCESS_DENIED);
    if (c.fileBefore) {
      EXPECT_EQ(SetCount(), QLX_ERR_FILE_ACCESS_DENIED);
    }

    const Stat victimAfter = StatOf(Victim());
    EXPECT_EQ(victimAfter.bytes, "not a property file\n");
    EXPECT_EQ(victimAfter.mode & 07777, 0600u);
    EXPECT_FALSE(Exists(Nowhere()));
    const Stat plantedAfter = StatOf(at);
    EXPECT_EQ(plantedAfter.mode, plantedBefore.mode) << "the planted name was replaced";
    const Stat fileAfter = StatOf(File());
    EXPECT_EQ(fileAfter.exists, fileBefore.exists);
    EXPECT_EQ(fileAfter.bytes, fileBefore.bytes);
  }
}

// A plain file at the temporary name, made by the other account (who could keep it open and
// write into it later), is removed: the property file the save installs is a file of its own.
TEST_F(PlantedLinkTest, AStalePlainFileAtTheTemporaryNameIsReplacedByTheSavesOwn) {
  WriteBytes(File(), kFile);
  const std::string backup = Backup().string();
  ASSERT_TRUE(AsOtherAccount([&] {
    const int fd = open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return false;
    const char text[] = "<xmlroot>\r\n<type value=\"PLANTED\"></type>\r\n</xmlroot>\r\n";
    const bool written = write(fd, text, sizeof(text) - 1) == static_cast<ssize_t>(sizeof(text) - 1);
    return close(fd) == 0 && written;
  }));
  // Held open, as the other account could, so that its inode stays apart from the save's own.
  const int held = open(backup.c_str(), O_RDONLY | O_NOFOLLOW);
  ASSERT_GE(held, 0);

  ASSERT_EQ(SetCount(), QLX_OK);
  struct stat planted {};
  ASSERT_EQ(fstat(held, &planted), 0);
  close(held);
  EXPECT_EQ(planted.st_nlink, 0u) << "the planted file was not removed";
  struct stat installed {};
  ASSERT_EQ(lstat(File().c_str(), &installed), 0);
  EXPECT_NE(installed.st_ino, planted.st_ino);
  EXPECT_EQ(installed.st_uid, geteuid());
  EXPECT_EQ(installed.st_mode & S_IWOTH, 0u);
  EXPECT_EQ(ReadBytes(File()).find("PLANTED"), std::string::npos);
  EXPECT_FALSE(Exists(Backup()));
}

}  // namespace
}  // namespace qlx

#endif  // _WIN32
