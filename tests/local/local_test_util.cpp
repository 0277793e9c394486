#include "local/local_test_util.h"

#include <atomic>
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

namespace {

std::atomic<int> g_failing{0};
std::atomic<uint32_t> g_error{0};
std::atomic<int> g_failures{0};

bool Fails(int operation) {
  if ((g_failing.load() & operation) == 0) return false;
  ++g_failures;
  return true;
}

const platform::FileSystemOps& System() { return platform::SystemFileSystem(); }

uint32_t ReadFile(const std::u16string& path, std::string& bytes) {
  return Fails(FailingFileSystem::kRead) ? g_error.load() : System().readFile(path, bytes);
}
uint32_t WriteFile(const std::u16string& path, const void* data, size_t size) {
  return Fails(FailingFileSystem::kWrite) ? g_error.load() : System().writeFile(path, data, size);
}
uint32_t CreateEmpty(const std::u16string& path) {
  return Fails(FailingFileSystem::kCreateEmpty) ? g_error.load() : System().createEmptyFile(path);
}
uint32_t Attributes(const std::u16string& path) {
  return Fails(FailingFileSystem::kAttributes) ? g_error.load() : System().fileAttributes(path);
}
uint32_t Replace(const std::u16string& replaced, const std::u16string& replacement) {
  return Fails(FailingFileSystem::kReplace) ? g_error.load() : System().replaceFile(replaced, replacement);
}
uint32_t CreateFolder(const std::u16string& path) { return System().createFolder(path); }
uint32_t DeleteFile(const std::u16string& path) { return System().deleteFile(path); }
void GrantAccess(const std::u16string& path) { System().grantEveryoneAccess(path); }
uint32_t WriteReplacement(const std::u16string& path, const void* data, size_t size, const std::u16string& replaced) {
  return Fails(FailingFileSystem::kWrite) ? g_error.load() : System().writeReplacement(path, data, size, replaced);
}

const platform::FileSystemOps kFailingOps = {ReadFile, WriteFile,    CreateEmpty, Attributes,
                                             Replace,  CreateFolder, DeleteFile,  GrantAccess,
                                             WriteReplacement};

}  // namespace

FailingFileSystem::FailingFileSystem(int operations, uint32_t error) {
  g_failing = operations;
  g_error = error;
  g_failures = 0;
  platform::SetFileSystemForTesting(&kFailingOps);
}

FailingFileSystem::~FailingFileSystem() {
  platform::SetFileSystemForTesting(nullptr);
  g_failing = 0;
}

int FailingFileSystem::Failures() const { return g_failures.load(); }

}  // namespace qlx::test
