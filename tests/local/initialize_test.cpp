// Opening the files: recovery of an unfinished save, the codes and the "fopen" record of a file
// that cannot be read, failed saves, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>

#include "local/local_port_config.h"
#include "local/local_test_util.h"
#include "log/log_wrapper.h"
#include "support/fault_fs.h"

namespace qlx::test {
namespace {

using U = std::u16string;

class InitializeTest : public LocalTest {};

// Beside a file in place, a complete backup is a save whose replacement never happened or failed
// (and was reported so): it is dropped, not installed.
TEST_F(InitializeTest, ACompleteBackupBesideTheFileIsDroppedBeforeItIsRead) {
  WriteProperties(PortsFile({"LMVPRT001"}));
  WriteBytes(data_.File("qlx.propertiesbackup"), PortsFile({"LMVPRT001", "LMVPRT002"}));
  EXPECT_EQ(Ports(), (std::vector<U>{u"LMVPRT001"}));
  EXPECT_FALSE(Exists(data_.File("qlx.propertiesbackup")));
  EXPECT_EQ(PropertiesBytes(), PortsFile({"LMVPRT001"}));
}

TEST_F(InitializeTest, ACompleteBackupStandsInForAMissingFile) {
  WriteBytes(data_.File("qlx.propertiesbackup"), PortsFile({"LMVPRT007"}));
  EXPECT_EQ(Ports(), std::vector<U>{u"LMVPRT007"});
  EXPECT_FALSE(Exists(data_.File("qlx.propertiesbackup")));
}

TEST_F(InitializeTest, ADamagedBackupIsIgnored) {
  WriteProperties(PortsFile({"LMVPRT001"}));
  for (const char* corpus : {"damaged-truncated.properties", "damaged-two-roots.properties"}) {
    SCOPED_TRACE(corpus);
    const std::string backup = ReadBytes(CorpusPath(corpus));
    WriteBytes(data_.File("qlx.propertiesbackup"), backup);
    EXPECT_EQ(Ports(), std::vector<U>{u"LMVPRT001"});
    EXPECT_EQ(ReadBytes(data_.File("qlx.propertiesbackup")), backup);
  }
  // The next save overwrites the left-over file and swaps it in.
  EXPECT_EQ(AddPort(), u"LMVPRT002");
  EXPECT_FALSE(Exists(data_.File("qlx.propertiesbackup")));
}

TEST_F(InitializeTest, TheCapabilityFileIsRecoveredToo) {
  WriteBytes(data_.File("qlx.portcapabilitybackup"),
             "<xmlroot>\r\n<type value=\"BaudRate\">\r\n"
             "<property id=\"default\" valuetype=\"number\" value=\"38400\"/>\r\n</type>\r\n</xmlroot>\r\n");
  uint32_t value = 0;
  ASSERT_EQ(QLX_GetPortCapabilityDefault(nullptr, 5, &value), QLX_OK);
  EXPECT_EQ(value, 38400u);
  EXPECT_FALSE(Exists(data_.File("qlx.portcapabilitybackup")));
}

// The data folder is made once per process; one removed while the process runs is made again by
// the next call that opens a file in it, whether it reads, adds or finds nothing to read.
TEST_F(InitializeTest, ADataFolderRemovedWhileTheProcessRunsIsMadeAgain) {
  struct Case {
    const char* what;
    std::function<uint32_t()> call;
    uint32_t rc;
    bool fileAfter;
  };
  const Case cases[] = {
      {"a read of the missing file", [] {
         uint32_t count = 0;
         return QLX_EnumPortName(nullptr, &count, nullptr);
       }, QLX_OK, false},
      {"an add that creates the file", [] {
         QLX_CHAR name[10];
         uint32_t count = 10;
         return QLX_AddPort(nullptr, &count, name);
       }, QLX_OK, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(AddPort(), u"LMVPRT001");  // the folder is made, and known to this process
    std::filesystem::remove_all(data_.Root() / "zorvel");
    EXPECT_EQ(c.call(), c.rc);
    EXPECT_TRUE(std::filesystem::is_directory(data_.DataDir()));
    EXPECT_EQ(Exists(PropertiesPath()), c.fileAfter);
    if (c.fileAfter) {
      EXPECT_EQ(Ports(), std::vector<U>{u"LMVPRT001"});
    }
    std::filesystem::remove_all(data_.Root() / "zorvel");
  }
}

std::mutex g_recordsMutex;
std::vector<std::string> g_records;

void CollectRecord(const std::u16string& record) {
  std::lock_guard<std::mutex> guard(g_recordsMutex);
  g_records.push_back(U8(record));
}

class RecordScope {
 public:
  RecordScope() {
    g_records.clear();
    CLogWrapper::SetRecordSinkForTesting(CollectRecord);
  }
  ~RecordScope() { CLogWrapper::SetRecordSinkForTesting(nullptr); }
  std::vector<std::string> Records() const {
    std::lock_guard<std::mutex> guard(g_recordsMutex);
    return g_records;
  }
};

// Also when the capability file is opened for the default of a setting.
TEST_F(InitializeTest, AMissingFileIsRecordedAsAFailedOpen) {
  const U port = AddPort();
  const std::string record =
      "API,:0,,fopen,ffffffff,20000005,CLocalPortConfig::Initialize,\"\"\"qlx.portcapability\"\"\"";
  for (bool forDefault : {false, true}) {
    SCOPED_TRACE(forDefault);
    RecordScope records;
    uint32_t value = 0;
    EXPECT_EQ(forDefault ? QLX_GetPortConfigNumber(nullptr, Q(port), 5, &value)
                         : QLX_GetPortCapabilityDefault(nullptr, 5, &value),
              QLX_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(records.Records(), std::vector<std::string>{record});
  }
}

// A file that exists but cannot be read gives the open's own code, which the exports do not
// translate, and one "fopen" record; a missing folder counts as a missing file.
TEST_F(InitializeTest, OpenErrorsOfAnExistingFile) {
  WriteProperties(PortsFile({"LMVPRT001"}));
  struct Case {
    platform::ErrorKind error;
    uint32_t rc;
  };
  const Case cases[] = {
      {platform::ErrorKind::kAccessDenied, QLX_ERR_FILE_ACCESS_DENIED},
      {platform::ErrorKind::kSharingViolation, QLX_ERR_FILE_BUSY},
      {platform::ErrorKind::kNoSpace, QLX_ERR_FAILED},
      {platform::ErrorKind::kOther, QLX_ERR_FAILED},
      {platform::ErrorKind::kPathNotFound, QLX_OK},  // translated as a missing file: no ports
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(test::U8(platform::ErrorWords(c.error)));
    RecordScope records;
    uint32_t count = 7;
    {
      FileFaultInjector failing;
      failing.FailEvery(FileOp::kRead, c.error);
      EXPECT_EQ(QLX_EnumPortName(nullptr, &count, nullptr), c.rc);
      EXPECT_GE(failing.Injected(), 1);
    }
    const uint32_t logged = c.rc == QLX_OK ? QLX_ERR_FILE_NOT_FOUND : c.rc;
    char expected[128];
    std::snprintf(expected, sizeof(expected),
                  "API,:0,,fopen,ffffffff,%x,CLocalPortConfig::Initialize,\"\"\"qlx.properties\"\"\"", logged);
    EXPECT_EQ(records.Records(), std::vector<std::string>{expected});
  }
  EXPECT_EQ(PropertiesBytes(), PortsFile({"LMVPRT001"}));
}

// Changes that cannot be saved are reported, and the file keeps its previous content.
TEST_F(InitializeTest, FailedSavesAreReportedAndLeaveTheFileUnchanged) {
  InstallDefaultCapabilities();
  const U port = AddPort();
  ASSERT_EQ(QLX_SetPortConfigNumber(nullptr, Q(port), 5, 2400), QLX_OK);
  ASSERT_EQ(QLX_SetCustomValueNumber(nullptr, Q(port), Q(u"k"), 1), QLX_OK);
  const std::string before = PropertiesBytes();
  const uint8_t one = 1;
  struct Case {
    const char* what;
    std::function<uint32_t()> call;
    uint32_t rc;
  };
  const Case cases[] = {
      {"AddPort",
       [] {
         char16_t name[10];
         uint32_t count = 10;
         return QLX_AddPort(nullptr, &count, Q(name));
       },
       QLX_ERR_FAILED},
      {"SetPortConfigNumber", [&] { return QLX_SetPortConfigNumber(nullptr, Q(port), 5, 1); },
       QLX_ERR_VALUE_UNAVAILABLE},
      {"SetPortConfigString", [&] { return QLX_SetPortConfigString(nullptr, Q(port), 4, Q(u"m")); },
       QLX_ERR_VALUE_UNAVAILABLE},
      {"SetCustomValueNumber", [&] { return QLX_SetCustomValueNumber(nullptr, Q(port), Q(u"k"), 2); }, QLX_ERR_FAILED},
      {"SetCustomValueString", [&] { return QLX_SetCustomValueString(nullptr, Q(port), Q(u"s"), Q(u"v")); },
       QLX_ERR_FAILED},
      {"SetCustomValueBinary", [&] { return QLX_SetCustomValueBinary(nullptr, Q(port), Q(u"b"), 1, &one); },
       QLX_ERR_FAILED},
      // A removal that was not saved is no success: the file still holds what was to go.
      {"DelPort", [&] { return QLX_DelPort(nullptr, Q(port)); }, QLX_ERR_FAILED},
      {"DelPortConfig", [&] { return QLX_DelPortConfig(nullptr, Q(port), 5); }, QLX_ERR_FAILED},
      {"DelCustomValue", [&] { return QLX_DelCustomValue(nullptr, Q(port), Q(u"k")); }, QLX_ERR_FAILED},
      // Nothing to remove needs no save.
      {"DelPort of a missing port", [] { return QLX_DelPort(nullptr, Q(u"LMVPRT009")); }, QLX_OK},
      {"DelPortConfig of an unset setting", [&] { return QLX_DelPortConfig(nullptr, Q(port), 7); }, QLX_OK},
      {"DelCustomValue of a missing key", [&] { return QLX_DelCustomValue(nullptr, Q(port), Q(u"x")); }, QLX_OK},
  };
  for (FileOp operation : {FileOp::kWrite, FileOp::kReplace}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << " " << FileOpName(operation));
      {
        FileFaultInjector failing;
        failing.FailEvery(operation, platform::ErrorKind::kNoSpace);
        EXPECT_EQ(c.call(), c.rc);
        EXPECT_EQ(failing.Injected(), c.rc == QLX_OK ? 0 : 1);
        EXPECT_EQ(PropertiesBytes(), before);
      }
      // A replacement that failed leaves the complete temporary file, which the next open would
      // swap in; it is not what this test is about.
      std::error_code ec;
      std::filesystem::remove(data_.File("qlx.propertiesbackup"), ec);
    }
  }
  EXPECT_EQ(Number(port, 5), 2400u);
  EXPECT_EQ(CustomKeys(port), std::vector<U>{u"k"});
}

// A file that fails the document check answers nothing: every read fails with 0x80000001 and
// leaves its outputs as they were (never an empty list or a default read from what parsed), every
// write is refused the same way, and the file keeps its bytes.
TEST_F(InitializeTest, DamagedFilesAreRefusedAndLeftUntouched) {
  InstallDefaultCapabilities();
  const std::string damaged[] = {
      ReadBytes(CorpusPath("damaged-truncated.properties")),
      ReadBytes(CorpusPath("damaged-two-roots.properties")),
      ReadBytes(CorpusPath("damaged-not-xml.properties")),
      ReadBytes(CorpusPath("damaged-bad-utf8.properties")),
      "<root>\r\n<type value=\"LMVPRT001\"></type>\r\n</root>\r\n",
      "<xmlroot>\r\n<type value=\"LMVPRT001></type>\r\n</xmlroot>\r\n",
      "<xmlroot>\r\n<type value=\"LMVPRT001\">\r\n<property id=\"BaudRate\" valuetype=\"number\" "
      "value=\"4800\"/>\r\n</type>\r\n",
  };
  const QLX_CHAR* port = Q(u"LMVPRT001");
  const QLX_CHAR* key = Q(u"k");
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(bytes.substr(0, 40));
    WriteProperties(bytes);
    uint32_t count = 7;
    uint32_t value = 0xEEEEu;
    char16_t text[16] = {u'x'};
    uint8_t binary[4] = {0xEE};
    EXPECT_EQ(QLX_EnumPortName(nullptr, &count, Q(text)), QLX_ERR_FAILED);
    EXPECT_EQ(QLX_GetPortConfigNumber(nullptr, port, 5, &value), QLX_ERR_FAILED);
    EXPECT_EQ(QLX_GetPortConfigString(nullptr, port, 4, &count, Q(text)), QLX_ERR_FAILED);
    EXPECT_EQ(QLX_GetPortCapabilityValue(nullptr, port, 21, 0, &value), QLX_ERR_FAILED);
    EXPECT_EQ(QLX_EnumCustomValue(nullptr, port, &count, Q(text)), QLX_ERR_FAILED);
    EXPECT_EQ(QLX_GetCustomValueNumber(nullptr, port, key, &value), QLX_ERR_FAILED);
    EXPECT_EQ(QLX_GetCustomValueString(nullptr, port, key, &count, Q(text)), QLX_ERR_FAILED);
    EXPECT_EQ(QLX_GetCustomValueBinary(nullptr, port, key, &count, binary), QLX_ERR_FAILED);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(value, 0xEEEEu);
    EXPECT_EQ(text[0], u'x');
    EXPECT_EQ(binary[0], 0xEE);
    count = 16;
    EXPECT_EQ(QLX_AddPort(nullptr, &count, Q(text)), QLX_ERR_FAILED);
    EXPECT_EQ(QLX_SetPortConfigNumber(nullptr, port, 9, 2), QLX_ERR_FAILED);
    EXPECT_EQ(QLX_SetCustomValueString(nullptr, port, key, Q(u"v")), QLX_ERR_FAILED);
    EXPECT_EQ(QLX_DelPort(nullptr, port), QLX_ERR_FAILED);
    EXPECT_EQ(PropertiesBytes(), bytes);
  }
}

// Files that pass the check but hold pieces the library did not write still answer, and a
// change never loses a port that could be read before it.
TEST_F(InitializeTest, OddButWellFormedFilesKeepTheirReadablePorts) {
  InstallDefaultCapabilities();
  const std::string cases[] = {
      ReadBytes(CorpusPath("damaged-empty.properties")),
      ReadBytes(CorpusPath("damaged-duplicate-ports.properties")),
      "<xmlroot>\r\n<type value=\"LMVPRT001\"></type>\r\n<type><property id=\"BaudRate\" valuetype=\"number\" "
      "value=\"1\"/></type>\r\n<type value=\"LMVPRT002\"></type>\r\n</xmlroot>\r\n",
      "<xmlroot>\r\n<type value=\"LMVPRT001\">\r\n<property id=\"BaudRate\" value=\"4800\"/>\r\n"
      "<custom id=\"k\" value=\"v\"/>\r\n</type>\r\n</xmlroot>\r\n",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.substr(0, 40));
    WriteProperties(bytes);
    const std::vector<U> before = Ports();
    for (const U& port : before) {
      uint32_t rc = 0;
      Number(port, 5, &rc);
      EXPECT_TRUE(rc == QLX_OK || rc == QLX_ERR_VALUE_UNAVAILABLE) << std::hex << rc;
    }
    const U added = AddPort();
    for (const U& port : before) {
      EXPECT_EQ(QLX_SetPortConfigNumber(nullptr, Q(port), 9, 2), QLX_OK);
      EXPECT_EQ(QLX_SetCustomValueString(nullptr, Q(port), Q(u"k2"), Q(u"v")), QLX_OK);
    }
    const std::vector<U> after = Ports();
    for (const U& port : before) {
      EXPECT_NE(std::find(after.begin(), after.end(), port), after.end()) << U8(port);
    }
    EXPECT_NE(std::find(after.begin(), after.end(), added), after.end());
  }
}

