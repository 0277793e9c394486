// The data operations of the property store, checked on the file that each change saves.
#include "store/property_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/fault_fs.h"
#include "qlx/qlx.h"
#include "support/test_support.h"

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
using Names = std::vector<std::u16string>;

constexpr char16_t kProperty[] = u"property";
constexpr char16_t kCustom[] = u"custom";

// What deletes come to.
const DeleteOutcome kNotFound{false, QLX_OK};
const DeleteOutcome kRemoved{true, QLX_OK};
const DeleteOutcome kRemovedNotSaved{true, QLX_ERR_FAILED};

// A port with a setting, a custom value and a sub-level after them.
constexpr char kTwoPorts[] =
    "<xmlroot>\r\n"
    "<type value=\"A\">\r\n"
    "<property id=\"X\" valuetype=\"number\" value=\"1\"/>\r\n"
    "<custom id=\"C\" valuetype=\"string\" value=\"c\"/>\r\n"
    "<type value=\"X\"></type>\r\n"
    "<type value=\"Y\"></type>\r\n"
    "</type>\r\n"
    "<type value=\"B\"></type>\r\n"
    "</xmlroot>\r\n";

class PropertyStoreTest : public ::testing::Test {
 protected:
  // Text() reads the file on disk, not the store's memory, so a check on it covers what was saved.
  fs::path File() const { return data_.File("qlx.properties"); }
  std::string Text() const { return ReadBytes(File()); }

  // Puts `bytes` into the file and loads it into a fresh store.
  void Install(const std::string& bytes) {
    // The file is written before the new store loads it; the load is expected to report QLX_OK
    // even for the damaged corpus files.
    WriteBytes(File(), bytes);
    Reopen();
  }
  void InstallCorpus(const std::string& name) { Install(ReadBytes(test::CorpusPath(name))); }
  void Reopen() {
    // A fresh store holds nothing from the earlier document, so later reads can only come from the
    // file. Both calls get the same path, which makes later changes save to the file that was
    // read.
    store_ = std::make_unique<CPropertyStore>();
    store_->SetFilePath(PathU16(File()));
    // A failed ASSERT in a helper leaves only the helper, so the calling test would still run on
    // with this store.
    ASSERT_EQ(store_->Load(PathU16(File())), QLX_OK);
  }
  Names Types(std::u16string_view path) {
    // The list starts with an entry that no test expects, which proves that the call replaces the
    // contents instead of appending, also where the result is empty.
    Names out{u"stale"};
    EXPECT_TRUE(store_->EnumTypes(path, out));
    return out;
  }
  Names Ids(std::u16string_view path, std::u16string_view element) {
    Names out{u"stale"};
    EXPECT_TRUE(store_->EnumValueIds(path, element, out));
    return out;
  }

  // Must stay declared before store_: members are initialised in declaration order, and the
  // initialiser of store_ calls File(), which uses data_.
  DataFolderScope data_;
  // Sets the path but loads nothing, so a test that skips Install() starts with an empty document
  // and no file content.
  std::unique_ptr<CPropertyStore> store_ = [this] {
    auto store = std::make_unique<CPropertyStore>();
    store->SetFilePath(PathU16(File()));
    return store;
  }();
};

TEST(SplitPathTest, DropsEmptyComponents) {
  // Splitting "/A//B/" at each slash gives empty, A, empty, B, empty, of which A and B stay. A
  // blank is an ordinary character, so " /x" keeps " " as a component.
  const struct {
    std::u16string_view path;
    Names components;
  } cases[] = {{u"A/B", {u"A", u"B"}},       {u"/A//B/", {u"A", u"B"}}, {u"A", {u"A"}}, {u"", {}},
               {u"/", {}},                   {u"///", {}},              {u"A/B/C", {u"A", u"B", u"C"}},
               {u" /x", {u" ", u"x"}}};
  for (const auto& c : cases) {
    EXPECT_EQ(CPropertyStore::SplitPath(c.path), c.components) << test::U8(std::u16string(c.path));
  }
}

