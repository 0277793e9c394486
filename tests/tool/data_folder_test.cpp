// The helpers that give the tool tests their data folder: clearing it must fail loudly rather
// than leave files behind, and a failing test shows what the folder held.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_support.h"

namespace qlx::test {
namespace {

namespace fs = std::filesystem;

TEST(DataFolderHelpers, ClearingEmptiesTheFolderOrFails) {
  TempFolder temp;
  const fs::path data = temp.Path() / "zorvel" / "quillane";
  fs::create_directories(data / "old");
  WriteBytes(data / "qlx.properties", "left by an earlier run");
  WriteBytes(data / "old" / "qlx.propertiesbackup", "x");
  ASSERT_TRUE(ClearFolder(data));
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(fs::is_empty(data));

  // A folder that cannot be made: a file stands where its parent should be.
  WriteBytes(temp.Path() / "file", "x");
  EXPECT_FALSE(ClearFolder(temp.Path() / "file" / "quillane"));
#ifdef _WIN32
  // A file that another holder keeps open without leave to delete it.
  {
    std::ofstream held(data / "qlx.properties");
    ASSERT_TRUE(held.good());
    EXPECT_FALSE(ClearFolder(data));
  }
  EXPECT_TRUE(ClearFolder(data));
#endif
}

TEST(DataFolderHelpers, TheDescriptionShowsNamesSizesAndSmallFiles) {
  TempFolder temp;
  fs::create_directories(temp.Path() / "sub");
  // UTF-16 with a byte-order mark, as the library writes: "<a>é</a>" and a line end.
  const std::string utf16("\xFF\xFE<\0a\0>\0\xE9\0<\0/\0a\0>\0\r\0\n\0", 22);
  WriteBytes(temp.Path() / "qlx.properties", utf16);
  WriteBytes(temp.Path() / "sub" / "raw", std::string("a\x01z", 3));
  WriteBytes(temp.Path() / "big", std::string(5000, 'b'));
  WriteBytes(temp.Path() / "empty", "");

  const std::string text = DescribeFolder(temp.Path());
  EXPECT_NE(text.find("qlx.properties (22 bytes)\n    <a>\xC3\xA9</a>\n  "), std::string::npos) << text;
  EXPECT_NE(text.find("sub/\n"), std::string::npos) << text;
  EXPECT_NE(text.find("sub/raw (3 bytes)\n    a\\x01z\n"), std::string::npos) << text;
  EXPECT_NE(text.find("big (5000 bytes)\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("bbbb"), std::string::npos) << text;
  EXPECT_NE(text.find("empty (0 bytes)\n"), std::string::npos) << text;

  EXPECT_NE(DescribeFolder(temp.Path() / "missing").find("does not exist"), std::string::npos);
}

}  // namespace
}  // namespace qlx::test
