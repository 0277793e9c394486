// Capabilities through the exports: lists, ranges and defaults of "qlx.portcapability", the
// shipped file itself, and the value derived from a port's type.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/property_catalogue.h"
#include "local/local_test_util.h"
#include "platform/file_lock.h"

namespace qlx::test {
namespace {

using U = std::u16string;

// A capability file with one "type" per (setting, leaves) entry; each leaf is (id, valuetype,
// value).
struct Leaf {
  // The tests use "min", "max", "default" and "list".
  std::string id;
  // Written as given, so a test can store a type that the lookup does not accept, such as a
  // "default" marked "string".
  std::string valueType;
  std::string value;
};
// Builds the file's text with the settings and leaves in the order given. Nothing is escaped, so
// the texts must not hold characters that XML reserves.
std::string CapabilityFile(const std::vector<std::pair<std::string, std::vector<Leaf>>>& settings) {
  std::string bytes = "<xmlroot>\r\n";
  for (const auto& setting : settings) {
    bytes += "<type value=\"" + setting.first + "\">\r\n";
    for (const Leaf& leaf : setting.second) {
      bytes +=
          "<property id=\"" + leaf.id + "\" valuetype=\"" + leaf.valueType + "\" value=\"" + leaf.value + "\"/>\r\n";
    }
    bytes += "</type>\r\n";
  }
  return bytes + "</xmlroot>\r\n";
}

// Adds what these tests share to LocalTest: putting a capability file in place, and reading a list
// by asking for its size first.
class CapabilityTest : public LocalTest {
 protected:
  void WriteCapabilities(const std::string& bytes) const { WriteBytes(CapabilityPath(), bytes); }

