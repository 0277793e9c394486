// The cross-process file lock on its own and as the back-end holds it. Claims inside one process
// exclude each other exactly as across processes, which lets these tests use short time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "local/local_port_config.h"
#include "local/local_test_util.h"
#include "platform/file_lock.h"
#include "store/durable_save.h"

#include "support/os_headers.h"

#ifdef _WIN32
#include <aclapi.h>
#else
#include <fcntl.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#endif

namespace qlx::test {
namespace {

using platform::FileLock;
using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class FileLockTest : public ::testing::Test {
 protected:
  std::u16string PathOf(const std::string& name) const { return PathU16(folder_.Path() / name); }
  TempFolder folder_;
};

TEST_F(FileLockTest, ASecondClaimOnTheSameFileWaitsAndTimesOut) {
  const std::u16string path = PathOf("qlx.properties");
  FileLock first;
  FileLock second;
  ASSERT_EQ(first.Acquire(path, 0), FileLock::Outcome::kHeld);
  EXPECT_TRUE(first.Held());
  const auto start = Clock::now();
  EXPECT_EQ(second.Acquire(path, 200), FileLock::Outcome::kTimedOut);
  EXPECT_GE(MsSince(start), 180);
  EXPECT_FALSE(second.Held());

  first.Release();
  EXPECT_FALSE(first.Held());
  EXPECT_EQ(second.Acquire(path, 0), FileLock::Outcome::kHeld);
  // Releasing twice gives nothing extra away.
  second.Release();
  second.Release();
  ASSERT_EQ(first.Acquire(path, 0), FileLock::Outcome::kHeld);
  EXPECT_EQ(second.Acquire(path, 0), FileLock::Outcome::kTimedOut);
}

TEST_F(FileLockTest, DifferentFilesAreIndependent) {
  FileLock properties;
  FileLock capability;
  ASSERT_EQ(properties.Acquire(PathOf("qlx.properties"), 0), FileLock::Outcome::kHeld);
  EXPECT_EQ(capability.Acquire(PathOf("qlx.portcapability"), 0), FileLock::Outcome::kHeld);
}

TEST_F(FileLockTest, ReleaseAndDestructionHandTheLockToAWaiter) {
  const std::u16string path = PathOf("qlx.properties");
  auto holder = std::make_unique<FileLock>();
  ASSERT_EQ(holder->Acquire(path, 0), FileLock::Outcome::kHeld);
  FileLock::Outcome outcome = FileLock::Outcome::kUnavailable;
  int64_t waited = 0;
  std::thread waiter([&] {
    const auto start = Clock::now();
    FileLock lock;
    outcome = lock.Acquire(path, 5000);
    waited = MsSince(start);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  holder.reset();
  waiter.join();
  EXPECT_EQ(outcome, FileLock::Outcome::kHeld);
  EXPECT_GE(waited, 40);
  EXPECT_LT(waited, 2000);
}

TEST_F(FileLockTest, LockNames) {
#ifdef _WIN32
  EXPECT_EQ(FileLock::NameFor(u"C:\\ProgramData\\zorvel\\quillane\\qlx.properties"),
            u"Global\\C:_ProgramData_zorvel_quillane_qlx.properties");
#else
  EXPECT_EQ(FileLock::NameFor(u"/var/lib/zorvel/quillane/qlx.properties"),
            u"/var/lib/zorvel/quillane/qlx.properties.lock");
#endif
}

#ifdef _WIN32

// Every account may wait on the event and signal it, and that is all its one entry grants.
TEST_F(FileLockTest, TheEventLetsEveryAccountWaitAndSignal) {
  const std::u16string path = PathOf("qlx.properties");
  FileLock lock;
  ASSERT_EQ(lock.Acquire(path, 0), FileLock::Outcome::kHeld);
  const std::u16string name = FileLock::NameFor(path);
  HANDLE event = OpenEventW(READ_CONTROL | SYNCHRONIZE, FALSE, reinterpret_cast<const wchar_t*>(name.c_str()));
  ASSERT_NE(event, nullptr) << "the event lives in the global namespace; error " << GetLastError();
  // Held: not signalled.
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(event, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(allowed->Mask, static_cast<DWORD>(SYNCHRONIZE | EVENT_MODIFY_STATE));
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
  EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), everyone));
  FreeSid(everyone);
  LocalFree(descriptor);

  lock.Release();
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  SetEvent(event);
  CloseHandle(event);
}

#else

// Readable by every account, writable by the owner and the group only, whatever the umask; a lock
// file that an older version left writable by others is set right by its owner.
TEST_F(FileLockTest, TheLockFileIsWritableByOwnerAndGroupOnly) {
  const auto lockFile = folder_.Path() / "qlx.properties.lock";
  for (const bool leftOpen : {false, true}) {
    std::filesystem::remove(lockFile);
    if (leftOpen) {
      WriteBytes(lockFile, "");
      ASSERT_EQ(chmod(lockFile.c_str(), 0666), 0);
    }
    const mode_t previous = umask(077);
    FileLock lock;
    const FileLock::Outcome outcome = lock.Acquire(PathOf("qlx.properties"), 0);
    umask(previous);
    ASSERT_EQ(outcome, FileLock::Outcome::kHeld);
    struct stat st {};
    ASSERT_EQ(stat(lockFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u) << "left open: " << leftOpen;
  }
}

// An account outside the group opens the lock file read-only, and the lock still excludes: the
// child, under another account, takes it while the parent holds nothing and times out while the
// parent holds it.
TEST_F(FileLockTest, AnAccountThatMayOnlyReadStillTakesTheLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child under another account";
  ASSERT_EQ(chmod(folder_.Path().c_str(), 0755), 0);
  const std::u16string path = PathOf("qlx.properties");
  {
    FileLock create;
    ASSERT_EQ(create.Acquire(path, 0), FileLock::Outcome::kHeld);
  }
  auto childOutcome = [&]() -> int {
    const pid_t pid = fork();
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
      // The child really is held to reading: writing the lock file is refused.
      const int writable = open((folder_.Path() / "qlx.properties.lock").c_str(), O_RDWR);
      if (writable >= 0 || errno != EACCES) _exit(91);
      FileLock lock;
      _exit(static_cast<int>(lock.Acquire(path, 50)));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(childOutcome(), static_cast<int>(FileLock::Outcome::kHeld));
  FileLock held;
  ASSERT_EQ(held.Acquire(path, 0), FileLock::Outcome::kHeld);
  EXPECT_EQ(childOutcome(), static_cast<int>(FileLock::Outcome::kTimedOut));
}

// The folder may be writable by other accounts: a link planted as the lock file must not make
// the lock create or re-mode a file elsewhere.
TEST_F(FileLockTest, APlantedLinkIsNotFollowed) {
  const auto target = folder_.Path() / "private";
  WriteBytes(target, "secret");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(symlink(target.c_str(), (folder_.Path() / "qlx.properties.lock").c_str()), 0);
  FileLock lock;
  EXPECT_EQ(lock.Acquire(PathOf("qlx.properties"), 0), FileLock::Outcome::kUnavailable);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Nor may a hard link planted as the lock file (another file of this account) be opened up: the
// lock works through it, and the file keeps its mode.
TEST_F(FileLockTest, AHardLinkedLockFileKeepsItsMode) {
  const auto target = folder_.Path() / "private";
  WriteBytes(target, "secret");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(link(target.c_str(), (folder_.Path() / "qlx.properties.lock").c_str()), 0);
  FileLock lock;
  EXPECT_EQ(lock.Acquire(PathOf("qlx.properties"), 0), FileLock::Outcome::kHeld);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

#endif

// The back-end holds the lock of its file from Initialize to its destruction; the default of a
// setting takes the capability file's lock while the properties file's lock is held.
TEST(BackEndLockTest, HeldFromInitializeToDestruction) {
  DataFolderScope data;
  const std::u16string path = PropertyFilePath(u"qlx.properties");
  FileLock probe;
  {
    CLocalPortConfig config;
    ASSERT_EQ(config.Initialize(u"qlx.properties", true), QLX_OK);
    EXPECT_EQ(probe.Acquire(path, 0), FileLock::Outcome::kTimedOut);
    // The capability file is missing; its lock is taken and given back all the same.
    std::u16string name;
    ASSERT_EQ(config.AddPort(10, name), QLX_OK);
    uint32_t value = 0;
    EXPECT_EQ(config.GetPortConfigNumber(name.c_str(), 5, &value), QLX_ERR_FILE_NOT_FOUND);
    FileLock capability;
    EXPECT_EQ(capability.Acquire(PropertyFilePath(u"qlx.portcapability"), 0), FileLock::Outcome::kHeld);
  }
  EXPECT_EQ(probe.Acquire(path, 0), FileLock::Outcome::kHeld);
}

TEST(BackEndLockTest, AFailedInitializeLeavesNoLock) {
  DataFolderScope data;
  const std::u16string path = PropertyFilePath(u"qlx.properties");
  CLocalPortConfig config;
  ASSERT_EQ(config.Initialize(u"qlx.properties", false), QLX_ERR_FILE_NOT_FOUND);
  FileLock probe;
  EXPECT_EQ(probe.Acquire(path, 0), FileLock::Outcome::kHeld);
}

}  // namespace
}  // namespace qlx::test
