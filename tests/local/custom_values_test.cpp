// Custom values through the exports: the three kinds, keys with '/', the "PortConnector." keys,
// the buffer contracts and the failures of reads and writes.
#include <gtest/gtest.h>

#include <algorithm>

#include "local/local_test_util.h"

namespace qlx::test {
namespace {

using U = std::u16string;

// Runs each custom-value test twice, once with a null target and once with an empty one, through
// the exported functions. Before each test SetUp adds a port and keeps its name, and the tests
// then write, list, read and delete values under that port. Results are checked through return
// codes, through the output buffers and, where a call must change nothing, through the raw bytes
// of the properties file. Output variables are often preset to marker values, so that a failing
// call which still writes to them is noticed.
class CustomValuesTest : public LocalTest, public ::testing::WithParamInterface<const char16_t*> {
 protected:
  CustomValuesTest() : LocalTest(Q(GetParam())) {}
  void SetUp() override { port_ = AddPort(); }

  // Reads through a zeroed buffer of 256 units and returns the text up to the first null. Without
  // rc the read must succeed, but a failure does not stop the test; with rc the code goes to the
  // caller, who must judge it, since the returned text alone cannot tell a missing value from an
  // empty one.
  U String(const U& key, uint32_t* rc = nullptr) {
    char16_t buffer[256] = {};
    uint32_t count = 256;
    const uint32_t result = QLX_GetCustomValueString(target_, Q(port_), Q(key), &count, Q(buffer));
    if (rc != nullptr) {
      *rc = result;
    } else {
      EXPECT_EQ(result, QLX_OK);
    }
    return buffer;
  }