TEST_F(PropertyStoreTest, BuildsTheExampleFileByteForByte) {
  ASSERT_EQ(store_->Save(), QLX_OK);
  EXPECT_EQ(Text(), "<xmlroot/>\r\n");
  ASSERT_EQ(store_->AddType(u"LMVPRT001", u""), QLX_OK);
  EXPECT_EQ(Text(), "<xmlroot>\r\n<type value=\"LMVPRT001\"></type>\r\n</xmlroot>\r\n");
  ASSERT_EQ(store_->SetNumber(u"LMVPRT001/BaudRate", kProperty, 9600), QLX_OK);
  ASSERT_EQ(store_->SetValue(u"LMVPRT001/PortConnector", kCustom, u"string", u"a<b"), QLX_OK);
  ASSERT_EQ(store_->AddType(u"LMVPRT002", u""), QLX_OK);
  EXPECT_EQ(Text(), ReadBytes(test::CorpusPath("example.properties")));

  Reopen();
  uint32_t baud = 0;
  EXPECT_TRUE(store_->GetNumber(u"LMVPRT001/BaudRate", kProperty, &baud));
  EXPECT_EQ(baud, 9600u);
  std::u16string connector;
  EXPECT_TRUE(store_->GetValue(u"LMVPRT001/PortConnector", kCustom, u"string", &connector));
  EXPECT_EQ(connector, u"a<b");
}

TEST_F(PropertyStoreTest, EquivalentKeyPathsAddressTheSameLeaf) {
  Install(kTwoPorts);
  std::u16string value;
  EXPECT_TRUE(store_->GetValue(u"/A//C/", kCustom, u"string", &value));
  EXPECT_EQ(value, u"c");
  ASSERT_EQ(store_->SetValue(u"A//C/", kCustom, u"string", u"d"), QLX_OK);
  EXPECT_TRUE(store_->GetValue(u"A/C", kCustom, u"string", &value));
  EXPECT_EQ(value, u"d");
  EXPECT_NE(Text().find("<custom id=\"C\" valuetype=\"string\" value=\"d\"/>"), std::string::npos);
  EXPECT_EQ(Ids(u"A", kCustom), (Names{u"C"}));
}

TEST_F(PropertyStoreTest, PathWithoutComponents) {
  Install(kTwoPorts);
  for (std::u16string_view path : {u"", u"/", u"//"}) {
    FileFaultInjector watch;
    std::u16string text = u"untouched";
    uint32_t number = 5;
    EXPECT_FALSE(store_->GetValue(path, kProperty, u"number", &text));
    EXPECT_FALSE(store_->GetNumber(path, kProperty, &number));
    EXPECT_EQ(store_->SetNumber(path, kProperty, 1), QLX_ERR_FAILED);
    EXPECT_EQ(store_->DeleteValue(path, kProperty), kNotFound);
    EXPECT_EQ(store_->DeleteType(path), kNotFound);
    EXPECT_EQ(text, u"untouched");
    EXPECT_EQ(number, 5u);
    EXPECT_EQ(Types(path), (Names{u"A", u"B"}));
    EXPECT_EQ(Ids(path, kProperty), (Names{u"A", u"B"})) << "the top-level list, not leaves";
    EXPECT_TRUE(watch.CallTexts().empty());
  }
  EXPECT_EQ(Text(), kTwoPorts);
}

TEST_F(PropertyStoreTest, AddTypeWithoutComponentsReplacesTheDocument) {
  Install(kTwoPorts);
  const std::u16string fragment = u"<xmlroot>\r\n<type value=\"Z\"></type>\r\n</xmlroot>\r\n";
  ASSERT_EQ(store_->AddType(u"/", fragment), QLX_OK);
  EXPECT_EQ(Text(), test::U8(fragment));
  EXPECT_EQ(Types(u""), (Names{u"Z"}));

  // A fragment that is no property document is never written over the file.
  for (std::u16string_view bad : {u"", u"garbage", u"<other/>", u"<xmlroot/><xmlroot/>", u"<xmlroot>"}) {
    SCOPED_TRACE(test::U8(std::u16string(bad)));
    Reopen();
    EXPECT_EQ(store_->AddType(u"", bad), QLX_ERR_FAILED);
    EXPECT_EQ(Text(), test::U8(fragment));
  }
}

