/*
 * Wraps the exports so that a test gets plain C++ values and an unexpected result code becomes a
 * non-fatal test failure. The two list readers call their export twice, first without a buffer to
 * learn the size and then with one of that size, and split the result into names. The two setting
 * readers hand the result code to a caller that passes `rc` and otherwise expect QLX_OK
 * themselves.
 */
#include "local/local_test_util.h"

#include <cstdio>

namespace qlx::test {

std::string GeneratedName(int number) {
  char name[32];
  std::snprintf(name, sizeof(name), "LMVPRT%03d", number);
  return name;
}

std::string PortsFile(const std::vector<std::string>& names) {
  std::string bytes = "<xmlroot>\r\n";
  for (const std::string& name : names) bytes += "<type value=\"" + name + "\"></type>\r\n";
  return bytes + "</xmlroot>\r\n";
}

std::u16string LocalTest::AddPort() {
  char16_t name[16] = {};
  uint32_t count = 16;
  const uint32_t rc = QLX_AddPort(target_, &count, Q(name));
  EXPECT_EQ(rc, QLX_OK);
  return name;
}

std::vector<std::u16string> LocalTest::Ports() {
  uint32_t count = 0;
  uint32_t rc = QLX_EnumPortName(target_, &count, nullptr);
  // A file without ports answers 0 units with the too-small code. Without a file the export
  // answers QLX_OK instead, so calling this helper then records a failure.
  if (count == 0) {
    EXPECT_EQ(rc, QLX_ERR_BUFFER_TOO_SMALL);
    return {};
  }
  EXPECT_EQ(rc, QLX_ERR_BUFFER_TOO_SMALL);
  std::vector<char16_t> buffer(count);
  rc = QLX_EnumPortName(target_, &count, Q(buffer.data()));
  EXPECT_EQ(rc, QLX_OK);
  return SplitNameList(buffer.data(), count);
}

std::vector<std::u16string> LocalTest::CustomKeys(const std::u16string& port) {
  uint32_t count = 0;
  uint32_t rc = QLX_EnumCustomValue(target_, Q(port), &count, nullptr);
  EXPECT_EQ(rc, QLX_ERR_BUFFER_TOO_SMALL);
  if (count == 0) return {};
  std::vector<char16_t> buffer(count);
  rc = QLX_EnumCustomValue(target_, Q(port), &count, Q(buffer.data()));
  EXPECT_EQ(rc, QLX_OK);
  return SplitNameList(buffer.data(), count);
}

uint32_t LocalTest::Number(const std::u16string& port, uint32_t id, uint32_t* rc) {
  // The filler makes a read that left the value untouched stand out.
  uint32_t value = 0xDEADBEEFu;
  const uint32_t result = QLX_GetPortConfigNumber(target_, Q(port), id, &value);
  if (rc != nullptr) {
    *rc = result;
  } else {
    EXPECT_EQ(result, QLX_OK) << "setting " << id;
  }
  return value;
}

std::u16string LocalTest::Text(const std::u16string& port, uint32_t id, uint32_t* rc) {
  char16_t buffer[512] = {};
  uint32_t count = 512;
  const uint32_t result = QLX_GetPortConfigString(target_, Q(port), id, &count, Q(buffer));
  if (rc != nullptr) {
    *rc = result;
  } else {
    EXPECT_EQ(result, QLX_OK) << "setting " << id;
  }
  return result == QLX_OK ? std::u16string(buffer) : std::u16string();
}

}  // namespace qlx::test
