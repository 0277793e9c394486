// Resources that run out: a data folder on a full file system, a read-only one, and a read-only
// property file. Every change fails with its save code, the file keeps its previous content and
// nothing is left that a later open would take for a change; reads go on working; once there is
// room again, changes succeed.
//
// The small file systems are tmpfs mounts that the test makes itself, which needs root (mount(8));
// without it those tests are skipped with the reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "qlx/qlx.h"
#include "reliability/reliability_util.h"
#include "reliability/scenario.h"

namespace qlx::test::reliability {
namespace {

namespace fs = std::filesystem;

constexpr int kPorts = 20;

// A tmpfs of the given size mounted on a fresh folder, unmounted at the end.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& size) : point_(temp_.Path() / "mount") {
    fs::create_directories(point_);
#ifdef _WIN32
    (void)size;
    reason_ = "tmpfs mounts are a Linux test";
#else
    const char* mount = Exists("/bin/mount") ? "/bin/mount" : "/usr/bin/mount";
    if (Run(mount, {u"-t", u"tmpfs", u"-o", U16("size=" + size), u"tmpfs", PathU16(point_)})) {
      mounted_ = true;
    } else {
      reason_ = "mount -t tmpfs failed (it needs root): skipped";
    }
#endif
  }
  ~SmallFileSystem() {
    if (mounted_) {
      const char* umount = Exists("/bin/umount") ? "/bin/umount" : "/usr/bin/umount";
      if (!Run(umount, {PathU16(point_)})) (void)Run(umount, {u"-l", PathU16(point_)});
    }
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Reason() const { return reason_; }
  const fs::path& Point() const { return point_; }
  bool RemountReadOnly() {
    const char* mount = Exists("/bin/mount") ? "/bin/mount" : "/usr/bin/mount";
    return Run(mount, {u"-o", u"remount,ro", PathU16(point_)});
  }

 private:
  static bool Run(const char* program, const std::vector<std::u16string>& arguments) {
    ChildProcess child;
    return child.Start(U16(program), arguments) && child.Wait(30000) && child.ExitCode() == 0;
  }

  TempFolder temp_;
  fs::path point_;
  bool mounted_ = false;
  std::string reason_;
};

// The data folder at `root` for this process while alive.
class DataRootUse {
 public:
  explicit DataRootUse(const fs::path& root) : dataDir_(root / "zorvel" / "quillane") {
    fs::create_directories(dataDir_);
    platform::SetCommonAppDataFolderForTesting(PathU16(root));
  }
  ~DataRootUse() { platform::SetCommonAppDataFolderForTesting(std::u16string()); }
  fs::path File() const { return dataDir_ / "qlx.properties"; }
  fs::path Backup() const { return dataDir_ / "qlx.propertiesbackup"; }
  const fs::path& Dir() const { return dataDir_; }

 private:
  fs::path dataDir_;
};

// Every change of the scenario on the folder in use: it fails with its save code and leaves the
// file and the port list as they were.
void ExpectEveryChangeRefused(const DataRootUse& data, const std::string& bytes) {
  for (const Change& change : FixtureChanges()) {
    if (change.fixturePorts == 0) continue;
    SCOPED_TRACE(change.name);
    EXPECT_EQ(change.apply(), change.saveFailureCode);
    EXPECT_EQ(ReadBytes(data.File()), bytes);
    EXPECT_FALSE(Exists(data.Backup()));
    uint32_t rc = 0;
    EXPECT_EQ(ListPorts(&rc).size(), static_cast<size_t>(kPorts));
    EXPECT_EQ(rc, QLX_OK);
  }
}

// Writes into `folder` until nothing more fits; false when it never ran out.
bool Fill(const fs::path& folder) {
  std::ofstream filler(folder / "filler", std::ios::binary);
  const std::string chunk(4096, 'f');
  for (int i = 0; i < 1 << 16; ++i) {
    filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    filler.flush();
    if (!filler) return true;
  }
  return false;
}

TEST(ResourceTest, AFullFileSystemRefusesChangesAndLosesNothing) {
  SmallFileSystem small("256k");
  if (!small.Mounted()) GTEST_SKIP() << small.Reason();
  DataRootUse data(small.Point());
  const std::string bytes = PortsFixture(kPorts);
  WriteBytes(data.File(), bytes);
  ASSERT_EQ(ListPorts().size(), static_cast<size_t>(kPorts));  // the lock file exists from now on
  ASSERT_TRUE(Fill(small.Point()));

  ExpectEveryChangeRefused(data, bytes);

  fs::remove(small.Point() / "filler");
  EXPECT_EQ(FixtureChanges()[0].apply(), QLX_OK);
  EXPECT_NE(ReadBytes(data.File()), bytes);
  EXPECT_EQ(ListPorts().size(), static_cast<size_t>(kPorts));
}

TEST(ResourceTest, AReadOnlyDataFolderRefusesChangesAndLosesNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "a Windows folder has no read-only protection for the files in it; the read-only property "
                  "file test covers Windows";
#else
  SmallFileSystem small("1m");
  if (!small.Mounted()) GTEST_SKIP() << small.Reason();
  DataRootUse data(small.Point());
  const std::string bytes = PortsFixture(kPorts);
  WriteBytes(data.File(), bytes);
  ASSERT_EQ(ListPorts().size(), static_cast<size_t>(kPorts));
  ASSERT_TRUE(small.RemountReadOnly());

  ExpectEveryChangeRefused(data, bytes);
  uint32_t value = 0;
  EXPECT_EQ(QLX_GetCustomValueNumber(nullptr, Q(PortName(3)), Q(u"count"), &value), QLX_OK);
  EXPECT_EQ(value, 3u);
#endif
}

// A property file that may not be written. POSIX replaces it all the same (the folder decides);
// Windows refuses to replace it. Either way the file holds one whole state, and a refusal is
// reported with the save code and leaves nothing behind.
TEST(ResourceTest, AReadOnlyPropertyFileHoldsOneWholeState) {
  DataFolder folder;
  const std::string bytes = PortsFixture(kPorts);
  folder.Install(bytes);
  DataFolderUse use(folder);
  fs::permissions(folder.Properties(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  int refused = 0;
  for (const Change& change : FixtureChanges()) {
    if (change.fixturePorts == 0) continue;
    SCOPED_TRACE(change.name);
    const std::optional<std::string> before = folder.Bytes();
    const uint32_t rc = change.apply();
    if (rc == QLX_OK) {
      EXPECT_NE(folder.Bytes(), before);
    } else {
      ++refused;
      EXPECT_EQ(rc, change.saveFailureCode);
      EXPECT_EQ(folder.Bytes(), before);
      EXPECT_FALSE(Exists(folder.Backup()));
    }
    uint32_t listed = 0;
    (void)ListPorts(&listed);
    EXPECT_EQ(listed, QLX_OK);
  }
  std::printf("[ figures  ] %d of the changes of a read-only property file were refused\n", refused);
  fs::permissions(folder.Properties(), fs::perms::owner_write, fs::perm_options::add);
}

}  // namespace
}  // namespace qlx::test::reliability
