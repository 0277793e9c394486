// Port settings through the exports: typed reads and writes, refusals by the catalogue, the
// default from the capability file, the stored text of numbers and the string buffer contract.
#include <gtest/gtest.h>

#include <algorithm>

#include "local/local_test_util.h"

namespace qlx::test {
namespace {

using U = std::u16string;

// Each test starts with the capability file installed and one port in a fresh data folder. That
// port is LMVPRT001, a name that several tests write out literally instead of using `port_`.
class SettingsTest : public LocalTest, public ::testing::WithParamInterface<const char16_t*> {
 protected:
  SettingsTest() : LocalTest(Q(GetParam())) {}
  void SetUp() override {
    InstallDefaultCapabilities();
    port_ = AddPort();
  }
  U port_;
};

INSTANTIATE_TEST_SUITE_P(Targets, SettingsTest, ::testing::Values(nullptr, u""),
                         [](const ::testing::TestParamInfo<const char16_t*>& info) {
                           return info.param == nullptr ? std::string("Null") : std::string("Empty");
                         });

// The file keeps the full unsigned value, but a read stops at 0x7FFFFFFF: 2147483648 is stored as
// written and comes back as 2147483647.
TEST_P(SettingsTest, NumbersAreStoredAsUnsignedTextAndReadBackSaturated) {
  struct Case {
    uint32_t written;
    const char* text;
    uint32_t read;
  };
  const Case cases[] = {
      {0, "0", 0},
      {19200, "19200", 19200},
      {0x7FFFFFFFu, "2147483647", 0x7FFFFFFFu},
      {0x80000000u, "2147483648", 0x7FFFFFFFu},
      {0xFFFFFFFFu, "4294967295", 0x7FFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(QLX_SetPortConfigNumber(target_, Q(port_), 5, c.written), QLX_OK);
    // The search covers the leaf up to its line break, with the quotes around the value, so "0"
    // cannot match inside a longer number.
    EXPECT_NE(PropertiesBytes().find("<property id=\"BaudRate\" valuetype=\"number\" value=\"" + std::string(c.text) +
                                     "\"/>\r\n"),
              std::string::npos);
    EXPECT_EQ(Number(port_, 5), c.read);
  }
  // One leaf per setting, however often it is written.
  const std::string bytes = PropertiesBytes();
  // The first and the last occurrence are the same only if the name is there once.
  EXPECT_EQ(bytes.find("BaudRate"), bytes.rfind("BaudRate"));
}

TEST_P(SettingsTest, TheFileHoldsTheLibrarysLayout) {
  // Setting 5 is written before setting 4, and the expected text has BaudRate before ModelName:
  // the leaves follow the order of the first writes, not that of the identifiers.
  ASSERT_EQ(QLX_SetPortConfigNumber(target_, Q(port_), 5, 9600), QLX_OK);
  ASSERT_EQ(QLX_SetPortConfigString(target_, Q(port_), 4, Q(u"Model \"42\" & <co>")), QLX_OK);
  ASSERT_EQ(QLX_SetPortConfigNumber(target_, Q(port_), 26, 1), QLX_OK);
  ASSERT_EQ(QLX_SetPortConfigNumber(target_, Q(port_), 27, 3000), QLX_OK);
  EXPECT_EQ(PropertiesBytes(),
            "<xmlroot>\r\n"
            "<type value=\"LMVPRT001\">\r\n"
            "<property id=\"BaudRate\" valuetype=\"number\" value=\"9600\"/>\r\n"
            "<property id=\"ModelName\" valuetype=\"string\" value=\"Model &quot;42&quot; &amp; &lt;co&gt;\"/>\r\n"
            "<property id=\"UseGetCount\" valuetype=\"number\" value=\"1\"/>\r\n"
            "<property id=\"KeepaliveTimeout\" valuetype=\"number\" value=\"3000\"/>\r\n"
            "</type>\r\n"
            "</xmlroot>\r\n");
  // The quotes, the ampersand and the angle brackets are escaped in the file only; the read gives
  // back the original text.
  EXPECT_EQ(Text(port_, 4), u"Model \"42\" & <co>");
}

TEST_P(SettingsTest, UnsetNumbersAnswerWithTheDefaultAndStringsAreUnavailable) {
  EXPECT_EQ(Number(port_, 5), 9600u);
  EXPECT_EQ(Number(port_, 12), 1000u);
  uint32_t rc = 0;
  // String settings that are not stored have no default to fall back on. Passing `rc` keeps Text()
  // from expecting success.
  for (uint32_t id : {1u, 4u, 22u}) {
    Text(port_, id, &rc);
    EXPECT_EQ(rc, QLX_ERR_VALUE_UNAVAILABLE) << id;
  }
  ASSERT_EQ(QLX_SetPortConfigNumber(target_, Q(port_), 5, 115200), QLX_OK);
  EXPECT_EQ(Number(port_, 5), 115200u);
  // The delete removes the stored 115200 only, so the default shows through again.
  ASSERT_EQ(QLX_DelPortConfig(target_, Q(port_), 5), QLX_OK);
  EXPECT_EQ(Number(port_, 5), 9600u);
}

TEST_P(SettingsTest, CatalogueRefusals) {
  struct Case {
    const char* what;
    uint32_t rc;
  };
  uint32_t value = 0;
  char16_t buffer[8];
  uint32_t count = 8;
  // The helpers fix the port and pass usable arguments, which leaves the identifier as the only
  // ground for a refusal.
  const auto getNumber = [&](uint32_t id) { return QLX_GetPortConfigNumber(target_, Q(port_), id, &value); };
  const auto setNumber = [&](uint32_t id) { return QLX_SetPortConfigNumber(target_, Q(port_), id, 1); };
  const auto getText = [&](uint32_t id) { return QLX_GetPortConfigString(target_, Q(port_), id, &count, Q(buffer)); };
  const auto setText = [&](uint32_t id) { return QLX_SetPortConfigString(target_, Q(port_), id, Q(u"x")); };
  const auto del = [&](uint32_t id) { return QLX_DelPortConfig(target_, Q(port_), id); };
  const std::string before = PropertiesBytes();
  // Strings by the number operations and numbers by the string ones; 6 and 21 by every number
  // operation; identifiers outside the catalogue by all but the delete.
  for (uint32_t id : {1u, 4u, 22u, 6u, 21u, 28u, 99u}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(getNumber(id), QLX_ERR_UNKNOWN_PROPERTY);
    EXPECT_EQ(setNumber(id), QLX_ERR_UNKNOWN_PROPERTY);
  }
  for (uint32_t id : {0u, 5u, 6u, 26u, 27u, 21u, 28u}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(getText(id), QLX_ERR_UNKNOWN_PROPERTY);
    EXPECT_EQ(setText(id), QLX_ERR_UNKNOWN_PROPERTY);
  }
  // 6 is the one identifier here that the delete refuses. 21, 28 and 99 are accepted although the
  // other operations refuse them, and 5 and 4 have nothing stored, so no call changes the file.
  EXPECT_EQ(del(6), QLX_ERR_UNKNOWN_PROPERTY);
  for (uint32_t id : {21u, 28u, 99u, 5u, 4u}) EXPECT_EQ(del(id), QLX_OK) << id;
  EXPECT_EQ(PropertiesBytes(), before);
}

TEST_P(SettingsTest, DelPortConfigDeletesEitherTypeAndToleratesMissingThings) {
  ASSERT_EQ(QLX_SetPortConfigString(target_, Q(port_), 22, Q(u"00:11:22:33:44:55")), QLX_OK);
  ASSERT_EQ(QLX_SetPortConfigNumber(target_, Q(port_), 9, 2), QLX_OK);
  ASSERT_EQ(QLX_DelPortConfig(target_, Q(port_), 22), QLX_OK);
  ASSERT_EQ(QLX_DelPortConfig(target_, Q(port_), 9), QLX_OK);
  // The leaves' lines go; the port keeps the line break that its first leaf brought.
  EXPECT_EQ(PropertiesBytes(), "<xmlroot>\r\n<type value=\"LMVPRT001\">\r\n</type>\r\n</xmlroot>\r\n");
  // A delete succeeds when the port is missing and, as the last check shows, when the setting is
  // already gone.
  EXPECT_EQ(QLX_DelPortConfig(target_, Q(u"LMVPRT009"), 9), QLX_OK);
  // The same identifier is refused on an existing port. The missing port decides the answer before
  // the catalogue does.
  EXPECT_EQ(QLX_DelPortConfig(target_, Q(u"LMVPRT009"), 6), QLX_OK);
  EXPECT_EQ(QLX_DelPortConfig(target_, Q(port_), 9), QLX_OK);
}

TEST_P(SettingsTest, StringBufferContract) {
  ASSERT_EQ(QLX_SetPortConfigString(target_, Q(port_), 4, Q(u"Mod42")), QLX_OK);
  char16_t buffer[9];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // "Mod42" needs 5 units and its NUL, so 5 is one short, and both refusals report 6.
  for (uint32_t capacity : {0u, 5u}) {
    uint32_t count = capacity;
    EXPECT_EQ(QLX_GetPortConfigString(target_, Q(port_), 4, &count, Q(buffer)), QLX_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 6u);
  }
  // 9 units would be enough; it is the null buffer that is refused.
  uint32_t count = 9;
  EXPECT_EQ(QLX_GetPortConfigString(target_, Q(port_), 4, &count, nullptr), QLX_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(buffer[0], u'#');
  count = 6;
  ASSERT_EQ(QLX_GetPortConfigString(target_, Q(port_), 4, &count, Q(buffer)), QLX_OK);
  EXPECT_EQ(U(buffer, 6), U(u"Mod42\0", 6));
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  count = 9;
  ASSERT_EQ(QLX_GetPortConfigString(target_, Q(port_), 4, &count, Q(buffer)), QLX_OK);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(U(buffer, 6), U(u"Mod42\0", 6));
  // Only the 6 needed units are written, even when the caller offers 9.
  EXPECT_EQ(buffer[6], u'#');

  // An empty value is a value: it needs its NUL.
  ASSERT_EQ(QLX_SetPortConfigString(target_, Q(port_), 1, Q(u"")), QLX_OK);
  count = 0;
  EXPECT_EQ(QLX_GetPortConfigString(target_, Q(port_), 1, &count, Q(buffer)), QLX_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 1u);
  buffer[0] = u'#';
  // The refused call left `count` at 1, which is just the room that this call needs.
  ASSERT_EQ(QLX_GetPortConfigString(target_, Q(port_), 1, &count, Q(buffer)), QLX_OK);
  EXPECT_EQ(buffer[0], u'\0');
}

TEST_P(SettingsTest, LongAndUnusualTextComesBackUnchanged) {
  // A long text, line breaks, the characters with a meaning in XML, and text beyond ASCII whose
  // last character takes two UTF-16 units. The export is called directly because Text() has room
  // for 512 units only.
  const U texts[] = {U(4000, u'x'), u"line one\r\nline two", u"'\"<>&", u"Caf\u00e9 \u30dd\u30fc\u30c8 \U0001F5A8"};
  for (const U& text : texts) {
    ASSERT_EQ(QLX_SetPortConfigString(target_, Q(port_), 4, Q(text)), QLX_OK);
    // size() counts UTF-16 units, as the export does; the extra one is for the NUL.
    std::vector<char16_t> buffer(text.size() + 1, u'#');
    uint32_t count = static_cast<uint32_t>(buffer.size());
    ASSERT_EQ(QLX_GetPortConfigString(target_, Q(port_), 4, &count, Q(buffer.data())), QLX_OK);
    EXPECT_EQ(U(buffer.data()), text);
  }
}

// A stored leaf of another value type is no number: the read falls back to the default and a
// write refuses to change its type.
TEST_P(SettingsTest, ALeafOfTheOtherTypeIsNotANumber) {
  // This replaces the file from SetUp() but keeps the name LMVPRT001, so `port_` still names an
  // existing port.
  WriteProperties(
      "<xmlroot>\r\n<type value=\"LMVPRT001\">\r\n"
      "<property id=\"BaudRate\" valuetype=\"string\" value=\"fast\"/>\r\n"
      "<property id=\"ModelName\" valuetype=\"number\" value=\"88\"/>\r\n"
      "</type>\r\n</xmlroot>\r\n");
  const std::string before = PropertiesBytes();
  EXPECT_EQ(Number(port_, 5), 9600u);
  EXPECT_EQ(QLX_SetPortConfigNumber(target_, Q(port_), 5, 1200), QLX_ERR_VALUE_UNAVAILABLE);
  uint32_t rc = 0;
  // The mismatch works the other way round too: a number leaf is not readable as a string, and
  // with no default for strings the read fails.
  Text(port_, 4, &rc);
  EXPECT_EQ(rc, QLX_ERR_VALUE_UNAVAILABLE);
  EXPECT_EQ(QLX_SetPortConfigString(target_, Q(port_), 4, Q(u"x")), QLX_ERR_VALUE_UNAVAILABLE);
  EXPECT_EQ(PropertiesBytes(), before);
}

TEST_P(SettingsTest, OperationsOnAMissingPort) {
  uint32_t rc = 0;
  // An unused name, one in another case, one with a trailing space, and a path that leads below
  // the existing port. Names are compared whole, so none of them finds LMVPRT001.
  for (const char16_t* name : {u"LMVPRT002", u"lmvprt001", u"LMVPRT001 ", u"LMVPRT001/BaudRate"}) {
    SCOPED_TRACE(U8(name));
    Number(name, 5, &rc);
    EXPECT_EQ(rc, QLX_ERR_PORT_NOT_FOUND);
    Text(name, 4, &rc);
    EXPECT_EQ(rc, QLX_ERR_PORT_NOT_FOUND);
    EXPECT_EQ(QLX_SetPortConfigNumber(target_, Q(name), 5, 1), QLX_ERR_PORT_NOT_FOUND);
    EXPECT_EQ(QLX_SetPortConfigString(target_, Q(name), 4, Q(u"x")), QLX_ERR_PORT_NOT_FOUND);
  }
  // The refused writes left no trace: the file still holds the one port without content.
  EXPECT_EQ(PropertiesBytes(), PortsFile({"LMVPRT001"}));
}

}  // namespace
}  // namespace qlx::test
