/*
 * Checks the text of CLogWrapper's records and its binding to a logging library loaded at run
 * time. The record tests install a sink, so what each logging call builds can be compared as one
 * string, while LogFields calls the static formatters directly. The binding tests load a
 * replacement library, pass its module handle to Initialize and read back through its MWK_Test*
 * entry points what arrived. Call counts and the status to return live in that library and not in
 * a test, so the tests compare counts with earlier ones and put the status back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log_wrapper.h"
#include "qlx/qlx.h"
#include "support/test_support.h"
#include "platform/module.h"

namespace qlx {
namespace {

// The sink is a plain function without a context argument, so it finds the running fixture's
// vector through this pointer. While it is null, Capture drops the record.
std::vector<std::u16string>* g_seen = nullptr;
void Capture(const std::u16string& record) {
  if (g_seen != nullptr) g_seen->push_back(record);
}

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = &seen_;
    CLogWrapper::SetRecordSinkForTesting(Capture);
  }
  // The sink goes first, then the pointer, because seen_ dies with the fixture and no later record
  // may be written to it.
  void TearDown() override {
    CLogWrapper::SetRecordSinkForTesting(nullptr);
    g_seen = nullptr;
  }
  // An empty result means that nothing was logged, so a missing record fails the comparison
  // instead of reading back() of an empty vector.
  std::string Last() const { return seen_.empty() ? std::string() : test::U8(seen_.back()); }
  std::vector<std::u16string> seen_;
  CLogWrapper log_;
};

TEST_F(RecordTest, RecordLayouts) {
  log_.InfoLog(kNoLogId, 0, u"CConnection::SendReconnectEvent", nullptr);
  EXPECT_EQ(Last(), "Info,:0,,CConnection::SendReconnectEvent");
  log_.ErrorLog(kNoLogId, 0, u"F", u"Timeout");
  EXPECT_EQ(Last(), "Error,:0,:0,,F,Timeout");
  log_.ThreadLog(kNoLogId, 0, u"T", true);
  EXPECT_EQ(Last(), "Thread,:0,,T,End");
  log_.ThreadLog(kNoLogId, 0, u"CConnectionManager::SendThread", false);
  EXPECT_EQ(Last(), "Thread,:0,,CConnectionManager::SendThread,Start");
  // Items come as a code followed by its value. The string item gets its own quotes, "a,b", and
  // the field is then quoted again with the inner quotes doubled, which gives three on each side.
  // The number 10 is written in hex as a.
  log_.APILog(kNoLogId, 0, u"fopen", 0xFFFFFFFFu, 0x20000005u, u"CLocalPortConfig::Initialize", kItemStr,
              u"a,b", kItemNum, 10u, kItemEnd);
  EXPECT_EQ(Last(), "API,:0,,fopen,ffffffff,20000005,CLocalPortConfig::Initialize,\"\"\"a,b\"\"\",a");
  // The id is hex without a prefix and the second argument follows the colon. With kNoLogId, as
  // above, the part before the colon stays empty.
  log_.InfoLog(0x100000002ull, 3, u"F", u"%x", 2u);
  EXPECT_EQ(Last(), "Info,100000002:3,,F,2");
}

TEST_F(RecordTest, MessagesAreFormattedAndQuoted) {
  struct Case {
    const char16_t* format;
    unsigned value;
    const char* expected;
  };
  // A message with a comma or a quote is quoted as a whole and its inner quotes are doubled; one
  // without them stays bare, like Alloc(fffffff0). In the last case 0xAB is 171, which %5u pads to
  // five places and %-3u fills exactly.
  const Case cases[] = {
      {u"TCPReceiveSizeError SpecifiedSize: %u, MaxSize: %u", 70000u,
       "Error,:0,:0,,F,\"TCPReceiveSizeError SpecifiedSize: 70000, MaxSize: 16\""},
      {u"Alloc(%x)", 0xFFFFFFF0u, "Error,:0,:0,,F,Alloc(fffffff0)"},
      {u"say \"%u\"", 7u, "Error,:0,:0,,F,\"say \"\"7\"\"\""},
      {u"%08x|%5u|%-3u|%%", 0xABu, "Error,:0,:0,,F,000000ab|  171|171|%"},
  };
  // The number of arguments must match the conversions in the format, and the table holds only one
  // value, so the format's text selects the call: two arguments for MaxSize, three for %5u,
  // otherwise one.
  for (const Case& c : cases) {
    if (std::u16string(c.format).find(u"MaxSize") != std::u16string::npos) {
      log_.ErrorLog(kNoLogId, 0, u"F", c.format, c.value, 16u);
    } else if (std::u16string(c.format).find(u"%5u") != std::u16string::npos) {
      log_.ErrorLog(kNoLogId, 0, u"F", c.format, c.value, c.value, c.value);
    } else {
      log_.ErrorLog(kNoLogId, 0, u"F", c.format, c.value);
    }
    EXPECT_EQ(Last(), c.expected);
  }
  log_.InfoLog(kNoLogId, 0, u"F", u"%s and %d", u"text", -5);
  EXPECT_EQ(Last(), "Info,:0,,F,text and -5");
}

TEST_F(RecordTest, LongMessagesAreCut) {
  const std::u16string long_text(5000, u'x');
  log_.InfoLog(kNoLogId, 0, u"F", u"%s", long_text.c_str());
  const std::string prefix = "Info,:0,,F,";
  // Only the message is cut, to 1023 units; the 11 characters of the prefix are not counted, so
  // the whole record has 1034.
  ASSERT_EQ(Last().size(), prefix.size() + 1023);
}

TEST(LogFields, Formatting) {
  const uint64_t big = 0x100000000ull, allOnes32 = 0xFFFFFFFFull, negUpper = 0xFFFFFFFF00000005ull;
  const uint32_t ten = 10;
  // With an upper half of 1, the lower half keeps its eight digits, 00000000; with an upper half
  // of 0, only the lower half is written.
  EXPECT_EQ(CLogWrapper::MakeNum64(&big), u"100000000");
  EXPECT_EQ(CLogWrapper::MakeNum64(&allOnes32), u"ffffffff");
  EXPECT_EQ(CLogWrapper::MakeNum64(&negUpper), u"5") << "a negative upper half is not shown";
  EXPECT_EQ(CLogWrapper::MakeNum64(nullptr), u"NULL");
  EXPECT_EQ(CLogWrapper::MakeNum(&ten), u"a");
  EXPECT_EQ(CLogWrapper::MakeNum(nullptr), u"NULL");
  EXPECT_EQ(CLogWrapper::MakeStr(nullptr, true), u"NULL");
  // The quotes tell the text NULL from a null pointer, which is written bare.
  EXPECT_EQ(CLogWrapper::MakeStr(u"NULL", true), u"\"\"\"NULL\"\"\"");
  EXPECT_EQ(CLogWrapper::MakeStr(u"abc", true), u"\"\"\"abc\"\"\"");
  // With false, quotes appear only where the text needs them, here for the line break.
  EXPECT_EQ(CLogWrapper::MakeStr(u"a\r\nb", false), u"\"a\r\nb\"");
  EXPECT_EQ(CLogWrapper::MakeStr(u"plain", false), u"plain");
  EXPECT_EQ(CLogWrapper::MakeBin(nullptr), u"NULL");
}

TEST_F(RecordTest, ApiItemsOfEveryCode) {
  const uint32_t n32 = 0x2A;
  const uint64_t n64 = 0x1F, handle = 0x44, none = ~0ull;
  // A handle of all ones is logged as an empty field, hence the two commas after 10. A null
  // pointer item is logged as NULL instead.
  log_.APILog(kNoLogId, 0, u"X", 1u, 2u, u"F", kItemNum64, uint64_t{0x10}, kItemHandle, none, kItemHandle, handle,
              kItemNumPtr, &n32, kItemNum64Ptr, &n64, kItemHandlePtr, static_cast<const uint64_t*>(nullptr),
              kItemHandlePtr, &handle, kItemBin, static_cast<const void*>(nullptr), kItemEnd);
  EXPECT_EQ(Last(), "API,:0,,X,1,2,F,10,,44,2a,1f,NULL,44,NULL");
  // The second and third codes of a kind log like the first.
  log_.APILog(kNoLogId, 0, u"X", 1u, 2u, u"F", kItemNum64Alt, uint64_t{0x11}, kItemNum64Alt2, uint64_t{0x12},
              kItemNum64PtrAlt, &n64, kItemNum64PtrAlt2, &handle, kItemStrPtr, u"s", kItemEnd);
  EXPECT_EQ(Last(), "API,:0,,X,1,2,F,11,12,1f,44,\"\"\"s\"\"\"");
  // An unknown code ends the list like the end code.
  log_.APILog(kNoLogId, 0, u"X", 1u, 2u, u"F", kItemNum, 1u, 777u, kItemNum, 2u, kItemEnd);
  EXPECT_EQ(Last(), "API,:0,,X,1,2,F,1");
  log_.APILog(kNoLogId, 0, u"X", 1u, 2u, u"F", kItemEnd);
  EXPECT_EQ(Last(), "API,:0,,X,1,2,F");
}

// ---- binding to the outside library ----

struct Replacement {
  platform::ModuleHandle module = nullptr;
  void (*setInitStatus)(uint32_t) = nullptr;
  int (*last)(char16_t*, int, char16_t*, int) = nullptr;
  int (*calls)(int*, int*) = nullptr;
  // If the module does not load, the entry points stay null, so a test asserts on them before it
  // calls one.
  explicit Replacement(const char* path) {
    module = platform::LoadModuleByPath(test::HostPath(path));
    if (module == nullptr) return;
    setInitStatus = reinterpret_cast<void (*)(uint32_t)>(platform::FindEntryPoint(module, "MWK_TestSetInitStatus"));
    last = reinterpret_cast<int (*)(char16_t*, int, char16_t*, int)>(platform::FindEntryPoint(module, "MWK_TestLast"));
    calls = reinterpret_cast<int (*)(int*, int*)>(platform::FindEntryPoint(module, "MWK_TestCalls"));
  }
  ~Replacement() { platform::UnloadModule(module); }
};

TEST(LogBinding, BindsBesideTheModuleAndDeliversRecords) {
  Replacement mwk(QLX_MWK_PATH);
  ASSERT_NE(mwk.module, nullptr);
  ASSERT_NE(mwk.last, nullptr);
  int init0 = 0, term0 = 0;
  // The library may already have counted calls from another test in this process, so later checks
  // are relative to these values.
  mwk.calls(&init0, &term0);
  {
    // The inner scope ends the wrapper's life while mwk still keeps the library loaded, so the
    // call made by its destructor can be counted afterwards.
    CLogWrapper log;
    ASSERT_EQ(log.Initialize(mwk.module, u"qlx-test"), 0u);
    EXPECT_TRUE(log.IsBound());
    // The second name must not replace the first: the record below still arrives under qlx-test,
    // and the initialisation count rises by one only.
    EXPECT_EQ(log.Initialize(mwk.module, u"other"), 0u) << "a bound instance stays as it is";
    log.InfoLog(kNoLogId, 0, u"F", u"hello");
    char16_t record[128], app[32];
    const int count = mwk.last(record, 128, app, 32);
    EXPECT_GE(count, 1);
    EXPECT_EQ(std::u16string(record), u"Info,:0,,F,hello");
    EXPECT_EQ(std::u16string(app), u"qlx-test");
    int init = 0, term = 0;
    mwk.calls(&init, &term);
    EXPECT_EQ(init, init0 + 1) << "bound once";
  }
  int init = 0, term = 0;
  mwk.calls(&init, &term);
  EXPECT_EQ(term, term0 + 1) << "the destructor lets the library go";
}

TEST(LogBinding, FailedInitialisationLeavesItUnbound) {
  Replacement mwk(QLX_MWK_PATH);
  ASSERT_NE(mwk.setInitStatus, nullptr);
  // MWK_Initialize now returns this status, and the wrapper must hand it on unchanged.
  mwk.setInitStatus(0x1234);
  CLogWrapper log;
  EXPECT_EQ(log.Initialize(mwk.module, u"app"), 0x1234u);
  EXPECT_FALSE(log.IsBound());
  // The status belongs to the library, which can outlast this test if something else keeps it
  // loaded, so it is set back to success.
  mwk.setInitStatus(0);
}

TEST(LogBinding, MissingEntryPointOrLibrary) {
  Replacement incomplete(QLX_MWK_INCOMPLETE_PATH);
  ASSERT_NE(incomplete.module, nullptr);
  CLogWrapper log;
  // A library without one of the needed entry points gives the same result as no library at all,
  // and the wrapper stays unbound.
  EXPECT_EQ(log.Initialize(incomplete.module, u"app"), QLX_ERR_FILE_NOT_FOUND);
  EXPECT_FALSE(log.IsBound());
  // The test program's own folder holds no logging library.
  EXPECT_EQ(log.Initialize(platform::OwnModule(), u"app"), QLX_ERR_FILE_NOT_FOUND);
  EXPECT_FALSE(log.IsBound());
}

TEST(LogBinding, ARelativeNameIsNeverLoaded) {
  // A bare file name would leave the choice of folder to the system loader's search, so it is
  // refused, as is an empty path.
  EXPECT_EQ(platform::LoadModuleByPath(platform::ModuleFileName(u"MerriwickA64")), nullptr);
  EXPECT_EQ(platform::LoadModuleByPath(u""), nullptr);
}

// The tests above bind only instances of their own, so the shared one must still be unbound.
TEST(LogBinding, TheLibraryWideInstanceIsUnbound) { EXPECT_FALSE(LibraryLog().IsBound()); }

}  // namespace
}  // namespace qlx
