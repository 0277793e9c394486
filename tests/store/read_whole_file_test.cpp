// Whole-file reads of the platform, into strings that held something before: the bytes come back
// exactly, whatever the size of the file, the room the string had and where its buffer lies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/test_support.h"

namespace qlx {
namespace {

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

TEST(ReadWholeFile, ReturnsExactlyTheFileIntoAnyString) {
  test::TempFolder folder;
  const auto path = folder.Path() / "file";
  // Around the page size and large enough for the allocator to map the string's buffer on its own
  // (where it starts just past a page boundary).
  const size_t sizes[] = {0, 1, 31, 4095, 4096, 4097, 65543, 300001};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string bytes = Pattern(size);
    test::WriteBytes(path, bytes);
    std::vector<std::string> targets(4);
    targets[1] = std::string(1 << 20, 'x');  // larger than the file
    targets[2] = "short";
    targets[3].reserve(size + 1);
    for (std::string& target : targets) {
      ASSERT_EQ(platform::ReadWholeFile(test::PathU16(path), target), platform::ErrorKind::kNone);
      EXPECT_TRUE(target == bytes);
    }
  }
}

TEST(ReadWholeFile, AMissingFileIsAnErrorAndTheStringStays) {
  test::TempFolder folder;
  std::string bytes = "kept";
  EXPECT_EQ(platform::ReadWholeFile(test::PathU16(folder.Path() / "missing"), bytes).kind(),
            platform::ErrorKind::kFileNotFound);
  EXPECT_EQ(bytes, "kept");
}

}  // namespace
}  // namespace qlx
