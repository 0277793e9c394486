// The save through "<file>backup", its failures, and the recovery of each disk state at the next
// open; the location of the property files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/fault_fs.h"
#include "qlx/qlx.h"
#include "store/durable_save.h"
#include "store/property_store.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace qlx {
namespace {

namespace fs = std::filesystem;
using test::DataFolderScope;
using test::Exists;
using test::FileFaultInjector;
using test::FileOp;
using test::PathU16;
using test::ReadBytes;
using test::WriteBytes;

const DeleteOutcome kRemovedNotSaved{true, QLX_ERR_FAILED};

constexpr char kNewFile[] = "<xmlroot/>\r\n";
constexpr char kOnePort[] = "<xmlroot>\r\n<type value=\"OLD\"></type>\r\n</xmlroot>\r\n";
constexpr char kOtherPort[] = "<xmlroot>\r\n<type value=\"NEW\"></type>\r\n</xmlroot>\r\n";

std::vector<std::u16string> Ports(CPropertyStore& store) {
  std::vector<std::u16string> ports;
  store.EnumTypes(u"", ports);
  return ports;
}

#ifndef _WIN32
unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}
#endif

class DurableSaveTest : public ::testing::Test {
 protected:
  fs::path File() const { return data_.File("qlx.properties"); }
  fs::path Backup() const { return data_.File("qlx.propertiesbackup"); }
  std::u16string FilePath() const { return PathU16(File()); }

  // A store on the file, loaded when it exists.
  std::unique_ptr<CPropertyStore> Open() {
    auto store = std::make_unique<CPropertyStore>();
    store->SetFilePath(FilePath());
    if (Exists(File())) {
      EXPECT_EQ(store->Load(FilePath()), QLX_OK);
    }
    return store;
  }

  DataFolderScope data_;
};

TEST_F(DurableSaveTest, NewFileIsWrittenThroughTheBackupAndGetsTheRights) {
  auto store = Open();
  {
    FileFaultInjector watch;
    ASSERT_EQ(store->Save(), QLX_OK);
    EXPECT_EQ(watch.CallTexts(), (std::vector<std::string>{"attributes qlx.properties", "write qlx.propertiesbackup",
                                                     "create qlx.properties",
                                                     "replace qlx.properties qlx.propertiesbackup",
                                                     "grant qlx.properties"}));
  }
  EXPECT_EQ(ReadBytes(File()), kNewFile);
  EXPECT_FALSE(Exists(Backup()));
#ifndef _WIN32
  EXPECT_EQ(ModeOf(File()), 0664u);
#endif
}

TEST_F(DurableSaveTest, LaterSavesReplaceAndKeepTheRights) {
  WriteBytes(File(), kOnePort);
#ifndef _WIN32
  ASSERT_EQ(chmod(File().c_str(), 0604), 0);
#endif
  auto store = Open();
  FileFaultInjector watch;
  ASSERT_EQ(store->AddType(u"NEW", u""), QLX_OK);
  EXPECT_EQ(watch.CallTexts(), (std::vector<std::string>{"attributes qlx.properties", "write qlx.propertiesbackup",
                                                   "replace qlx.properties qlx.propertiesbackup"}));
  EXPECT_FALSE(Exists(Backup()));
  EXPECT_EQ(ReadBytes(File()),
            "<xmlroot>\r\n<type value=\"OLD\"></type>\r\n<type value=\"NEW\"></type>\r\n</xmlroot>\r\n");
#ifndef _WIN32
  EXPECT_EQ(ModeOf(File()), 0604u);
  // A file that others could write loses that right with the next save.
  ASSERT_EQ(chmod(File().c_str(), 0666), 0);
  ASSERT_EQ(store->AddType(u"THIRD", u""), QLX_OK);
  EXPECT_EQ(ModeOf(File()), 0664u);
#endif
}

