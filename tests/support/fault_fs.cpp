#include "support/fault_fs.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "core/text.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace qlx::test {

namespace {

std::atomic<FileFaultInjector*> g_current{nullptr};

std::string LastComponent(const std::u16string& path) {
  const std::string text = Utf16ToUtf8(path);
  const size_t cut = text.find_last_of("/\\");
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

const platform::FileSystemOps& System() { return platform::SystemFileSystem(); }

FileOpRecord Record(FileOp op, const std::u16string& path, const std::u16string* second = nullptr,
                    size_t size = 0) {
  FileOpRecord record;
  record.op = op;
  record.file = LastComponent(path);
  if (second != nullptr) record.second = LastComponent(*second);
  record.size = size;
  return record;
}

}  // namespace

const char* FileOpName(FileOp op) {
  switch (op) {
    case FileOp::kRead:
      return "read";
    case FileOp::kWrite:
      return "write";
    case FileOp::kCreateEmpty:
      return "create";
    case FileOp::kAttributes:
      return "attributes";
    case FileOp::kReplace:
      return "replace";
    case FileOp::kCreateFolder:
      return "folder";
    case FileOp::kDelete:
      return "delete";
    case FileOp::kGrant:
      return "grant";
  }
  return "?";
}

bool ChangesDisk(FileOp op) { return op != FileOp::kRead && op != FileOp::kAttributes; }

std::string FileOpRecord::Text() const {
  std::string text = std::string(FileOpName(op)) + " " + file;
  if (!second.empty()) text += " " + second;
  return text;
}

void TerminateNow(int exitCode) {
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitCode));
#endif
  std::_Exit(exitCode);
}

FileFaultInjector::FileFaultInjector() : ops_(System()) {
  ops_.readFile = &Read;
  ops_.writeFile = &Write;
  ops_.createEmptyFile = &CreateEmpty;
  ops_.fileAttributes = &Attributes;
  ops_.replaceFile = &Replace;
  ops_.createFolder = &CreateFolder;
  ops_.deleteFile = &Delete;
  ops_.grantEveryoneAccess = &Grant;
  g_current.store(this);
  platform::SetFileSystemForTesting(&ops_);
}

FileFaultInjector::~FileFaultInjector() {
  platform::SetFileSystemForTesting(nullptr);
  g_current.store(nullptr);
}

void FileFaultInjector::FailAt(size_t n, uint32_t error) {
  std::lock_guard<std::mutex> guard(mutex_);
  plan_ = Plan::kFail;
  at_ = n;
  error_ = error;
}

void FileFaultInjector::FailEvery(FileOp op, uint32_t error) {
  std::lock_guard<std::mutex> guard(mutex_);
  failEvery_[static_cast<size_t>(op)] = error;
}

void FileFaultInjector::CrashAfter(size_t n) {
  std::lock_guard<std::mutex> guard(mutex_);
  plan_ = Plan::kCrash;
  at_ = n;
}

void FileFaultInjector::PartialWriteThenCrash(size_t n, size_t bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  plan_ = Plan::kPartial;
  at_ = n;
  partialBytes_ = bytes;
}

void FileFaultInjector::Clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  plan_ = Plan::kNone;
  for (uint32_t& error : failEvery_) error = 0;
}

std::vector<FileOpRecord> FileFaultInjector::Calls() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return calls_;
}

std::vector<std::string> FileFaultInjector::CallTexts() const {
  std::vector<std::string> texts;
  for (const FileOpRecord& record : Calls()) texts.push_back(record.Text());
  return texts;
}

size_t FileFaultInjector::Count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return calls_.size();
}

int FileFaultInjector::Injected() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return injected_;
}