TEST_F(InitializeTest, DuplicatePortsAddressTheFirst) {
  InstallDefaultCapabilities();
  data_.InstallCorpus("damaged-duplicate-ports.properties", "qlx.properties");
  EXPECT_EQ(Ports(), (std::vector<U>{u"LMVPRT001", u"LMVPRT001"}));
  EXPECT_EQ(Number(u"LMVPRT001", 5), 1u);
  ASSERT_EQ(QLX_SetPortConfigNumber(nullptr, Q(u"LMVPRT001"), 5, 3), QLX_OK);
  EXPECT_EQ(Number(u"LMVPRT001", 5), 3u);
  EXPECT_NE(PropertiesBytes().find("value=\"2\""), std::string::npos);
  EXPECT_EQ(AddPort(), u"LMVPRT002");
}

TEST_F(InitializeTest, ALeafWithoutAValueTypeIsNoValue) {
  InstallDefaultCapabilities();
  WriteProperties(
      "<xmlroot>\r\n<type value=\"LMVPRT001\">\r\n<property id=\"BaudRate\" value=\"4800\"/>\r\n"
      "<custom id=\"k\" value=\"v\"/>\r\n</type>\r\n</xmlroot>\r\n");
  EXPECT_EQ(Number(u"LMVPRT001", 5), 9600u);
  uint32_t count = 8;
  char16_t text[8];
  EXPECT_EQ(QLX_GetCustomValueString(nullptr, Q(u"LMVPRT001"), Q(u"k"), &count, Q(text)),
            QLX_ERR_CUSTOM_VALUE_NOT_FOUND);
  EXPECT_EQ(CustomKeys(u"LMVPRT001"), std::vector<U>{u"k"});
}

