// A file system over the system's own that records every operation of the store (name and the
// file's last path component) and fails the ones a test names, for the save and recovery tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/test_support.h"

namespace qlx::test {

class FaultFileSystem {
 public:
  FaultFileSystem() : ops_(platform::SystemFileSystem()) {
    current_ = this;
    ops_.readFile = &Read;
    ops_.writeFile = &Write;
    ops_.createEmptyFile = &CreateEmpty;
    ops_.fileAttributes = &Attributes;
    ops_.replaceFile = &Replace;
    ops_.deleteFile = &Delete;
    ops_.grantEveryoneAccess = &Grant;
    ops_.writeReplacement = &WriteReplacement;
    platform::SetFileSystemForTesting(&ops_);
  }
  ~FaultFileSystem() {
    platform::SetFileSystemForTesting(nullptr);
    current_ = nullptr;
  }
  FaultFileSystem(const FaultFileSystem&) = delete;
  FaultFileSystem& operator=(const FaultFileSystem&) = delete;

  // Error codes to fail with (0: pass through to the system).
  uint32_t failRead = 0;
  uint32_t failWrite = 0;
  uint32_t failReplace = 0;
  uint32_t failDelete = 0;
  uint32_t failCreate = 0;
  // A failing write puts the whole content on disk first (a flush that failed after the data).
  bool writeBeforeFailing = false;

  // "read f", "write fbackup", "replace f fbackup", ... in the order they happened.
  std::vector<std::string> calls;

 private:
  static std::string Name(const std::u16string& path) {
    const std::string text = U8(path);
    const size_t cut = text.find_last_of("/\\");
    return cut == std::string::npos ? text : text.substr(cut + 1);
  }
  static const platform::FileSystemOps& System() { return platform::SystemFileSystem(); }

  static uint32_t Read(const std::u16string& path, std::string& bytes) {
    current_->calls.push_back("read " + Name(path));
    return current_->failRead != 0 ? current_->failRead : System().readFile(path, bytes);
  }
  static uint32_t Write(const std::u16string& path, const void* data, size_t size) {
    current_->calls.push_back("write " + Name(path));
    if (current_->failWrite == 0) return System().writeFile(path, data, size);
    if (current_->writeBeforeFailing) (void)System().writeFile(path, data, size);
    return current_->failWrite;
  }
  static uint32_t WriteReplacement(const std::u16string& path, const void* data, size_t size,
                                   const std::u16string& replaced) {
    current_->calls.push_back("write " + Name(path));
    if (current_->failWrite == 0) return System().writeReplacement(path, data, size, replaced);
    if (current_->writeBeforeFailing) (void)System().writeReplacement(path, data, size, replaced);
    return current_->failWrite;
  }
  static uint32_t CreateEmpty(const std::u16string& path) {
    current_->calls.push_back("create " + Name(path));
    return current_->failCreate != 0 ? current_->failCreate : System().createEmptyFile(path);
  }
  static uint32_t Attributes(const std::u16string& path) {
    current_->calls.push_back("attributes " + Name(path));
    return System().fileAttributes(path);
  }
  static uint32_t Replace(const std::u16string& replaced, const std::u16string& replacement) {
    current_->calls.push_back("replace " + Name(replaced) + " " + Name(replacement));
    return current_->failReplace != 0 ? current_->failReplace : System().replaceFile(replaced, replacement);
  }
  static uint32_t Delete(const std::u16string& path) {
    current_->calls.push_back("delete " + Name(path));
    return current_->failDelete != 0 ? current_->failDelete : System().deleteFile(path);
  }
  static void Grant(const std::u16string& path) {
    current_->calls.push_back("grant " + Name(path));
    System().grantEveryoneAccess(path);
  }

  static inline FaultFileSystem* current_ = nullptr;
  platform::FileSystemOps ops_;
};

}  // namespace qlx::test