uint32_t FileFaultInjector::Begin(FileOpRecord record, bool* crashAfter, size_t* writeLimit) {
  std::lock_guard<std::mutex> guard(mutex_);
  const FileOp op = record.op;
  calls_.push_back(std::move(record));
  const size_t n = calls_.size();
  *crashAfter = false;
  *writeLimit = std::numeric_limits<size_t>::max();
  uint32_t error = failEvery_[static_cast<size_t>(op)];
  if (n == at_) {
    switch (plan_) {
      case Plan::kNone:
        break;
      case Plan::kFail:
        error = error_;
        break;
      case Plan::kCrash:
        *crashAfter = true;
        break;
      case Plan::kPartial:
        *crashAfter = true;
        if (op == FileOp::kWrite) *writeLimit = partialBytes_;
        break;
    }
  }
  if (error != 0) ++injected_;
  return error;
}

// Each forwarder: record, then fail, perform (possibly cut short), and end the process when the
// plan says so. The injector is looked up at every call, since the table outlives no injector.

uint32_t FileFaultInjector::Read(const std::u16string& path, std::string& bytes) {
  bool crash = false;
  size_t limit = 0;
  const uint32_t error = g_current.load()->Begin(Record(FileOp::kRead, path), &crash, &limit);
  const uint32_t rc = error != 0 ? error : System().readFile(path, bytes);
  if (crash) TerminateNow(kInjectedCrashExitCode);
  return rc;
}

uint32_t FileFaultInjector::Write(const std::u16string& path, const void* data, size_t size) {
  bool crash = false;
  size_t limit = 0;
  const uint32_t error = g_current.load()->Begin(Record(FileOp::kWrite, path, nullptr, size), &crash, &limit);
  const uint32_t rc = error != 0 ? error : System().writeFile(path, data, size < limit ? size : limit);
  if (crash) TerminateNow(kInjectedCrashExitCode);
  return rc;
}

uint32_t FileFaultInjector::CreateEmpty(const std::u16string& path) {
  bool crash = false;
  size_t limit = 0;
  const uint32_t error = g_current.load()->Begin(Record(FileOp::kCreateEmpty, path), &crash, &limit);
  const uint32_t rc = error != 0 ? error : System().createEmptyFile(path);
  if (crash) TerminateNow(kInjectedCrashExitCode);
  return rc;
}

uint32_t FileFaultInjector::Attributes(const std::u16string& path) {
  bool crash = false;
  size_t limit = 0;
  const uint32_t error = g_current.load()->Begin(Record(FileOp::kAttributes, path), &crash, &limit);
  const uint32_t rc = error != 0 ? error : System().fileAttributes(path);
  if (crash) TerminateNow(kInjectedCrashExitCode);
  return rc;
}

uint32_t FileFaultInjector::Replace(const std::u16string& replaced, const std::u16string& replacement) {
  bool crash = false;
  size_t limit = 0;
  const uint32_t error =
      g_current.load()->Begin(Record(FileOp::kReplace, replaced, &replacement), &crash, &limit);
  const uint32_t rc = error != 0 ? error : System().replaceFile(replaced, replacement);
  if (crash) TerminateNow(kInjectedCrashExitCode);
  return rc;
}

uint32_t FileFaultInjector::CreateFolder(const std::u16string& path) {
  bool crash = false;
  size_t limit = 0;
  const uint32_t error = g_current.load()->Begin(Record(FileOp::kCreateFolder, path), &crash, &limit);
  const uint32_t rc = error != 0 ? error : System().createFolder(path);
  if (crash) TerminateNow(kInjectedCrashExitCode);
  return rc;
}

uint32_t FileFaultInjector::Delete(const std::u16string& path) {
  bool crash = false;
  size_t limit = 0;
  const uint32_t error = g_current.load()->Begin(Record(FileOp::kDelete, path), &crash, &limit);
  const uint32_t rc = error != 0 ? error : System().deleteFile(path);
  if (crash) TerminateNow(kInjectedCrashExitCode);
  return rc;
}

void FileFaultInjector::Grant(const std::u16string& path) {
  bool crash = false;
  size_t limit = 0;
  const uint32_t error = g_current.load()->Begin(Record(FileOp::kGrant, path), &crash, &limit);
  if (error == 0) System().grantEveryoneAccess(path);
  if (crash) TerminateNow(kInjectedCrashExitCode);
}

}  // namespace qlx::test