// A port element without a name cannot be addressed and is not listed (an empty name would end
// the list early); the ports after it stay visible.
TEST_F(InitializeTest, APortWithoutANameIsNotListed) {
  WriteProperties(
      "<xmlroot>\r\n<type value=\"LMVPRT001\"></type>\r\n<type></type>\r\n<type value=\"LMVPRT003\"></type>\r\n"
      "</xmlroot>\r\n");
  EXPECT_EQ(Ports(), (std::vector<U>{u"LMVPRT001", u"LMVPRT003"}));
  EXPECT_EQ(AddPort(), u"LMVPRT002");
  EXPECT_NE(PropertiesBytes().find("<type></type>"), std::string::npos);
}

// The back-end used directly, as the service does: the same codes without the exports' checks.
TEST_F(InitializeTest, BackEndUsedDirectly) {
  {
    CLocalPortConfig config;
    EXPECT_EQ(config.Initialize(u"qlx.properties", false), QLX_ERR_FILE_NOT_FOUND);
    IPortConfig::Names names;
    // Nothing was opened, so nothing can be answered, not even "nothing to delete".
    EXPECT_EQ(config.EnumPortName(names), QLX_ERR_FAILED);
    EXPECT_EQ(config.DelPortConfig(u"LMVPRT001", 5), QLX_ERR_FAILED);
    EXPECT_EQ(config.DelCustomValue(u"LMVPRT001", u"k"), QLX_ERR_FAILED);
  }
  {
    CLocalPortConfig config;
    EXPECT_EQ(config.Initialize(nullptr, true), QLX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(config.Initialize(u"", true), QLX_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(config.Initialize(u"qlx.properties", true), QLX_OK);
    EXPECT_EQ(config.Initialize(u"qlx.properties", true), QLX_ERR_FAILED);
    EXPECT_EQ(PropertiesBytes(), "<xmlroot/>\r\n");
    EXPECT_EQ(config.FindPort(u"LMVPRT001"), QLX_ERR_PORT_NOT_FOUND);
    std::u16string name;
    ASSERT_TRUE(config.GeneratePortName(name));
    EXPECT_EQ(name, u"LMVPRT001");
    EXPECT_EQ(config.SetCustomValueBinary(u"LMVPRT001", u"k", 1, nullptr), QLX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(config.GetPortConfigNumber(u"LMVPRT001", 5, nullptr), QLX_ERR_INVALID_ARGUMENT);
  }
}

}  // namespace
}  // namespace qlx::test
