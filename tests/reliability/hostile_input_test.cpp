// Regression tests of faults that hostile input found (the fuzz targets and the hostile-peer
// scenarios); each is named after the fault.
#include <gtest/gtest.h>

#include <string>

#include "qlx/qlx.h"
#include "reliability/reliability_util.h"
#include "reliability/scenario.h"
#include "store/property_store.h"
#include "xml/xml_document.h"

namespace qlx::test::reliability {
namespace {

// A string value with a lone surrogate (a caller's broken UTF-16, or a network client's) was
// written as it stood into a UTF-16 file, which then no longer decoded cleanly: every later change
// of the file failed. The exports now refuse such a value; below them, the store writes a lone
// surrogate as U+FFFD in every encoding, and the file stays writable either way.
TEST(HostileInputTest, ALoneSurrogateInAValueLeavesTheFileWritable) {
  const char* const files[] = {"utf16le-bom.properties", "utf16be-bom.properties", "utf8-bom.properties",
                               "example.properties", "windows-1252-declared.properties"};
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  const char16_t loneLow[] = {0xDC00, 0};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    DataFolder folder;
    folder.Install(ReadBytes(CorpusPath(file)));
    DataFolderUse use(folder);
    const std::vector<std::u16string> ports = ListPorts();
    ASSERT_FALSE(ports.empty());
    EXPECT_EQ(QLX_SetCustomValueString(nullptr, Q(ports[0]), Q(u"broken"), Q(lone)), QLX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(QLX_SetPortConfigString(nullptr, Q(ports[0]), 4, Q(loneLow)), QLX_ERR_INVALID_ARGUMENT);
    {
      CPropertyStore store(u"qlx.properties");
      ASSERT_EQ(store.SetValue(ports[0] + u"/broken", u"custom", u"string", lone), QLX_OK);
    }
    char16_t read[16] = {};
    uint32_t count = 16;
    ASSERT_EQ(QLX_GetCustomValueString(nullptr, Q(ports[0]), Q(u"broken"), &count, Q(read)), QLX_OK);
    // U+FFFD, or '?' where a code page has no such character.
    EXPECT_TRUE(std::u16string(read) == u"a\uFFFDb" || std::u16string(read) == u"a?b") << U8(read);
    EXPECT_EQ(QLX_SetCustomValueNumber(nullptr, Q(ports[0]), Q(u"after"), 1), QLX_OK);
    char16_t name[16] = {};
    count = 16;
    EXPECT_EQ(QLX_AddPort(nullptr, &count, Q(name)), QLX_OK);
    EXPECT_EQ(ListPorts().size(), ports.size() + 1);
  }
}

// A UTF-16 document without a mark is recognised by its declaration alone. Its text replaced as a
// whole by one without a declaration was written without a mark as well, and read back as garbage.
TEST(HostileInputTest, AUtf16DocumentWithoutMarkThatLostItsDeclarationIsWrittenReadably) {
  for (const char* byteOrder : {"UTF-16LE", "UTF-16BE"}) {
    SCOPED_TRACE(byteOrder);
    const bool big = std::string(byteOrder) == "UTF-16BE";
    const std::u16string declared = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<xmlroot/>\r\n";
    std::string bytes;
    for (char16_t c : declared) {
      const char low = static_cast<char>(c & 0xFF);
      const char high = static_cast<char>(c >> 8);
      bytes += big ? std::string{high, low} : std::string{low, high};
    }
    CXmlDocument document;
    document.LoadBytes(bytes);
    document.ParseDocument();
    ASSERT_FALSE(document.IsIllFormed());
    document.SetDocumentText(u"<xmlroot><type value=\"X\"/></xmlroot>\r\n");
    CXmlDocument reread;
    reread.LoadBytes(document.EncodeDocument());
    reread.ParseDocument();
    EXPECT_FALSE(reread.IsIllFormed());
    EXPECT_EQ(reread.DocumentText(), document.DocumentText());
  }
}

}  // namespace
}  // namespace qlx::test::reliability