  // The list of a setting, or the code in `rc`.
  std::vector<uint32_t> List(uint32_t id, uint32_t* rc = nullptr) {
    // With no room and no array, the call is expected to answer QLX_ERR_BUFFER_TOO_SMALL and put
    // the number of values in `count`. Any other code is the final result, and the list stays
    // empty.
    uint32_t count = 0;
    uint32_t result = QLX_EnumPortCapabilityValue(nullptr, id, &count, nullptr);
    std::vector<uint32_t> values;
    if (result == QLX_ERR_BUFFER_TOO_SMALL) {
      // The filling makes an entry that the second call failed to write stand out, where a zero
      // could pass for a value.
      values.assign(count, 0xA5A5A5A5u);
      result = QLX_EnumPortCapabilityValue(nullptr, id, &count, values.data());
      values.resize(count);
    }
    // A caller that passes `rc` judges the code itself; without it anything but QLX_OK fails the
    // test.
    if (rc != nullptr) {
      *rc = result;
    } else {
      EXPECT_EQ(result, QLX_OK) << "setting " << id;
    }
    return values;
  }
};

// The shipped file answers every number setting of the catalogue with a default inside its
// range and, where it has a list, inside the list; the string settings have no capabilities.
TEST_F(CapabilityTest, ShippedFileIsConsistentForEverySetting) {
  InstallDefaultCapabilities();
  // The catalogue ends with a row whose name is empty.
  for (const PropertyEntry* row = PropertyCatalogue; row->name[0] != u'\0'; ++row) {
    SCOPED_TRACE(U8(row->name));
    uint32_t fallback = 0;
    uint32_t low = 0;
    uint32_t high = 0;
    uint32_t rc = 0;
    // The code is taken here rather than checked, because a number setting may have no list.
    const std::vector<uint32_t> list = List(row->id, &rc);
    if (U(row->valueType) == u"string") {
      EXPECT_EQ(QLX_GetPortCapabilityDefault(nullptr, row->id, &fallback), QLX_ERR_UNKNOWN_PROPERTY);
      EXPECT_EQ(QLX_GetPortCapabilityRange(nullptr, row->id, &low, &high), QLX_ERR_UNKNOWN_PROPERTY);
      EXPECT_EQ(rc, QLX_ERR_UNKNOWN_PROPERTY);
      continue;
    }
    // These two stop the test on failure, since the comparisons below mean nothing without the
    // values.
    ASSERT_EQ(QLX_GetPortCapabilityDefault(nullptr, row->id, &fallback), QLX_OK);
    ASSERT_EQ(QLX_GetPortCapabilityRange(nullptr, row->id, &low, &high), QLX_OK);
    EXPECT_LE(low, fallback);
    EXPECT_LE(fallback, high);
    if (rc == QLX_OK) {
      ASSERT_FALSE(list.empty());
      EXPECT_NE(std::find(list.begin(), list.end(), fallback), list.end());
      EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
      // List and range must agree at both ends: a list from 1200 to 115200 needs exactly that
      // range.
      EXPECT_EQ(list.front(), low);
      EXPECT_EQ(list.back(), high);
    } else {
      // A missing list has to be reported as such; another failure must not pass for it.
      EXPECT_EQ(rc, QLX_ERR_UNKNOWN_PROPERTY);
    }
  }
}

TEST_F(CapabilityTest, ShippedSerialDefaultsAndANewPortsDerivedValue) {
  InstallDefaultCapabilities();
  EXPECT_EQ(List(5), (std::vector<uint32_t>{1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}));
  EXPECT_EQ(List(8), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(List(7), (std::vector<uint32_t>{7, 8}));
  const U port = AddPort();
  // Nothing is stored on the new port, so these reads are answered with the defaults of the
  // capability file.
  EXPECT_EQ(Number(port, 5), 9600u);
  EXPECT_EQ(Number(port, 7), 8u);
  EXPECT_EQ(Number(port, 24), 1u);
  uint32_t value = 0;
  ASSERT_EQ(QLX_GetPortCapabilityValue(nullptr, Q(port), 21, 0, &value), QLX_OK);
  // The same value that the table of derived values further down gives for port type 1.
  EXPECT_EQ(value, 9u);
  // Answering with a default never writes the properties file.
  EXPECT_EQ(PropertiesBytes(), PortsFile({"LMVPRT001"}));
}

TEST_F(CapabilityTest, IdentifiersOutsideTheCatalogueAreUnknown) {
  InstallDefaultCapabilities();
  // 21 is known to QLX_GetPortCapabilityValue, but it has no default, range or list of its own.
  for (uint32_t id : {21u, 28u, 99u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(id);
    uint32_t value = 7;
    uint32_t low = 7;
    uint32_t high = 7;
    uint32_t count = 4;
    uint32_t values[4] = {7, 7, 7, 7};
    EXPECT_EQ(QLX_GetPortCapabilityDefault(nullptr, id, &value), QLX_ERR_UNKNOWN_PROPERTY);
    EXPECT_EQ(QLX_GetPortCapabilityRange(nullptr, id, &low, &high), QLX_ERR_UNKNOWN_PROPERTY);
    EXPECT_EQ(QLX_EnumPortCapabilityValue(nullptr, id, &count, values), QLX_ERR_UNKNOWN_PROPERTY);
    // Four outputs that each started at 7 add up to 28 when the calls left them alone.
    EXPECT_EQ(value + low + high + values[0], 28u);
    // An unknown setting leaves the count as it was, unlike an array that is too small.
    EXPECT_EQ(count, 4u);
  }
  // "BaudRate.RP" is refused by the setting operations only.
  uint32_t value = 0;
  EXPECT_EQ(QLX_GetPortCapabilityDefault(nullptr, 6, &value), QLX_OK);
  EXPECT_EQ(value, 9600u);
}

TEST_F(CapabilityTest, ListTextsAreSplitAtSlashesAndReadAsSignedDecimals) {
  struct Case {
    const char* text;
    std::vector<uint32_t> values;
  };
  // Empty parts are dropped, and a part without digits reads as 0. Leading blanks and a plus sign
  // are accepted, and reading stops at the first character that is no digit, so " 12x" gives 12.
  // Numbers outside the signed 32-bit range stop at its ends, and the result is handed out as
  // unsigned: -1 becomes 0xFFFFFFFF, while 4294967295 becomes 0x7FFFFFFF.
  const Case cases[] = {
      {"1/2/3", {1, 2, 3}},
      {"/1//2/3/", {1, 2, 3}},
      {"1/x/3", {1, 0, 3}},
      {" 12x/+5/-1", {12, 5, 0xFFFFFFFFu}},
      {"2147483647/2147483648/99999999999", {0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu}},
      {"-2147483648/-99999999999", {0x80000000u, 0x80000000u}},
      {"4294967295", {0x7FFFFFFFu}},
      {"///", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteCapabilities(CapabilityFile({{"BaudRate", {{"list", "string", c.text}}}}));
    uint32_t rc = 0;
    const std::vector<uint32_t> values = List(5, &rc);
    // For "///" List() sizes its array to 0 values, and data() of an empty vector is normally
    // null. Its second call is then refused like the first.
    if (c.values.empty()) {
      // No values need no room: NULL is still refused, an array is left as it is.
      EXPECT_EQ(rc, QLX_ERR_BUFFER_TOO_SMALL);
      uint32_t count = 1;
      uint32_t one = 42;
      EXPECT_EQ(QLX_EnumPortCapabilityValue(nullptr, 5, &count, &one), QLX_OK);
      EXPECT_EQ(count, 0u);
      EXPECT_EQ(one, 42u);
    } else {
      EXPECT_EQ(rc, QLX_OK);
      EXPECT_EQ(values, c.values);
    }
  }
}

// The count goes in as the room in the array and comes out as the number of values, whether or not
// they fitted.
TEST_F(CapabilityTest, ListBufferContract) {
  WriteCapabilities(CapabilityFile({{"Parity", {{"list", "string", "0/1/2"}}}}));
  uint32_t values[5] = {9, 9, 9, 9, 9};
  uint32_t count = 2;
  EXPECT_EQ(QLX_EnumPortCapabilityValue(nullptr, 8, &count, values), QLX_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 3u);
  // Two places for three values: not even the first two are written.
  EXPECT_EQ(values[0], 9u);
  count = 5;
  // NULL is refused even when the count claims room enough.
  EXPECT_EQ(QLX_EnumPortCapabilityValue(nullptr, 8, &count, nullptr), QLX_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 3u);
  count = 3;
  ASSERT_EQ(QLX_EnumPortCapabilityValue(nullptr, 8, &count, values), QLX_OK);
  // The two entries past the list keep their 9.
  EXPECT_EQ(std::vector<uint32_t>(values, values + 5), (std::vector<uint32_t>{0, 1, 2, 9, 9}));
  // Puts back a value that is not in the list, so that the next read is seen to write the entry
  // again.
  values[0] = 9;
  count = 5;
  ASSERT_EQ(QLX_EnumPortCapabilityValue(nullptr, 8, &count, values), QLX_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(std::vector<uint32_t>(values, values + 5), (std::vector<uint32_t>{0, 1, 2, 9, 9}));
}

TEST_F(CapabilityTest, MissingOrMistypedLeavesAreUnknown) {
  WriteCapabilities(CapabilityFile({
      {"BaudRate", {{"min", "number", "1200"}}},
      {"Parity", {{"list", "number", "1"}, {"default", "string", "1"}, {"min", "number", "0"}, {"max", "number", "2"}}},
  }));
  uint32_t low = 7;
  uint32_t high = 7;
  uint32_t value = 7;
  uint32_t rc = 0;
  // A range needs both ends. "min" is there, but without "max" the call fails and `low` is not
  // written either.
  EXPECT_EQ(QLX_GetPortCapabilityRange(nullptr, 5, &low, &high), QLX_ERR_UNKNOWN_PROPERTY);
  EXPECT_EQ(low, 7u);
  EXPECT_EQ(high, 7u);
  EXPECT_EQ(QLX_GetPortCapabilityDefault(nullptr, 5, &value), QLX_ERR_UNKNOWN_PROPERTY);
  List(5, &rc);
  EXPECT_EQ(rc, QLX_ERR_UNKNOWN_PROPERTY);
  // A list must be a string and a default a number.
  List(8, &rc);
  EXPECT_EQ(rc, QLX_ERR_UNKNOWN_PROPERTY);
  EXPECT_EQ(QLX_GetPortCapabilityDefault(nullptr, 8, &value), QLX_ERR_UNKNOWN_PROPERTY);
  EXPECT_EQ(value, 7u);
  // The mistyped leaves beside them do not matter: "min" and "max" are both numbers, so the range
  // is answered.
  ASSERT_EQ(QLX_GetPortCapabilityRange(nullptr, 8, &low, &high), QLX_OK);
  EXPECT_EQ(low, 0u);
  EXPECT_EQ(high, 2u);
}

// A missing file must stay distinct from a setting that the file does not know, so each lookup
// gives QLX_ERR_FILE_NOT_FOUND and not QLX_ERR_UNKNOWN_PROPERTY.
TEST_F(CapabilityTest, WithoutTheFileTheCodeComesBackUntranslated) {
  const U port = AddPort();
  // Stored on the port, so the read of setting 5 below needs no default and works without the
  // file. Setting 7 is left unset and fails.
  ASSERT_EQ(QLX_SetPortConfigNumber(nullptr, Q(port), 5, 4800), QLX_OK);
  uint32_t value = 7;
  uint32_t low = 7;
  uint32_t count = 0;
  EXPECT_EQ(QLX_GetPortCapabilityDefault(nullptr, 5, &value), QLX_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(QLX_GetPortCapabilityRange(nullptr, 5, &low, &value), QLX_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(QLX_EnumPortCapabilityValue(nullptr, 5, &count, nullptr), QLX_ERR_FILE_NOT_FOUND);
  uint32_t rc = 0;
  EXPECT_EQ(Number(port, 5, &rc), 4800u);
  EXPECT_EQ(rc, QLX_OK);
  value = 7;
  EXPECT_EQ(QLX_GetPortConfigNumber(nullptr, Q(port), 7, &value), QLX_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(QLX_GetPortCapabilityValue(nullptr, Q(port), 21, 0, &value), QLX_ERR_FILE_NOT_FOUND);
  // Looking for the file must not create it.
  EXPECT_FALSE(Exists(CapabilityPath()));
}

// The default of an unset setting as the capability file's state gives it. The capability file
// is locked only during the lookup: afterwards its lock is free at once.
TEST_F(CapabilityTest, TheDefaultFollowsTheStateOfTheCapabilityFile) {
  const U port = AddPort();
  // Taken once the port is there and compared after every case: no lookup of a default, good or
  // failed, may change the properties.
  const std::string properties = PropertiesBytes();
  // Kept in a variable of its own because the cases hold pointers into its text.
  const std::string withDefault = CapabilityFile({{"BaudRate", {{"default", "number", "2400"}}}});
  struct Case {
    const char* what;
    const char* bytes;  // nullptr: no file
    bool holdLock;
    uint32_t rc;
    uint32_t value;
  };
  const Case cases[] = {
      {"missing", nullptr, false, QLX_ERR_FILE_NOT_FOUND, 0xEEEEu},
      {"complete", withDefault.c_str(), false, QLX_OK, 2400},
      {"no bytes", "", false, QLX_ERR_VALUE_UNAVAILABLE, 0xEEEEu},
      // A file that is not well-formed answers no lookup, even for what stands before the cut: the
      // read fails rather than pass for a setting without a default.
      {"not XML", "BaudRate=2400\r\n", false, QLX_ERR_FAILED, 0xEEEEu},
      {"cut short", "<xmlroot>\r\n<type value=\"BaudRate\">\r\n<property id=\"default\" valuetype=\"number\" "
                    "value=\"2400\"/>\r\n</type>\r\n<type val",
       false, QLX_ERR_FAILED, 0xEEEEu},
      {"locked by another", withDefault.c_str(), true, QLX_ERR_FILE_BUSY, 0xEEEEu},
  };
  const std::u16string capabilityPath = PathU16(CapabilityPath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.bytes == nullptr) {
      std::error_code ec;
      std::filesystem::remove(CapabilityPath(), ec);
    } else {
      WriteCapabilities(c.bytes);
    }
    platform::FileLock other;
    if (c.holdLock) {
      // Stands for another user of the file. The read must then give up with QLX_ERR_FILE_BUSY and
      // not answer without the lock.
      ASSERT_EQ(other.Acquire(capabilityPath, 0), platform::FileLock::Outcome::kHeld);
    }
    // The failing cases expect this same number back, so one comparison covers both a value
    // delivered and an output left alone.
    uint32_t value = 0xEEEEu;
    EXPECT_EQ(QLX_GetPortConfigNumber(nullptr, Q(port), 5, &value), c.rc);
    EXPECT_EQ(value, c.value);
    // Comes before the probe, which would otherwise run into the test's own lock and not one left
    // behind by the read.
    other.Release();
    platform::FileLock probe;
    EXPECT_EQ(probe.Acquire(capabilityPath, 0), platform::FileLock::Outcome::kHeld);
    EXPECT_EQ(PropertiesBytes(), properties);
  }
}

// The capability reads of a damaged capability file fail and leave their outputs as they were.
TEST_F(CapabilityTest, ADamagedCapabilityFileAnswersNoCapabilityRead) {
  // The "min" leaf is whole, but the elements around it are never closed, so the text is not
  // well-formed.
  WriteCapabilities("<xmlroot>\r\n<type value=\"BaudRate\">\r\n<property id=\"min\" valuetype=\"number\" "
                    "value=\"2400\"/>\r\n");
  uint32_t count = 4;
  uint32_t values[4] = {0xEEEEu};
  uint32_t low = 0xEEEEu;
  uint32_t high = 0xEEEEu;
  EXPECT_EQ(QLX_EnumPortCapabilityValue(nullptr, 5, &count, values), QLX_ERR_FAILED);
  EXPECT_EQ(QLX_GetPortCapabilityRange(nullptr, 5, &low, &high), QLX_ERR_FAILED);
  // Uses `low` a second time: neither failing call may write it, and the check at the end covers
  // both.
  EXPECT_EQ(QLX_GetPortCapabilityDefault(nullptr, 5, &low), QLX_ERR_FAILED);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(values[0], 0xEEEEu);
  EXPECT_EQ(low, 0xEEEEu);
  EXPECT_EQ(high, 0xEEEEu);
}

// The range does not stand in for a default. The port read gives QLX_ERR_VALUE_UNAVAILABLE,
// whereas asking for the capability default itself gives QLX_ERR_UNKNOWN_PROPERTY.
TEST_F(CapabilityTest, ASettingWithoutADefaultIsUnavailable) {
  WriteCapabilities(CapabilityFile({{"BaudRate", {{"min", "number", "1200"}, {"max", "number", "9600"}}}}));
  const U port = AddPort();
  uint32_t rc = 0;
  Number(port, 5, &rc);
  EXPECT_EQ(rc, QLX_ERR_VALUE_UNAVAILABLE);
}

TEST_F(CapabilityTest, DerivedValueFollowsPortTypeDeviceTypeAndSelector) {
  // No defaults at all: every type that the table reads must be stored on the port.
  WriteCapabilities("<xmlroot/>\r\n");
  struct Case {
    // Stored as setting 0, and the device type as setting 2.
    int portType;
    int deviceType;  // -1: not stored
    uint32_t selector;
    uint32_t rc;
    uint32_t value;
  };
  // The port type decides first: 1 gives 9, 2 gives 7 and 5 gives 5. Type 3 alone looks at the
  // selector, with 13 for 2 and 7 for the others tried. Types 4 and 6 go by the device type, 0
  // giving 7 and 1 giving 5, so type 6 with device type 1 gives 5. Other combinations have no
  // value.
  const Case cases[] = {
      {1, -1, 0, QLX_OK, 9},
      {2, -1, 2, QLX_OK, 7},
      {3, -1, 2, QLX_OK, 13},
      {3, -1, 1, QLX_OK, 7},
      {3, -1, 0xFFFFFFFFu, QLX_OK, 7},
      {4, 0, 0, QLX_OK, 7},
      {4, 1, 2, QLX_OK, 5},
      {6, 0, 9, QLX_OK, 7},
      {6, 1, 0, QLX_OK, 5},
      {5, -1, 0, QLX_OK, 5},
      {4, 2, 0, QLX_ERR_VALUE_UNAVAILABLE, 0},
      {6, 7, 0, QLX_ERR_VALUE_UNAVAILABLE, 0},
      {0, -1, 0, QLX_ERR_VALUE_UNAVAILABLE, 0},
      {7, -1, 0, QLX_ERR_VALUE_UNAVAILABLE, 0},
      // The device type is read only for types 4 and 6; without a default it is unavailable.
      {4, -1, 0, QLX_ERR_VALUE_UNAVAILABLE, 0},
  };
  // One port serves all the cases, so each case sets its port type and sets or removes its device
  // type; otherwise the one before would show through.
  const U port = AddPort();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.portType << "/" << c.deviceType << "/" << c.selector);
    ASSERT_EQ(QLX_SetPortConfigNumber(nullptr, Q(port), 0, static_cast<uint32_t>(c.portType)), QLX_OK);
    if (c.deviceType >= 0) {
      ASSERT_EQ(QLX_SetPortConfigNumber(nullptr, Q(port), 2, static_cast<uint32_t>(c.deviceType)), QLX_OK);
    } else {
      // Deleting a setting that is not stored succeeds too, as the first case needs on a new port.
      ASSERT_EQ(QLX_DelPortConfig(nullptr, Q(port), 2), QLX_OK);
    }
    uint32_t value = 0xEEEEu;
    EXPECT_EQ(QLX_GetPortCapabilityValue(nullptr, Q(port), 21, c.selector, &value), c.rc);
    EXPECT_EQ(value, c.rc == QLX_OK ? c.value : 0xEEEEu);
  }
}

TEST_F(CapabilityTest, DerivedValueUsesTheDefaultsAndChecksItsArguments) {
  WriteCapabilities(
      CapabilityFile({{"PortType", {{"default", "number", "6"}}}, {"DeviceType", {{"default", "number", "1"}}}}));
  const U port = AddPort();
  uint32_t value = 0;
  // Nothing is stored on the port, so port type 6 and device type 1 come from the defaults and
  // give 5, as in the table above.
  ASSERT_EQ(QLX_GetPortCapabilityValue(nullptr, Q(port), 21, 0, &value), QLX_OK);
  EXPECT_EQ(value, 5u);
  // None of the failing calls below may write the output, so one check at the end covers them all.
  value = 3;
  // Both neighbours of 21, and 0, which is a real setting but has no derived value.
  for (uint32_t id : {0u, 20u, 22u}) {
    EXPECT_EQ(QLX_GetPortCapabilityValue(nullptr, Q(port), id, 0, &value), QLX_ERR_UNKNOWN_PROPERTY);
  }
  // Only LMVPRT001 was added, so the selector and the defaults do not help: the port itself must
  // exist.
  EXPECT_EQ(QLX_GetPortCapabilityValue(nullptr, Q(u"LMVPRT002"), 21, 0, &value), QLX_ERR_PORT_NOT_FOUND);
  EXPECT_EQ(value, 3u);
}

}  // namespace
}  // namespace qlx::test
