// The port list through the exports: creation of the file, name generation, listing, deletion.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "local/local_test_util.h"

namespace qlx::test {
namespace {

using U = std::u16string;

// NULL and "" both select the local back-end; the main paths run with each.
class PortListTest : public LocalTest, public ::testing::WithParamInterface<const char16_t*> {
 protected:
  // gtest sets the parameter before it constructs the fixture, so GetParam() can already be used
  // here.
  PortListTest() : LocalTest(Q(GetParam())) {}
};

INSTANTIATE_TEST_SUITE_P(Targets, PortListTest, ::testing::Values(nullptr, u""),
                         [](const ::testing::TestParamInfo<const char16_t*>& info) {
                           // The suffix becomes part of the test name, where gtest accepts letters
                           // and digits only and needs each one to be unique.
                           return info.param == nullptr ? std::string("Null") : std::string("Empty");
                         });

TEST_P(PortListTest, FirstAddPortCreatesTheFileWithPortOne) {
  ASSERT_FALSE(Exists(PropertiesPath()));
  // Nine characters and the NUL fill the 10 units exactly. The filler shows that the NUL was
  // written by the call.
  char16_t name[10];
  std::fill(std::begin(name), std::end(name), u'#');
  uint32_t count = 10;
  ASSERT_EQ(QLX_AddPort(target_, &count, Q(name)), QLX_OK);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(U(name), u"LMVPRT001");
  EXPECT_EQ(PropertiesBytes(), "<xmlroot>\r\n<type value=\"LMVPRT001\"></type>\r\n</xmlroot>\r\n");
  EXPECT_FALSE(Exists(data_.File("qlx.propertiesbackup")));
}

TEST_P(PortListTest, WithoutAFileNothingIsCreatedAndNothingIsFound) {
  // A start value other than 0 shows that the call sets the count itself.
  uint32_t count = 77;
  EXPECT_EQ(QLX_EnumPortName(target_, &count, nullptr), QLX_OK);
  EXPECT_EQ(count, 0u);
  // A delete finds its work already done when there is no file, so it succeeds. Reading or writing
  // a value needs the port and reports it as missing. Neither kind may create the file on the way.
  EXPECT_EQ(QLX_DelPort(target_, Q(u"LMVPRT001")), QLX_OK);
  EXPECT_EQ(QLX_DelPortConfig(target_, Q(u"LMVPRT001"), 5), QLX_OK);
  EXPECT_EQ(QLX_DelCustomValue(target_, Q(u"LMVPRT001"), Q(u"k")), QLX_OK);
  uint32_t rc = 0;
  Number(u"LMVPRT001", 5, &rc);
  EXPECT_EQ(rc, QLX_ERR_PORT_NOT_FOUND);
  EXPECT_EQ(QLX_SetCustomValueNumber(target_, Q(u"LMVPRT001"), Q(u"k"), 1), QLX_ERR_PORT_NOT_FOUND);
  EXPECT_FALSE(Exists(PropertiesPath()));
}

TEST_P(PortListTest, NumberingFillsTheSmallestGap) {
  // With 1, 2 and 4 in use the smallest free number is 3, and after that 5. Deleting 1 opens a gap
  // at the front, which is filled before 6 is considered.
  WriteProperties(PortsFile({"LMVPRT001", "LMVPRT002", "LMVPRT004"}));
  EXPECT_EQ(AddPort(), u"LMVPRT003");
  EXPECT_EQ(AddPort(), u"LMVPRT005");
  ASSERT_EQ(QLX_DelPort(target_, Q(u"LMVPRT001")), QLX_OK);
  EXPECT_EQ(AddPort(), u"LMVPRT001");
  // A new port follows the last one in the file.
  EXPECT_EQ(Ports(), (std::vector<U>{u"LMVPRT002", u"LMVPRT004", u"LMVPRT003", u"LMVPRT005", u"LMVPRT001"}));
}

TEST_P(PortListTest, NamesOfOtherFormsDoNotDisturbTheNumbering) {
  // Only the last name counts as a generated one. The others have four digits, lower case, the
  // number 0, a trailing letter, two digits or another stem, so 1 is still free; 2 is taken, which
  // makes 3 the next.
  WriteProperties(PortsFile({"LMVPRT0001", "lmvprt001", "LMVPRT000", "LMVPRT001a", "LMVPRT01", "ABC", "LMVPRT002"}));
  EXPECT_EQ(AddPort(), u"LMVPRT001");
  EXPECT_EQ(AddPort(), u"LMVPRT003");
}

TEST_P(PortListTest, EnumPortNameNeedsEachNameWithItsNulAndOneMore) {
  WriteProperties(PortsFile({"A", "BC"}));
  char16_t buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  uint32_t count = 8;
  ASSERT_EQ(QLX_EnumPortName(target_, &count, Q(buffer)), QLX_OK);
  // "A" takes 2 units with its NUL, "BC" takes 3 and the closing NUL 1, together 6.
  EXPECT_EQ(count, 6u);
  // The explicit length keeps the embedded NULs in the comparison; without it both strings would
  // end after "A".
  EXPECT_EQ(U(buffer, 6), U(u"A\0BC\0\0", 6));
  EXPECT_EQ(buffer[6], u'#');
}

TEST_P(PortListTest, EnumPortNameBufferContract) {
  WriteProperties(PortsFile({"LMVPRT001", "LMVPRT002"}));
  struct Case {
    bool nullBuffer;
    uint32_t capacity;
    uint32_t rc;
  };
  // Two names of 9 characters with their NULs make 20 units, and the closing NUL makes 21. A
  // capacity of 20 is therefore the largest that must be refused.
  const U expected(u"LMVPRT001\0LMVPRT002\0\0", 21);
  for (const Case& c : {Case{true, 64, QLX_ERR_BUFFER_TOO_SMALL}, Case{false, 20, QLX_ERR_BUFFER_TOO_SMALL},
                        Case{false, 21, QLX_OK}, Case{false, 64, QLX_OK}}) {
    SCOPED_TRACE(c.capacity);
    char16_t buffer[64];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    uint32_t count = c.capacity;
    EXPECT_EQ(QLX_EnumPortName(target_, &count, c.nullBuffer ? nullptr : Q(buffer)), c.rc);
    // The needed size is reported in every case, whether the call is refused or has more room than
    // it needs.
    EXPECT_EQ(count, 21u);
    // Comparing 22 units covers one past the list: a successful call must leave that one alone,
    // and a refused call must leave all of them alone.
    EXPECT_EQ(U(buffer, 22), c.rc == QLX_OK ? expected + u"#" : U(22, u'#'));
  }
}

TEST_P(PortListTest, EmptyListNeedsNoRoom) {
  WriteProperties("<xmlroot/>\r\n");
  uint32_t count = 5;
  // A null buffer counts as too small even when 0 units are needed. This code tells an existing
  // empty list from a missing file, which answers QLX_OK.
  EXPECT_EQ(QLX_EnumPortName(target_, &count, nullptr), QLX_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 0u);
  char16_t buffer[2] = {u'#', u'#'};
  count = 0;
  // With a real buffer a capacity of 0 is enough: an empty list has no closing NUL either, so
  // nothing is written.
  EXPECT_EQ(QLX_EnumPortName(target_, &count, Q(buffer)), QLX_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(buffer[0], u'#');
}

TEST_P(PortListTest, AddPortWithTooSmallABufferCreatesNothing) {
  WriteProperties(PortsFile({"LMVPRT001"}));
  const std::string before = PropertiesBytes();
  char16_t name[12];
  std::fill(std::begin(name), std::end(name), u'#');
  // 9 units would hold the characters of the name but not its NUL.
  for (uint32_t capacity : {0u, 9u}) {
    uint32_t count = capacity;
    EXPECT_EQ(QLX_AddPort(target_, &count, Q(name)), QLX_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 10u);
  }
  uint32_t count = 12;
  // The capacity would do here, so the refusal comes from the null buffer alone.
  EXPECT_EQ(QLX_AddPort(target_, &count, nullptr), QLX_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(name[0], u'#');
  EXPECT_EQ(PropertiesBytes(), before);

  // Exact room, then more room: the same name as refused before, then the next one; the
  // buffer is cleared over the needed size only.
  count = 10;
  ASSERT_EQ(QLX_AddPort(target_, &count, Q(name)), QLX_OK);
  EXPECT_EQ(U(name), u"LMVPRT002");
  std::fill(std::begin(name), std::end(name), u'#');
  count = 12;
  ASSERT_EQ(QLX_AddPort(target_, &count, Q(name)), QLX_OK);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(U(name), u"LMVPRT003");
  EXPECT_EQ(name[10], u'#');
}

TEST_P(PortListTest, DelPortOfAMissingNameChangesNothing) {
  WriteProperties(PortsFile({"LMVPRT001"}));
  const std::string before = PropertiesBytes();
  // The first name is not in the file, the second differs from a stored one in case only, and "/"
  // holds no name at all. Each delete succeeds, and the file keeps its bytes.
  EXPECT_EQ(QLX_DelPort(target_, Q(u"LMVPRT002")), QLX_OK);
  EXPECT_EQ(QLX_DelPort(target_, Q(u"lmvprt001")), QLX_OK);
  EXPECT_EQ(QLX_DelPort(target_, Q(u"/")), QLX_OK);
  EXPECT_EQ(PropertiesBytes(), before);
}

TEST_P(PortListTest, DelPortRemovesThePortWithEverythingUnderIt) {
  // The capability file supplies the default of 9600 that the last check reads. The value stored
  // below differs from it, so a setting that outlived its port would show.
  InstallDefaultCapabilities();
  const U port = AddPort();
  const U other = AddPort();
  ASSERT_EQ(QLX_SetPortConfigNumber(target_, Q(port), 5, 19200), QLX_OK);
  ASSERT_EQ(QLX_SetCustomValueString(target_, Q(port), Q(u"k"), Q(u"v")), QLX_OK);
  ASSERT_EQ(QLX_DelPort(target_, Q(port)), QLX_OK);
  EXPECT_EQ(Ports(), std::vector<U>{other});
  EXPECT_EQ(PropertiesBytes(), PortsFile({"LMVPRT002"}));
  // A port added again under the same name starts empty.
  EXPECT_EQ(AddPort(), port);
  EXPECT_EQ(Number(port, 5), 9600u);
}

// DelPort hands the name to the store as a key path: the part before the first '/' names the
// port. Every other operation compares whole names and finds no such port.
TEST_P(PortListTest, SlashInANameOfDelPortAddressesTheFirstComponent) {
  WriteProperties(PortsFile({"LMVPRT001", "LMVPRT002"}));
  uint32_t rc = 0;
  Number(u"LMVPRT001/x", 5, &rc);
  EXPECT_EQ(rc, QLX_ERR_PORT_NOT_FOUND);
  EXPECT_EQ(QLX_SetCustomValueNumber(target_, Q(u"LMVPRT001/x"), Q(u"k"), 1), QLX_ERR_PORT_NOT_FOUND);
  // The delete succeeds for the same name that the calls above did not find, and it removes
  // LMVPRT001.
  ASSERT_EQ(QLX_DelPort(target_, Q(u"LMVPRT001/x")), QLX_OK);
  EXPECT_EQ(Ports(), std::vector<U>{u"LMVPRT002"});
  // Leading slashes are skipped, so the first component here is LMVPRT002.
  ASSERT_EQ(QLX_DelPort(target_, Q(u"//LMVPRT002")), QLX_OK);
  EXPECT_TRUE(Ports().empty());
}

TEST_P(PortListTest, PortNamesAreCaseSensitive) {
  // "Port" and "PORT" differ in case only. Storing a different text under each shows that neither
  // write lands in the other's entry.
  WriteProperties(PortsFile({"LMVPRT001", "Port", "PORT"}));
  uint32_t rc = 0;
  EXPECT_EQ(QLX_SetPortConfigString(target_, Q(u"lmvprt001"), 4, Q(u"x")), QLX_ERR_PORT_NOT_FOUND);
  ASSERT_EQ(QLX_SetPortConfigString(target_, Q(u"Port"), 4, Q(u"lower")), QLX_OK);
  ASSERT_EQ(QLX_SetPortConfigString(target_, Q(u"PORT"), 4, Q(u"upper")), QLX_OK);
  EXPECT_EQ(Text(u"Port", 4), u"lower");
  EXPECT_EQ(Text(u"PORT", 4), u"upper");
  Text(u"port", 4, &rc);
  EXPECT_EQ(rc, QLX_ERR_PORT_NOT_FOUND);
}

class PortLimitsTest : public LocalTest {};

TEST_F(PortLimitsTest, AllNineHundredNinetyNineNamesInUse) {
  std::vector<std::string> names;
  // The descending order keeps the outcome from resting on the position of a name in the file.
  for (int i = 999; i >= 1; --i) names.push_back(GeneratedName(i));
  WriteProperties(PortsFile(names));
  const std::string before = PropertiesBytes();
  char16_t name[10] = {};
  // The buffer has exactly the room for a name, so the refusal can only come from the lack of a
  // free number.
  uint32_t count = 10;
  EXPECT_EQ(QLX_AddPort(nullptr, &count, Q(name)), QLX_ERR_NO_FREE_PORT_NAME);
  EXPECT_EQ(PropertiesBytes(), before);
  EXPECT_EQ(Ports().size(), 999u);
  // With one number free again, that number is found at the end of a full list.
  ASSERT_EQ(QLX_DelPort(nullptr, Q(u"LMVPRT999")), QLX_OK);
  EXPECT_EQ(AddPort(), u"LMVPRT999");
  ASSERT_EQ(QLX_DelPort(nullptr, Q(u"LMVPRT500")), QLX_OK);
  EXPECT_EQ(AddPort(), u"LMVPRT500");
}

TEST_F(PortLimitsTest, LongPortNamesWithinTheListBuffer) {
  // The list needs 5001 units for this name, 10 for LMVPRT001 and 1 for the closing NUL. These
  // 5012 units stay below the 9991 of the fixed buffer, so lookup and numbering work.
  const std::string longName(5000, 'P');
  WriteProperties(PortsFile({longName, "LMVPRT001"}));
  InstallDefaultCapabilities();
  const std::vector<U> ports = Ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], U16(longName));
  ASSERT_EQ(QLX_SetPortConfigNumber(nullptr, Q(U16(longName)), 5, 57600), QLX_OK);
  EXPECT_EQ(Number(U16(longName), 5), 57600u);
  EXPECT_EQ(AddPort(), u"LMVPRT002");
}

// FindPort and the name generation read the list into 9991 units (999 generated names): a list
// that needs more, which only a file written by other means can hold, refuses the per-port
// operations with QLX_ERR_BUFFER_TOO_SMALL and AddPort with QLX_ERR_NO_FREE_PORT_NAME. Listing
// and deleting still work.
TEST_F(PortLimitsTest, PortListBeyondTheFixedBuffer) {
  // 9991 units for this name, 10 for LMVPRT001 and the closing NUL make 10002, more than the 9991
  // available.
  const std::string longName(9990, 'P');
  WriteProperties(PortsFile({"LMVPRT001", longName}));
  // Ports() sizes its buffer by the count from the first call, so the fixed limit does not apply
  // to it.
  EXPECT_EQ(Ports().size(), 2u);
  uint32_t rc = 0;
  Number(u"LMVPRT001", 5, &rc);
  EXPECT_EQ(rc, QLX_ERR_BUFFER_TOO_SMALL);
  char16_t name[10];
  uint32_t count = 10;
  EXPECT_EQ(QLX_AddPort(nullptr, &count, Q(name)), QLX_ERR_NO_FREE_PORT_NAME);
  // Without the long name the list needs only 11 units, and the numbering works again.
  ASSERT_EQ(QLX_DelPort(nullptr, Q(U16(longName))), QLX_OK);
  EXPECT_EQ(AddPort(), u"LMVPRT002");
}

TEST_F(PortLimitsTest, NineHundredNinetyNineGeneratedNamesFitTheListBufferExactly) {
  std::vector<std::string> names;
  for (int i = 1; i <= 999; ++i) names.push_back(GeneratedName(i));
  WriteProperties(PortsFile(names));
  uint32_t count = 0;
  EXPECT_EQ(QLX_EnumPortName(nullptr, &count, nullptr), QLX_ERR_BUFFER_TOO_SMALL);
  // 999 names of 10 units each and the closing NUL: 999 * 10 + 1 = 9991.
  EXPECT_EQ(count, 9991u);
  // The last port of the list is the one used, so the lookup must have read the full buffer to its
  // end.
  ASSERT_EQ(QLX_SetPortConfigNumber(nullptr, Q(u"LMVPRT999"), 7, 8), QLX_OK);
  EXPECT_EQ(Number(u"LMVPRT999", 7), 8u);
}

// The library-wide lock and the file lock together: threads that add ports at the same time all
// get names of their own, and none of the ports is lost.
TEST_F(PortLimitsTest, ConcurrentAddPortsGetDistinctNames) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread appends only to its own element, so the
  // results need no lock.
  std::vector<std::vector<U>> got(kThreads);
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it. The rest can be captured by
    // reference, since the threads are joined before those variables go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        char16_t name[10] = {};
        uint32_t count = 10;
        if (QLX_AddPort(nullptr, &count, Q(name)) != QLX_OK) ++failures;
        got[t].push_back(name);
      }
    });
  }
  // `got` may be read only after all the joins.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // The set drops duplicates, so 4 * 5 = 20 entries mean that no name was given out twice. The
  // port list is checked as well, because an overwritten update of the file would leave fewer than
  // 20 ports there.
  std::set<U> distinct;
  for (const auto& names : got) distinct.insert(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(Ports().size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace qlx::test