TEST_F(PropertyStoreTest, SetOnAMissingPortCreatesItsLevels) {
  Install(kTwoPorts);
  ASSERT_EQ(store_->SetNumber(u"N/BaudRate", kProperty, 19200), QLX_OK);
  ASSERT_EQ(store_->SetValue(u"B/L1/L2/key", kCustom, u"string", u"v"), QLX_OK);
  EXPECT_EQ(Text(),
            "<xmlroot>\r\n"
            "<type value=\"A\">\r\n"
            "<property id=\"X\" valuetype=\"number\" value=\"1\"/>\r\n"
            "<custom id=\"C\" valuetype=\"string\" value=\"c\"/>\r\n"
            "<type value=\"X\"></type>\r\n"
            "<type value=\"Y\"></type>\r\n"
            "</type>\r\n"
            "<type value=\"B\">\r\n"
            "<type value=\"L1\">\r\n"
            "<type value=\"L2\">\r\n"
            "<custom id=\"key\" valuetype=\"string\" value=\"v\"/>\r\n"
            "</type>\r\n"
            "</type>\r\n"
            "</type>\r\n"
            "<type value=\"N\">\r\n"
            "<property id=\"BaudRate\" valuetype=\"number\" value=\"19200\"/>\r\n"
            "</type>\r\n"
            "</xmlroot>\r\n");
  uint32_t value = 0;
  EXPECT_TRUE(store_->GetNumber(u"N/BaudRate", kProperty, &value));
  EXPECT_EQ(value, 19200u);
  EXPECT_TRUE(store_->GetValue(u"B/L1/L2/key", kCustom, u"string", nullptr));
}

TEST_F(PropertyStoreTest, TypeMismatchReadsNothingAndWritesNothing) {
  Install(kTwoPorts);
  FileFaultInjector watch;
  std::u16string text = u"untouched";
  EXPECT_EQ(store_->SetValue(u"A/X", kProperty, u"string", u"nine"), QLX_ERR_FAILED);
  EXPECT_FALSE(store_->GetValue(u"A/X", kProperty, u"string", &text));
  EXPECT_FALSE(store_->GetPropertyString(u"A/X", text));
  EXPECT_EQ(store_->SetNumber(u"A/C", kCustom, 3), QLX_ERR_FAILED);
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(store_->GetBinary(u"A/C", kCustom, bytes));
  EXPECT_EQ(text, u"untouched");
  EXPECT_TRUE(watch.CallTexts().empty());
  EXPECT_EQ(Text(), kTwoPorts);
  // The other element name is another leaf.
  EXPECT_FALSE(store_->GetValue(u"A/X", kCustom, u"number", nullptr));
}

TEST_F(PropertyStoreTest, LenientReadStopsAtTheFirstMissingLevel) {
  Install(kTwoPorts);
  uint32_t value = 0;
  // "A" exists, "X" is a level inside it, but "Q" is not: the leaf "Q" is looked up in "A/X".
  EXPECT_FALSE(store_->GetNumber(u"A/X/Q", kProperty, &value));
  // "Q" is no level of "A": the leaf "Q" is looked up in "A", and the component after it is unused.
  ASSERT_EQ(store_->SetNumber(u"A/Q", kProperty, 42), QLX_OK);
  EXPECT_TRUE(store_->GetNumber(u"A/Q/whatever", kProperty, &value));
  EXPECT_EQ(value, 42u);
  EXPECT_FALSE(store_->GetNumber(u"Missing/X", kProperty, &value));
}

