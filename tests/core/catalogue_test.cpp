/*
 * Checks the table of settings and the table of result codes by walking rows, reading them by
 * index and looking them up by identifier. The walks end at a row whose name is empty, so they
 * rely on the terminator that the first test places at index 27. Lookups of unknown settings and
 * codes must answer with null or false.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/property_catalogue.h"
#include "core/result_codes.h"

namespace qlx {
namespace {

// The set drops duplicates, so equal counts mean that no two rows share an identifier.
TEST(PropertyCatalogue, HasTwentySevenRowsAndATerminator) {
  int rows = 0;
  std::set<uint32_t> ids;
  for (const PropertyEntry* row = PropertyCatalogue; row->name[0] != u'\0'; ++row) {
    ++rows;
    ids.insert(row->id);
  }
  EXPECT_EQ(rows, 27);
  EXPECT_EQ(ids.size(), 27u);
  // The terminator's identifier 0 is also PortType's, so only the empty name can mark the end.
  EXPECT_EQ(PropertyCatalogue[27].id, 0u);
  EXPECT_EQ(std::u16string(PropertyCatalogue[27].valueType), u"");
}

TEST(PropertyCatalogue, FixedPoints) {
  struct Case {
    uint32_t id;
    const char16_t* name;
    const char16_t* type;
  };
  const Case cases[] = {
      {0, u"PortType", u"number"},         {1, u"PortName", u"string"},          {2, u"DeviceType", u"number"},
      {4, u"ModelName", u"string"},        {6, u"BaudRate.RP", u"number"},       {22, u"NICMACAddress", u"string"},
      {26, u"UseGetCount", u"number"},     {27, u"KeepaliveTimeout", u"number"}, {20, u"PowerOffMonitorInterval", u"number"},
  };
  for (const Case& c : cases) {
    const PropertyEntry* row = FindProperty(c.id);
    ASSERT_NE(row, nullptr) << c.id;
    EXPECT_EQ(std::u16string(row->name), c.name);
    EXPECT_EQ(std::u16string(row->valueType), c.type);
  }
  // Rows 26 and 27 carry 27 then 26.
  EXPECT_EQ(PropertyCatalogue[25].id, 27u);
  // An identifier is no row index: 27 sits at index 25, while index 27 is the terminator.
  EXPECT_EQ(PropertyCatalogue[26].id, 26u);
}

TEST(PropertyCatalogue, UnknownIdentifiers) {
  // 21 is a gap between the existing identifiers 20 and 22.
  for (uint32_t id : {21u, 28u, 29u, 99u, 0xFFFFFFFFu}) EXPECT_EQ(FindProperty(id), nullptr) << id;
}

TEST(PropertyCatalogue, OnlyThreeStrings) {
  std::set<std::u16string> strings;
  for (const PropertyEntry* row = PropertyCatalogue; row->name[0] != u'\0'; ++row) {
    if (std::u16string(row->valueType) == u"string") strings.insert(row->name);
  }
  EXPECT_EQ(strings, (std::set<std::u16string>{u"PortName", u"ModelName", u"NICMACAddress"}));
}

TEST(PropertyCatalogue, TypeTestIsExact) {
  EXPECT_TRUE(PropertyHasType(5, u"number"));
  EXPECT_FALSE(PropertyHasType(5, u"string"));
  EXPECT_TRUE(PropertyHasType(1, u"string"));
  EXPECT_FALSE(PropertyHasType(1, u"number"));
  EXPECT_FALSE(PropertyHasType(5, u"Number"));
  // An unknown identifier has no type, so the test is false.
  EXPECT_FALSE(PropertyHasType(21, u"number"));
}

TEST(ResultCodes, NamesAndTextsComeFromOneTable) {
  EXPECT_STREQ(ResultName(0x2000000Bu), "QLX_ERR_PORT_NOT_FOUND");
  EXPECT_STREQ(ResultName(0), "QLX_OK");
  EXPECT_STREQ(ResultName(0x8000000Du), "QLX_ERR_TIMEOUT");
  // Codes outside the table give null, which a caller must check before printing.
  EXPECT_EQ(ResultName(0x20000002u), nullptr);
  EXPECT_NE(ResultText(0x80000009u), nullptr);
  EXPECT_EQ(ResultText(0x12345678u), nullptr);
}

}  // namespace
}  // namespace qlx