  // Name of the port added in SetUp. On an empty store it is LMVPRT001, which the tests that
  // compare whole file contents rely on.
  U port_;
};

// The parameters are told apart by pointer, not by content. They need names of their own because
// gtest accepts only unique, alphanumeric suffixes.
INSTANTIATE_TEST_SUITE_P(Targets, CustomValuesTest, ::testing::Values(nullptr, u""),
                         [](const ::testing::TestParamInfo<const char16_t*>& info) {
                           return info.param == nullptr ? std::string("Null") : std::string("Empty");
                         });

TEST_P(CustomValuesTest, EachKindRoundTripsAndIsListedInOrderOfCreation) {
  // The zero byte comes first, so any handling that stopped at a terminator would lose the whole
  // value.
  const uint8_t bytes[] = {0x00, 0xFF, 0x10, 0x80, 0x7F};
  ASSERT_EQ(QLX_SetCustomValueNumber(target_, Q(port_), Q(u"n"), 0xFFFFFFFFu), QLX_OK);
  // Angle brackets, quotes and a line break all have a meaning in XML, so this text survives only
  // if it is escaped on saving and restored on reading.
  ASSERT_EQ(QLX_SetCustomValueString(target_, Q(port_), Q(u"s"), Q(u"a<b \"c\"\r\nd")), QLX_OK);
  ASSERT_EQ(QLX_SetCustomValueBinary(target_, Q(port_), Q(u"b"), 5, bytes), QLX_OK);
  ASSERT_EQ(QLX_SetCustomValueNumber(target_, Q(port_), Q(u"zero"), 0), QLX_OK);
  // Creation order differs from sorted order here: sorting would put "b" first.
  EXPECT_EQ(CustomKeys(port_), (std::vector<U>{u"n", u"s", u"b", u"zero"}));

  uint32_t value = 0;
  ASSERT_EQ(QLX_GetCustomValueNumber(target_, Q(port_), Q(u"n"), &value), QLX_OK);
  // Numbers do not round-trip over the full unsigned range: 0xFFFFFFFF comes back as 0x7FFFFFFF,
  // the largest signed 32-bit value.
  EXPECT_EQ(value, 0x7FFFFFFFu);
  ASSERT_EQ(QLX_GetCustomValueNumber(target_, Q(port_), Q(u"zero"), &value), QLX_OK);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(String(u"s"), u"a<b \"c\"\r\nd");
  uint8_t got[5] = {};
  uint32_t size = 5;
  ASSERT_EQ(QLX_GetCustomValueBinary(target_, Q(port_), Q(u"b"), &size, got), QLX_OK);
  EXPECT_TRUE(std::equal(std::begin(bytes), std::end(bytes), std::begin(got)));

  // Overwriting keeps one entry per key.
  ASSERT_EQ(QLX_SetCustomValueString(target_, Q(port_), Q(u"s"), Q(u"")), QLX_OK);
  // An empty string is a stored value, not a deletion: the read still returns QLX_OK, and the key
  // stays among the four listed below.
  EXPECT_EQ(String(u"s"), u"");
  EXPECT_EQ(CustomKeys(port_).size(), 4u);
}

TEST_P(CustomValuesTest, KeysAreExactAndIndependentOfTheSettings) {
  // Setting 5 is saved under the name BaudRate, which gives the lookup by that name further down
  // something to find if settings and custom values were mixed.
  ASSERT_EQ(QLX_SetPortConfigNumber(target_, Q(port_), 5, 9600), QLX_OK);
  ASSERT_EQ(QLX_SetCustomValueString(target_, Q(port_), Q(u"Key"), Q(u"upper")), QLX_OK);
  ASSERT_EQ(QLX_SetCustomValueString(target_, Q(port_), Q(u"key"), Q(u"lower")), QLX_OK);
  EXPECT_EQ(String(u"Key"), u"upper");
  EXPECT_EQ(String(u"key"), u"lower");
  uint32_t value = 5;
  // A setting of the same name is no custom value.
  EXPECT_EQ(QLX_GetCustomValueNumber(target_, Q(port_), Q(u"BaudRate"), &value), QLX_ERR_CUSTOM_VALUE_NOT_FOUND);
  EXPECT_EQ(value, 5u);
  // Far longer than any fixed name buffer in this test, so a key cut short on writing or listing
  // would show up in the comparison below.
  const U longKey(3000, u'k');
  ASSERT_EQ(QLX_SetCustomValueNumber(target_, Q(port_), Q(longKey), 77), QLX_OK);
  ASSERT_EQ(QLX_GetCustomValueNumber(target_, Q(port_), Q(longKey), &value), QLX_OK);
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(CustomKeys(port_), (std::vector<U>{u"Key", u"key", longKey}));
}

TEST_P(CustomValuesTest, ReadsOfMissingOrMistypedValues) {
  ASSERT_EQ(QLX_SetCustomValueString(target_, Q(port_), Q(u"s"), Q(u"text")), QLX_OK);
  // Snapshot for the end of the test: neither the failed reads nor the refused writes may alter a
  // single byte of the file.
  const std::string before = PropertiesBytes();
  uint32_t value = 5;
  uint32_t count = 8;
  char16_t text[8] = {u'#'};
  uint8_t bytes[8] = {0xEE};
  // A value of another type gives the same code as a missing one, so callers cannot tell the two
  // apart from a read.
  EXPECT_EQ(QLX_GetCustomValueNumber(target_, Q(port_), Q(u"s"), &value), QLX_ERR_CUSTOM_VALUE_NOT_FOUND);
  EXPECT_EQ(QLX_GetCustomValueBinary(target_, Q(port_), Q(u"s"), &count, bytes), QLX_ERR_CUSTOM_VALUE_NOT_FOUND);
  EXPECT_EQ(QLX_GetCustomValueString(target_, Q(port_), Q(u"none"), &count, Q(text)), QLX_ERR_CUSTOM_VALUE_NOT_FOUND);
  EXPECT_EQ(value, 5u);
  // Failed reads leave the count as passed in, unlike a buffer that is too small, where the needed
  // size is reported.
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(text[0], u'#');
  EXPECT_EQ(bytes[0], 0xEE);
  // A write does not change a value's type.
  EXPECT_EQ(QLX_SetCustomValueNumber(target_, Q(port_), Q(u"s"), 1), QLX_ERR_FAILED);
  const uint8_t one = 1;
  EXPECT_EQ(QLX_SetCustomValueBinary(target_, Q(port_), Q(u"s"), 1, &one), QLX_ERR_FAILED);
  EXPECT_EQ(PropertiesBytes(), before);
}

TEST_P(CustomValuesTest, OperationsOnAMissingPort) {
  const U missing = u"LMVPRT002";
  uint32_t value = 0;
  // A zero count with a null buffer would also be a bad buffer, so these calls show that the
  // missing port is reported first.
  uint32_t count = 0;
  const uint8_t one = 1;
  EXPECT_EQ(QLX_EnumCustomValue(target_, Q(missing), &count, nullptr), QLX_ERR_PORT_NOT_FOUND);
  EXPECT_EQ(QLX_GetCustomValueNumber(target_, Q(missing), Q(u"k"), &value), QLX_ERR_PORT_NOT_FOUND);
  EXPECT_EQ(QLX_GetCustomValueString(target_, Q(missing), Q(u"k"), &count, nullptr), QLX_ERR_PORT_NOT_FOUND);
  EXPECT_EQ(QLX_GetCustomValueBinary(target_, Q(missing), Q(u"k"), &count, nullptr), QLX_ERR_PORT_NOT_FOUND);
  EXPECT_EQ(QLX_SetCustomValueNumber(target_, Q(missing), Q(u"k"), 1), QLX_ERR_PORT_NOT_FOUND);
  EXPECT_EQ(QLX_SetCustomValueString(target_, Q(missing), Q(u"k"), Q(u"v")), QLX_ERR_PORT_NOT_FOUND);
  EXPECT_EQ(QLX_SetCustomValueBinary(target_, Q(missing), Q(u"k"), 1, &one), QLX_ERR_PORT_NOT_FOUND);
  // Deleting is idempotent: a missing port or a missing key both count as success.
  EXPECT_EQ(QLX_DelCustomValue(target_, Q(missing), Q(u"k")), QLX_OK);
  EXPECT_EQ(QLX_DelCustomValue(target_, Q(port_), Q(u"k")), QLX_OK);
  // None of the refused writes may create the port as a side effect, so only the one from SetUp is
  // in the file.
  EXPECT_EQ(PropertiesBytes(), PortsFile({"LMVPRT001"}));
}

TEST_P(CustomValuesTest, DeletedValuesAreGone) {
  ASSERT_EQ(QLX_SetCustomValueNumber(target_, Q(port_), Q(u"a"), 1), QLX_OK);
  ASSERT_EQ(QLX_SetCustomValueNumber(target_, Q(port_), Q(u"b"), 2), QLX_OK);
  ASSERT_EQ(QLX_DelCustomValue(target_, Q(port_), Q(u"a")), QLX_OK);
  EXPECT_EQ(CustomKeys(port_), std::vector<U>{u"b"});
  uint32_t value = 0;
  EXPECT_EQ(QLX_GetCustomValueNumber(target_, Q(port_), Q(u"a"), &value), QLX_ERR_CUSTOM_VALUE_NOT_FOUND);
  ASSERT_EQ(QLX_DelCustomValue(target_, Q(port_), Q(u"b")), QLX_OK);
  // Removing the last value keeps the port itself, as an element with nothing in it.
  EXPECT_EQ(PropertiesBytes(), "<xmlroot>\r\n<type value=\"LMVPRT001\">\r\n</type>\r\n</xmlroot>\r\n");
}

// A '/' in a key makes further levels: the value reads back under the same key, but only the
// port's direct values are listed.
TEST_P(CustomValuesTest, SlashInAKeyAddressesANestedLevel) {
  ASSERT_EQ(QLX_SetCustomValueString(target_, Q(port_), Q(u"direct"), Q(u"d")), QLX_OK);
  ASSERT_EQ(QLX_SetCustomValueString(target_, Q(port_), Q(u"a/b"), Q(u"nested")), QLX_OK);
  EXPECT_EQ(String(u"a/b"), u"nested");
  // Empty parts between or after slashes are skipped, so "a//b/" leads to the same value as "a/b".
  EXPECT_EQ(String(u"a//b/"), u"nested");
  EXPECT_EQ(CustomKeys(port_), std::vector<U>{u"direct"});
  ASSERT_EQ(QLX_DelCustomValue(target_, Q(port_), Q(u"a/b")), QLX_OK);
  uint32_t rc = 0;
  String(u"a/b", &rc);
  EXPECT_EQ(rc, QLX_ERR_CUSTOM_VALUE_NOT_FOUND);
  EXPECT_EQ(String(u"direct"), u"d");
}

// Keys that begin with "PortConnector." all address the one string value "PortConnector" for the
// string exports; the number and binary exports keep the key as given. The delete takes a value
// stored under exactly its key first (see stored_values_test.cpp).
TEST_P(CustomValuesTest, PortConnectorKeysShareOneValue) {
  // The part after the dot is dropped on writing, so the list shows plain "PortConnector".
  ASSERT_EQ(QLX_SetCustomValueString(target_, Q(port_), Q(u"PortConnector.USB1"), Q(u"usb")), QLX_OK);
  EXPECT_EQ(CustomKeys(port_), std::vector<U>{u"PortConnector"});
  EXPECT_EQ(String(u"PortConnector.Other"), u"usb");
  EXPECT_EQ(String(u"PortConnector"), u"usb");
  uint32_t rc = 0;
  String(u"PortConnector.USB1x", &rc);
  EXPECT_EQ(rc, QLX_OK);

  uint32_t value = 0;
  EXPECT_EQ(QLX_GetCustomValueNumber(target_, Q(port_), Q(u"PortConnector.USB1"), &value),
            QLX_ERR_CUSTOM_VALUE_NOT_FOUND);
  // Creates a second entry under the full key, beside the shared string, because numbers keep the
  // key as given.
  ASSERT_EQ(QLX_SetCustomValueNumber(target_, Q(port_), Q(u"PortConnector.USB1"), 3), QLX_OK);
  // The prefix is matched with case, so this key is stored whole and does not touch the shared
  // value.
  ASSERT_EQ(QLX_SetCustomValueString(target_, Q(port_), Q(u"portconnector.x"), Q(u"other case")), QLX_OK);
  ASSERT_EQ(QLX_SetCustomValueString(target_, Q(port_), Q(u"PortConnector"), Q(u"plain")), QLX_OK);
  EXPECT_EQ(CustomKeys(port_), (std::vector<U>{u"PortConnector", u"PortConnector.USB1", u"portconnector.x"}));
  EXPECT_EQ(String(u"PortConnector.x"), u"plain");

  // No value has exactly this key, so the delete falls back to the shared "PortConnector". The
  // number under "PortConnector.USB1" survives.
  ASSERT_EQ(QLX_DelCustomValue(target_, Q(port_), Q(u"PortConnector.gone")), QLX_OK);
  EXPECT_EQ(CustomKeys(port_), (std::vector<U>{u"PortConnector.USB1", u"portconnector.x"}));
  ASSERT_EQ(QLX_GetCustomValueNumber(target_, Q(port_), Q(u"PortConnector.USB1"), &value), QLX_OK);
  EXPECT_EQ(value, 3u);
}

TEST_P(CustomValuesTest, NameListAndStringBufferContracts) {
  uint32_t count = 4;
  EXPECT_EQ(QLX_EnumCustomValue(target_, Q(port_), &count, nullptr), QLX_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 0u);
  char16_t buffer[12];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // An empty list needs no units at all, not even a terminator: zero capacity succeeds and the
  // buffer stays untouched, while a null buffer fails even here.
  count = 0;
  EXPECT_EQ(QLX_EnumCustomValue(target_, Q(port_), &count, Q(buffer)), QLX_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(buffer[0], u'#');

  ASSERT_EQ(QLX_SetCustomValueString(target_, Q(port_), Q(u"ab"), Q(u"xyz")), QLX_OK);
  ASSERT_EQ(QLX_SetCustomValueNumber(target_, Q(port_), Q(u"c"), 1), QLX_OK);
  // One row drives both calls: capacity is for the list, and the string gets two units less,
  // matching needs of 6 and 4. So 5 becomes 3, one short for both, and 6 becomes 4, an exact fit
  // for both.
  struct Case {
    bool nullBuffer;
    uint32_t capacity;
    uint32_t rc;
  };
  // The list needs "ab\0c\0\0" = 6 units, the string "xyz\0" = 4.
  for (const Case& c : {Case{true, 12, QLX_ERR_BUFFER_TOO_SMALL}, Case{false, 5, QLX_ERR_BUFFER_TOO_SMALL},
                        Case{false, 6, QLX_OK}, Case{false, 12, QLX_OK}}) {
    SCOPED_TRACE(c.capacity);
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    count = c.capacity;
    EXPECT_EQ(QLX_EnumCustomValue(target_, Q(port_), &count, c.nullBuffer ? nullptr : Q(buffer)), c.rc);
    EXPECT_EQ(count, 6u);
    // Compares one unit more than the list needs, to catch writes past its end; on failure all
    // seven must still be '#'. The explicit lengths keep the embedded nulls in the comparison.
    EXPECT_EQ(U(buffer, 7), c.rc == QLX_OK ? U(u"ab\0c\0\0#", 7) : U(7, u'#'));

    std::fill(std::begin(buffer), std::end(buffer), u'#');
    count = c.capacity - 2;
    EXPECT_EQ(QLX_GetCustomValueString(target_, Q(port_), Q(u"ab"), &count, c.nullBuffer ? nullptr : Q(buffer)), c.rc);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(U(buffer, 5), c.rc == QLX_OK ? U(u"xyz\0#", 5) : U(5, u'#'));
  }
}

TEST_P(CustomValuesTest, BinaryBufferContractCopiesWithoutClearing) {
  const uint8_t data[] = {1, 2, 3, 4, 5};
  ASSERT_EQ(QLX_SetCustomValueBinary(target_, Q(port_), Q(u"bin"), 5, data), QLX_OK);
  uint8_t buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), 0xEE);
  // One byte short of the five stored: nothing may be copied, and size must come back as 5.
  uint32_t size = 4;
  EXPECT_EQ(QLX_GetCustomValueBinary(target_, Q(port_), Q(u"bin"), &size, buffer), QLX_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  size = 8;
  EXPECT_EQ(QLX_GetCustomValueBinary(target_, Q(port_), Q(u"bin"), &size, nullptr), QLX_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(buffer[0], 0xEE);
  size = 8;
  ASSERT_EQ(QLX_GetCustomValueBinary(target_, Q(port_), Q(u"bin"), &size, buffer), QLX_OK);
  EXPECT_EQ(size, 5u);
  // Only the five stored bytes are written; the remaining three keep their 0xEE although the
  // capacity was 8.
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0xEE, 0xEE, 0xEE}));
  // Refilled so that the last byte checked below must come from the exact-fit read, not from the
  // one before.
  std::fill(std::begin(buffer), std::end(buffer), 0xEE);
  size = 5;
  ASSERT_EQ(QLX_GetCustomValueBinary(target_, Q(port_), Q(u"bin"), &size, buffer), QLX_OK);
  EXPECT_EQ(buffer[4], 5);

  uint8_t one = 9;
  // A zero length is refused even with a valid pointer, and a null pointer even with a valid
  // length.
  EXPECT_EQ(QLX_SetCustomValueBinary(target_, Q(port_), Q(u"bin"), 0, &one), QLX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(QLX_SetCustomValueBinary(target_, Q(port_), Q(u"bin"), 1, nullptr), QLX_ERR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace qlx::test