TEST_F(PropertyStoreTest, Listings) {
  Install(kTwoPorts);
  EXPECT_EQ(Types(u"A"), (Names{u"X", u"Y"}));
  // An existing level without children and a missing level give the same result: success with an
  // empty list. A caller cannot tell them apart here.
  EXPECT_EQ(Types(u"A/X"), (Names{}));
  EXPECT_EQ(Types(u"Missing"), (Names{}));
  EXPECT_EQ(Ids(u"A", kProperty), (Names{u"X"}));
  EXPECT_EQ(Ids(u"A", kCustom), (Names{u"C"}));
  EXPECT_EQ(Ids(u"B", kCustom), (Names{}));
  EXPECT_EQ(Ids(u"Missing", kCustom), (Names{})) << "the top level holds only ports";
}

TEST_F(PropertyStoreTest, DeleteValueTakesTheLeafThenALevelAfterIt) {
  Install(kTwoPorts);
  EXPECT_EQ(store_->DeleteValue(u"A/X", kProperty), kRemoved);
  EXPECT_EQ(Ids(u"A", kProperty), (Names{}));
  EXPECT_EQ(Types(u"A"), (Names{u"X", u"Y"}));
  // No leaf "X" any more: the level "X" after the last custom value goes.
  EXPECT_EQ(store_->DeleteValue(u"A/X", kCustom), kRemoved);
  EXPECT_EQ(Types(u"A"), (Names{u"Y"}));
  EXPECT_EQ(store_->DeleteProperty(u"A/Nothing"), kNotFound);

  const std::string before = Text();
  FileFaultInjector watch;
  EXPECT_EQ(store_->DeleteValue(u"Missing/X", kCustom), kNotFound);
  EXPECT_TRUE(watch.CallTexts().empty());
  EXPECT_EQ(Text(), before);
}

TEST_F(PropertyStoreTest, DeleteTypeRemovesTheWholeTopLevel) {
  Install(kTwoPorts);
  EXPECT_EQ(store_->DeleteType(u"A/X"), kRemoved);
  EXPECT_EQ(Text(), "<xmlroot>\r\n<type value=\"B\"></type>\r\n</xmlroot>\r\n");
  EXPECT_EQ(store_->DeleteType(u"A"), kNotFound);
}

TEST_F(PropertyStoreTest, DeleteReportsARemovalThatWasNotSaved) {
  Install(kTwoPorts);
  FileFaultInjector faults;
  faults.FailEvery(FileOp::kWrite, platform::ErrorKind::kAccessDenied);
  EXPECT_EQ(store_->DeleteType(u"B"), kRemovedNotSaved);
  EXPECT_EQ(store_->DeleteValue(u"A/C", kCustom), kRemovedNotSaved);
  EXPECT_EQ(store_->DeleteProperty(u"A/X"), kRemovedNotSaved);
  EXPECT_EQ(Text(), kTwoPorts);
}

TEST_F(PropertyStoreTest, AddTypeOnAnExistingPortEmptiesIt) {
  Install(kTwoPorts);
  ASSERT_EQ(store_->AddType(u"A", u""), QLX_OK);
  EXPECT_EQ(Text(), "<xmlroot>\r\n<type value=\"A\"></type>\r\n<type value=\"B\"></type>\r\n</xmlroot>\r\n");
  ASSERT_EQ(store_->AddType(u"B", u"<xmlroot><property id=\"P\" valuetype=\"number\" value=\"3\"/></xmlroot>"), QLX_OK);
  uint32_t value = 0;
  EXPECT_TRUE(store_->GetNumber(u"B/P", kProperty, &value));
  EXPECT_EQ(value, 3u);
}

