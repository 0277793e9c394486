// The real factory: which back-end a target selects, and what a failed initialisation leaves.
#include <gtest/gtest.h>

#include "api/factory.h"
#include "platform/fs.h"
#include "platform/module.h"
#include "qlx/qlx.h"
#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qlx {
namespace {

TEST(Factory, LocalTargetWithoutFileReportsNotFoundAndNoBackend) {
  test::DataFolderScope data;
  for (const char16_t* target : {static_cast<const char16_t*>(nullptr), u""}) {
    IPortConfig* config = reinterpret_cast<IPortConfig*>(0x1);
    EXPECT_EQ(CreatePortConfig(target, kPropertiesFileName, false, &config), QLX_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(config, nullptr);
  }
}

TEST(Factory, LocalTargetCreatesTheFileWhenAsked) {
  test::DataFolderScope data;
  IPortConfig* config = nullptr;
  ASSERT_EQ(CreatePortConfig(u"", kPropertiesFileName, true, &config), 0u);
  ASSERT_NE(config, nullptr);
  delete config;
  EXPECT_TRUE(test::Exists(data.File("qlx.properties")));
}

TEST(Factory, TargetsWithoutColonAreRefusedByTheNetworkBackend) {
  for (const char16_t* target : {u" ", u"localhost", u"127.0.0.1"}) {
    IPortConfig* config = reinterpret_cast<IPortConfig*>(0x1);
    EXPECT_EQ(CreatePortConfig(target, kPropertiesFileName, false, &config), QLX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(config, nullptr);
  }
  // Through an export, a blank target is a network target, not a local one.
  uint32_t count = 0;
  EXPECT_EQ(QLX_EnumPortName(reinterpret_cast<const QLX_CHAR*>(u" "), &count, nullptr), QLX_ERR_INVALID_ARGUMENT);
}

#ifdef _WIN32
TEST(Library, VersionResourceReads3_37_0_0) {
  const wchar_t* path = L"" QLX_DLL_PATH;
  std::wstring dll(path);
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(dll.c_str(), &handle);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(dll.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, (3u << 16) | 37u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, (3u << 16) | 37u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);
}
#endif

// The file's path is the data folder joined with the file name, however long the folder: a base
// of MAX_PATH (260) units or more is kept whole and joined, not returned without the name.
TEST(Paths, TheFileNameIsJoinedToBasesOfAnyLength) {
  const char16_t sep = platform::PathSeparator();
  const std::u16string root = sep == u'\\' ? u"C:\\data" : u"/data";
  for (size_t extra : {size_t{1}, size_t{240}, size_t{251}, size_t{252}, size_t{400}}) {
    SCOPED_TRACE(extra);
    const std::u16string base = root + sep + std::u16string(extra, u'd');
    EXPECT_EQ(platform::JoinPath(base, u"qlx.properties"), base + sep + u"qlx.properties");
    EXPECT_EQ(platform::JoinPath(base + sep, u"qlx.properties"), base + sep + u"qlx.properties");
  }
}

}  // namespace
}  // namespace qlx