TEST_F(DurableSaveTest, FailedWriteLeavesTheFileAsItWas) {
  struct Case {
    const char* name;
    bool fileExists;
    bool writeBeforeFailing;
  };
  const Case cases[] = {{"existing file, nothing written", true, false},
                        {"existing file, flush failed after the data", true, true},
                        {"new file", false, false},
                        {"new file, flush failed after the data", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(File());
    if (c.fileExists) WriteBytes(File(), kOnePort);
    auto store = Open();
    FileFaultInjector faults;
    if (c.writeBeforeFailing) {
      faults.FailEveryAfter(FileOp::kWrite, platform::ErrorKind::kNoSpace);
    } else {
      faults.FailEvery(FileOp::kWrite, platform::ErrorKind::kNoSpace);
    }
    EXPECT_EQ(store->SetNumber(u"OLD/BaudRate", u"property", 9600), QLX_ERR_FAILED);
    EXPECT_EQ(store->DeleteType(u"OLD"), kRemovedNotSaved);
    if (c.fileExists) {
      EXPECT_EQ(ReadBytes(File()), kOnePort);
    } else {
      EXPECT_FALSE(Exists(File()));
    }
    // Nothing is left that the next open would take for an unfinished save.
    EXPECT_FALSE(Exists(Backup()));
  }
}

// The property file is still in place after a failed replacement: the temporary file goes, so
// that the next open does not bring back a change that was reported as failed.
TEST_F(DurableSaveTest, FailedReplaceLeavesThePreviousContent) {
  WriteBytes(File(), kOnePort);
  {
    auto store = Open();
    FileFaultInjector faults;
    faults.FailEvery(FileOp::kReplace, platform::ErrorKind::kSharingViolation);
    EXPECT_EQ(store->AddType(u"NEW", u""), QLX_ERR_FAILED);
  }
  EXPECT_EQ(ReadBytes(File()), kOnePort);
  EXPECT_FALSE(Exists(Backup()));

  RecoverFromBackup(FilePath());
  auto reopened = Open();
  EXPECT_EQ(Ports(*reopened), (std::vector<std::u16string>{u"OLD"}));
}

// The leftover of a failed replacement that could not be removed either: the next open tells it
// from a replacement that got half-way by the property file still in place, and drops it.
TEST_F(DurableSaveTest, ALeftoverOfAFailedReplacementIsNeverInstalled) {
  WriteBytes(File(), kOnePort);
  {
    auto store = Open();
    FileFaultInjector faults;
    faults.FailEvery(FileOp::kReplace, platform::ErrorKind::kSharingViolation);
    faults.FailEvery(FileOp::kDelete, platform::ErrorKind::kAccessDenied);
    EXPECT_EQ(store->AddType(u"NEW", u""), QLX_ERR_FAILED);
  }
  ASSERT_TRUE(Exists(Backup()));
  RecoverFromBackup(FilePath());
  EXPECT_FALSE(Exists(Backup()));
  EXPECT_EQ(ReadBytes(File()), kOnePort);
}

// A first save whose empty property file could not be created has nothing to replace: its
// temporary file goes, so that the next open does not take it for a replacement that got half-way.
TEST_F(DurableSaveTest, AFirstSaveWithoutItsFileLeavesNothingToInstall) {
  auto store = Open();
  {
    FileFaultInjector faults;
    faults.FailEvery(FileOp::kCreateEmpty, platform::ErrorKind::kNoSpace);
    EXPECT_EQ(store->AddType(u"NEW", u""), QLX_ERR_FAILED);
  }
  EXPECT_FALSE(Exists(Backup()));
  RecoverFromBackup(FilePath());
  EXPECT_FALSE(Exists(File()));
}

TEST_F(DurableSaveTest, StoreWithoutPathWritesNothing) {
  CPropertyStore store;
  FileFaultInjector watch;
  EXPECT_EQ(store.Save(), QLX_ERR_FAILED);
  EXPECT_EQ(store.AddType(u"LMVPRT001", u""), QLX_ERR_FAILED);
  EXPECT_TRUE(watch.CallTexts().empty());
}

// The disk states a save can leave, as the next open finds them: recovery, then Load.
TEST_F(DurableSaveTest, RecoveryOfEachDiskState) {
  struct Case {
    const char* name;
    const char* file;    // nullptr: absent
    const char* backup;  // nullptr: absent
    std::vector<std::u16string> portsAfter;
    bool backupStays;
    bool grant;  // the file was re-created and given the rights
  };
  const Case cases[] = {
      {"clean", kOnePort, nullptr, {u"OLD"}, false, false},
      {"interrupted write: partial backup", kOnePort, "<xmlroot>\r\n<type value=\"NEW\">", {u"OLD"}, true, false},
      {"interrupted write: empty backup", kOnePort, "", {u"OLD"}, true, false},
      {"backup with two top-level elements", kOnePort, "<xmlroot/>\r\n<xmlroot/>\r\n", {u"OLD"}, true, false},
      {"backup with another root", kOnePort, "<other/>\r\n", {u"OLD"}, true, false},
      // A complete backup beside the file is a replacement that was never done or that failed:
      // it goes, and the file keeps what it holds.
      {"replacement not done or failed", kOnePort, kOtherPort, {u"OLD"}, false, false},
      {"replacement of a new file not done: empty file", "", kOtherPort, {}, false, false},
      // Only a replacement that got half-way leaves the file missing.
      {"replacement half done, file missing", nullptr, kOtherPort, {u"NEW"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(File());
    fs::remove(Backup());
    if (c.file != nullptr) WriteBytes(File(), c.file);
    if (c.backup != nullptr) WriteBytes(Backup(), c.backup);
    {
      FileFaultInjector watch;
      RecoverFromBackup(FilePath());
      const std::vector<std::string> calls = watch.CallTexts();
      const bool granted = std::find(calls.begin(), calls.end(), "grant qlx.properties") != calls.end();
      EXPECT_EQ(granted, c.grant);
    }
    EXPECT_EQ(Exists(Backup()), c.backupStays);
    if (c.backupStays) {
      EXPECT_EQ(ReadBytes(Backup()), c.backup);
    }
    CPropertyStore store;
    ASSERT_EQ(store.Load(FilePath()), QLX_OK);
    EXPECT_EQ(Ports(store), c.portsAfter);
#ifndef _WIN32
    if (c.grant) {
      EXPECT_EQ(ModeOf(File()), 0664u);
    }
#endif
  }
}

TEST_F(DurableSaveTest, NeverCreatedFileIsNotFound) {
  RecoverFromBackup(FilePath());
  EXPECT_FALSE(Exists(File()));
  CPropertyStore store;
  EXPECT_EQ(store.Load(FilePath()), QLX_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(store.Load(PathU16(data_.DataDir() / "missing" / "qlx.properties")), QLX_ERR_PATH_NOT_FOUND);
}

TEST_F(DurableSaveTest, NextSaveOverwritesAPartialBackup) {
  WriteBytes(File(), kOnePort);
  WriteBytes(Backup(), "<xmlroot>\r\n<ty");
  RecoverFromBackup(FilePath());
  auto store = Open();
  ASSERT_EQ(store->AddType(u"NEW", u""), QLX_OK);
  EXPECT_FALSE(Exists(Backup()));
  auto reopened = Open();
  EXPECT_EQ(Ports(*reopened), (std::vector<std::u16string>{u"OLD", u"NEW"}));
}

TEST_F(DurableSaveTest, LoadMapsTheOpenError) {
  WriteBytes(File(), kOnePort);
  const struct {
    platform::ErrorKind error;
    uint32_t result;
  } cases[] = {{platform::ErrorKind::kFileNotFound, QLX_ERR_FILE_NOT_FOUND},
               {platform::ErrorKind::kPathNotFound, QLX_ERR_PATH_NOT_FOUND},
               {platform::ErrorKind::kAccessDenied, QLX_ERR_FILE_ACCESS_DENIED},
               {platform::ErrorKind::kReadOnly, QLX_ERR_FILE_ACCESS_DENIED},
               {platform::ErrorKind::kStoppedOnLink, QLX_ERR_FILE_ACCESS_DENIED},
               {platform::ErrorKind::kSharingViolation, QLX_ERR_FILE_BUSY},
               {platform::ErrorKind::kNoSpace, QLX_ERR_FAILED},
               {platform::ErrorKind::kBrokenPipe, QLX_ERR_FAILED},
               {platform::ErrorKind::kOther, QLX_ERR_FAILED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(test::U8(platform::ErrorWords(c.error)));
    FileFaultInjector faults;
    faults.FailEvery(FileOp::kRead, c.error);
    CPropertyStore store;
    EXPECT_EQ(store.Load(FilePath()), c.result);
  }
}

TEST_F(DurableSaveTest, PropertyFilePathCreatesTheDataFolders) {
  fs::remove_all(data_.Root() / "zorvel");
  EXPECT_EQ(PropertyFilePath(u"qlx.properties"), FilePath());
  EXPECT_TRUE(fs::is_directory(data_.DataDir()));

  const std::u16string full = PathU16(data_.Root() / "elsewhere.properties");
  EXPECT_EQ(PropertyFilePath(full), full);
  CPropertyStore named(full);
  EXPECT_EQ(named.FilePath(), full);
}

#ifndef _WIN32
// Whatever the umask, nothing the library creates is writable by others: the folders are 02775
// (what is made in them belongs to their group), a new property file 0664.
TEST_F(DurableSaveTest, NothingCreatedIsWritableByOthersWhateverTheUmask) {
  fs::remove_all(data_.Root() / "zorvel");
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(data_.Root() / "zorvel");
    const mode_t saved = umask(mask);
    CPropertyStore store(u"qlx.properties");
    const uint32_t added = store.AddType(u"LMVPRT001", u"");
    umask(saved);
    ASSERT_EQ(added, QLX_OK);
    struct stat st {};
    for (const fs::path& folder : {data_.Root() / "zorvel", data_.DataDir()}) {
      ASSERT_EQ(stat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 02775u) << folder;
    }
    EXPECT_EQ(ModeOf(File()), 0664u);
  }
}
#endif

TEST_F(DurableSaveTest, ConstructorWithFileStartsFreshOnADamagedFileAndWritesNothing) {
  const char* const damaged[] = {"damaged-two-roots.properties", "damaged-truncated.properties",
                                 "damaged-not-xml.properties"};
  for (const char* name : damaged) {
    SCOPED_TRACE(name);
    data_.InstallCorpus(name, "qlx.properties");
    const std::string before = ReadBytes(File());
    CPropertyStore store(u"qlx.properties");
    EXPECT_EQ(store.FilePath(), FilePath());
    EXPECT_EQ(test::U8(store.Document().DocumentText()), kNewFile);
    EXPECT_EQ(ReadBytes(File()), before);
  }
  data_.InstallCorpus("example.properties", "qlx.properties");
  CPropertyStore store(u"qlx.properties");
  EXPECT_EQ(Ports(store), (std::vector<std::u16string>{u"LMVPRT001", u"LMVPRT002"}));
}

}  // namespace
}  // namespace qlx