TEST_F(PropertyStoreTest, NumbersAreWrittenUnsignedAndReadSigned) {
  const struct {
    const char* stored;
    uint32_t read;
  } reads[] = {{"4294967295", 0x7FFFFFFFu}, {"2147483647", 0x7FFFFFFFu}, {" -1", 0xFFFFFFFFu},
               {"12ab", 12u},               {"abc", 0u},                 {"-99999999999", 0x80000000u}};
  for (const auto& c : reads) {
    SCOPED_TRACE(c.stored);
    Install(std::string("<xmlroot><type value=\"P\"><property id=\"N\" valuetype=\"number\" value=\"") + c.stored +
            "\"/></type></xmlroot>");
    uint32_t value = 1234;
    EXPECT_TRUE(store_->GetNumber(u"P/N", kProperty, &value));
    EXPECT_EQ(value, c.read);
    EXPECT_TRUE(store_->GetNumber(u"P/N", kProperty, nullptr));
  }
  uint32_t untouched = 1234;
  EXPECT_FALSE(store_->GetNumber(u"P/Other", kProperty, &untouched));
  EXPECT_EQ(untouched, 1234u);

  ASSERT_EQ(store_->SetNumber(u"P/N", kProperty, 0xFFFFFFFFu), QLX_OK);
  EXPECT_NE(Text().find("value=\"4294967295\""), std::string::npos);
  ASSERT_EQ(store_->SetNumber(u"P/N", kProperty, 0), QLX_OK);
  EXPECT_NE(Text().find("value=\"0\""), std::string::npos);
}

TEST_F(PropertyStoreTest, BinaryValues) {
  const uint8_t three[] = {1, 2, 3};
  ASSERT_EQ(store_->SetBinary(u"P/bin", kCustom, three, 3), QLX_OK);
  EXPECT_NE(Text().find("value=\"\r\nAQID\"/>"), std::string::npos);
  std::vector<uint8_t> read = {7};
  ASSERT_TRUE(store_->GetBinary(u"P/bin", kCustom, read));
  EXPECT_EQ(read, (std::vector<uint8_t>{1, 2, 3}));

  // Empty data and data beyond 4092 bytes both read as no bytes.
  ASSERT_EQ(store_->SetBinary(u"P/empty", kCustom, nullptr, 0), QLX_OK);
  std::vector<uint8_t> big(4093, 0xAB);
  ASSERT_EQ(store_->SetBinary(u"P/big", kCustom, big.data(), big.size()), QLX_OK);
  std::vector<uint8_t> limit(4092, 0xCD);
  ASSERT_EQ(store_->SetBinary(u"P/limit", kCustom, limit.data(), limit.size()), QLX_OK);
  Reopen();
  for (std::u16string_view key : {u"P/empty", u"P/big"}) {
    std::vector<uint8_t> out(three, three + 3);
    EXPECT_TRUE(store_->GetBinary(key, kCustom, out));
    EXPECT_TRUE(out.empty());
  }
  std::vector<uint8_t> out;
  EXPECT_TRUE(store_->GetBinary(u"P/limit", kCustom, out));
  EXPECT_EQ(out, limit);
  EXPECT_FALSE(store_->GetBinary(u"P/none", kCustom, out));
  EXPECT_EQ(out, limit) << "left untouched";
}

TEST_F(PropertyStoreTest, DuplicateLevelsAddressTheFirst) {
  InstallCorpus("damaged-duplicate-ports.properties");
  uint32_t value = 0;
  EXPECT_TRUE(store_->GetNumber(u"LMVPRT001/BaudRate", kProperty, &value));
  EXPECT_EQ(value, 1u);
  ASSERT_EQ(store_->SetNumber(u"LMVPRT001/BaudRate", kProperty, 5), QLX_OK);
  const std::string text = Text();
  EXPECT_NE(text.find("value=\"5\""), std::string::npos);
  EXPECT_NE(text.find("value=\"2\""), std::string::npos);
}

TEST_F(PropertyStoreTest, Utf16FileStaysUtf16WithItsMark) {
  InstallCorpus("utf16le-bom.properties");
  ASSERT_EQ(store_->SetNumber(u"LMVPRT001/BaudRate", kProperty, 19200), QLX_OK);
  std::string expected = ReadBytes(test::CorpusPath("utf16le-bom.properties"));
  const std::string from("9\0" "6\0" "0\0" "0\0", 8);
  const std::string to("1\0" "9\0" "2\0" "0\0" "0\0", 10);
  expected.replace(expected.find(from), from.size(), to);
  EXPECT_EQ(Text(), expected);
}

