// The ceiling on the property file's size: legitimate use fits with room to spare, a change that
// would take the file past it is refused with 0x80000003 and writes nothing, and a file already
// past it (written by other means) may still shrink.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/property_catalogue.h"
#include "qlx/qlx.h"
#include "store/durable_save.h"
#include "store/property_store.h"
#include "support/test_support.h"

namespace qlx {
namespace {

using test::DataFolderScope;
using test::Exists;
using test::ReadBytes;
using test::WriteBytes;

const QLX_CHAR* Q(const char16_t* text) { return reinterpret_cast<const QLX_CHAR*>(text); }
const QLX_CHAR* Q(const std::u16string& text) { return reinterpret_cast<const QLX_CHAR*>(text.c_str()); }

// The most a port of honest use holds: every setting, with long values, and a few custom values
// (a number, a text of 256 characters and two binary values of 1 KB), laid out as the store
// writes them. The file repeats it for all 999 port names.
TEST(SizeCeilingTest, NineHundredNinetyNinePortsWithEverySettingFitWithRoom) {
  CPropertyStore store;  // no file: the document changes, nothing is saved
  const std::u16string port = u"LMVPRT001";
  (void)store.AddType(port, u"");
  for (const PropertyEntry* entry = PropertyCatalogue; entry->name[0] != u'\0'; ++entry) {
    const std::u16string path = port + u"/" + entry->name;
    if (std::u16string(entry->valueType) == u"number") {
      (void)store.SetNumber(path, u"property", 4294967295u);
    } else {
      (void)store.SetValue(path, u"property", u"string", std::u16string(64, u'M'));
    }
  }
  (void)store.SetNumber(port + u"/counter", u"custom", 4294967295u);
  (void)store.SetValue(port + u"/label", u"custom", u"string", std::u16string(256, u'L'));
  const std::string kilobyte(1024, '\x5a');
  for (const char16_t* key : {u"blob1", u"blob2"}) {
    (void)store.SetBinary(port + u"/" + key, u"custom", reinterpret_cast<const uint8_t*>(kilobyte.data()),
                          kilobyte.size());
  }
  const std::string one = store.Document().EncodeDocument();
  const size_t perPort = one.size() - std::string("<xmlroot>\r\n</xmlroot>\r\n").size();
  const size_t utf8 = 999 * perPort + 24;
  std::printf("[ figures  ] one full port %zu bytes; 999 of them %zu bytes in UTF-8, %zu in UTF-16; ceiling %zu\n",
              perPort, utf8, 2 * utf8, kMaxPropertyFileBytes);
  EXPECT_LT(utf8, kMaxPropertyFileBytes / 2) << "less than twice the room";
  EXPECT_LT(2 * utf8, kMaxPropertyFileBytes) << "a file in UTF-16 would not fit";
}

class SizeCeilingExportTest : public ::testing::Test {
 protected:
  // A file of about `size` bytes: one port whose custom text "big" fills it.
  void InstallFileOf(size_t size) {
    const std::string head =
        "<xmlroot>\r\n<type value=\"LMVPRT001\">\r\n<custom id=\"big\" valuetype=\"string\" value=\"";
    const std::string tail = "\"/>\r\n</type>\r\n</xmlroot>\r\n";
    WriteBytes(File(), head + std::string(size - head.size() - tail.size(), 'x') + tail);
  }
  std::filesystem::path File() const { return data_.File("qlx.properties"); }
  DataFolderScope data_;
};

TEST_F(SizeCeilingExportTest, AChangePastTheCeilingIsRefusedAndWritesNothing) {
  struct Case {
    const char* name;
    size_t fileSize;
    uint32_t (*change)();
    uint32_t expected;
  };
  const Case cases[] = {
      {"a value that takes the file past the ceiling", kMaxPropertyFileBytes - 40,
       [] { return QLX_SetCustomValueString(nullptr, Q(u"LMVPRT001"), Q(u"more"), Q(std::u16string(60, u'y'))); },
       QLX_ERR_INVALID_ARGUMENT},
      {"a port added past the ceiling", kMaxPropertyFileBytes - 10,
       [] {
         char16_t name[16] = {};
         uint32_t count = 16;
         return QLX_AddPort(nullptr, &count, reinterpret_cast<QLX_CHAR*>(name));
       },
       QLX_ERR_INVALID_ARGUMENT},
      {"a value that stays under it", kMaxPropertyFileBytes - 200,
       [] { return QLX_SetCustomValueNumber(nullptr, Q(u"LMVPRT001"), Q(u"n"), 7); }, QLX_OK},
      {"growth of a file already past it", kMaxPropertyFileBytes + 100,
       [] { return QLX_SetCustomValueNumber(nullptr, Q(u"LMVPRT001"), Q(u"n"), 7); }, QLX_ERR_INVALID_ARGUMENT},
      {"a file past it shrinks", kMaxPropertyFileBytes + 100,
       [] { return QLX_DelCustomValue(nullptr, Q(u"LMVPRT001"), Q(u"big")); }, QLX_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFileOf(c.fileSize);
    const std::string before = ReadBytes(File());
    EXPECT_EQ(c.change(), c.expected);
    if (c.expected != QLX_OK) {
      EXPECT_EQ(ReadBytes(File()), before);
    } else {
      EXPECT_NE(ReadBytes(File()), before);
    }
    EXPECT_FALSE(Exists(data_.File("qlx.propertiesbackup")));
  }
}

}  // namespace
}  // namespace qlx