TEST_F(PropertyStoreTest, DeclarationAndCommentsSurviveEveryChange) {
  const std::string original = ReadBytes(test::CorpusPath("hand-edited.properties"));
  InstallCorpus("hand-edited.properties");
  ASSERT_EQ(store_->SetNumber(u"LMVPRT001/BaudRate", kProperty, 9600), QLX_OK);
  std::string expected = original;
  expected.replace(expected.find("'19200'"), 7, "'9600'");
  EXPECT_EQ(Text(), expected);

  const std::string prologue = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- ports of the front counter -->\r\n";
  EXPECT_EQ(store_->SetValue(u"LMVPRT001/Key", kCustom, u"string", u"v"), QLX_OK);
  EXPECT_EQ(store_->AddType(u"LMVPRT002", u""), QLX_OK);
  EXPECT_EQ(store_->DeleteProperty(u"LMVPRT001/ModelName"), kRemoved);
  EXPECT_EQ(store_->DeleteValue(u"LMVPRT001/Key", kCustom), kRemoved);
  EXPECT_NE(Text().find("<!-- the printer -->"), std::string::npos);
  EXPECT_NE(Text().find("<note>kept as it is</note>"), std::string::npos);
  EXPECT_EQ(store_->DeleteType(u"LMVPRT001"), kRemoved);
  EXPECT_EQ(Text().rfind(prologue, 0), 0u) << Text();
  EXPECT_EQ(Types(u""), (Names{u"LMVPRT002"}));
}

// Damaged files load with whatever parsed, and no change may overwrite them: the file keeps every
// byte, so nothing that could be read from it (or repaired by hand) is lost.
TEST_F(PropertyStoreTest, DamagedFilesAreNeverOverwritten) {
  const struct {
    const char* corpus;
    Names ports;
  } cases[] = {{"damaged-truncated.properties", {}},
               {"damaged-two-roots.properties", {}},
               {"damaged-not-xml.properties", {}},
               {"damaged-bad-utf8.properties", {u"\uFFFD(\uFFFD\uFFFD\uFFFD"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.corpus);
    const std::string original = ReadBytes(test::CorpusPath(c.corpus));
    InstallCorpus(c.corpus);
    EXPECT_EQ(Types(u""), c.ports);
    EXPECT_EQ(store_->AddType(u"LMVPRT009", u""), QLX_ERR_FAILED);
    EXPECT_EQ(store_->SetNumber(u"LMVPRT001/BaudRate", kProperty, 1), QLX_ERR_FAILED);
    EXPECT_NE(store_->DeleteType(u"LMVPRT001"), kRemoved);
    EXPECT_EQ(ReadBytes(File()), original);
  }
}

TEST_F(PropertyStoreTest, ForeignRootIsReadAsEmptyAndNeverOverwritten) {
  const std::string foreign = "<other>\r\n<type value=\"P\"></type>\r\n</other>\r\n";
  Install(foreign);
  EXPECT_EQ(Types(u""), (Names{}));
  EXPECT_FALSE(store_->GetValue(u"P/X", kProperty, u"number", nullptr));
  EXPECT_EQ(store_->SetNumber(u"P/X", kProperty, 1), QLX_ERR_FAILED);
  EXPECT_EQ(store_->AddType(u"P", u""), QLX_ERR_FAILED);
  EXPECT_EQ(Text(), foreign);
}

TEST_F(PropertyStoreTest, EmptyFileStartsAsANewOne) {
  for (const std::string& empty : {std::string(), std::string("\r\n"), std::string("\xEF\xBB\xBF")}) {
    SCOPED_TRACE(empty.size());
    Install(empty);
    EXPECT_EQ(Types(u""), (Names{}));
    ASSERT_EQ(store_->AddType(u"LMVPRT001", u""), QLX_OK);
    const std::string mark = empty.rfind("\xEF\xBB\xBF", 0) == 0 ? "\xEF\xBB\xBF" : "";
    EXPECT_EQ(Text(), mark + "<xmlroot>\r\n<type value=\"LMVPRT001\"></type>\r\n</xmlroot>\r\n");
  }
}

}  // namespace
}  // namespace qlx
