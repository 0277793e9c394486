#include "support/fault_fs.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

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
  ops_.writeReplacement = &WriteReplacement;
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

void FileFaultInjector::FailAfter(size_t n, uint32_t error) {
  std::lock_guard<std::mutex> guard(mutex_);
  plan_ = Plan::kFailAfter;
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

FileFaultInjector::Verdict FileFaultInjector::Begin(FileOpRecord record) {
  std::lock_guard<std::mutex> guard(mutex_);
  const FileOp op = record.op;
  calls_.push_back(std::move(record));
  Verdict verdict;
  verdict.failBefore = failEvery_[static_cast<size_t>(op)];
  if (calls_.size() == at_) {
    switch (plan_) {
      case Plan::kNone:
        break;
      case Plan::kFail:
        verdict.failBefore = error_;
        break;
      case Plan::kFailAfter:
        verdict.failAfter = error_;
        break;
      case Plan::kCrash:
        verdict.crashAfter = true;
        break;
      case Plan::kPartial:
        verdict.crashAfter = true;
        if (op == FileOp::kWrite) verdict.writeLimit = partialBytes_;
        break;
    }
  }
  if (verdict.failBefore != 0 || verdict.failAfter != 0) ++injected_;
  return verdict;
}

uint32_t FileFaultInjector::Finish(const Verdict& verdict, uint32_t performed) {
  if (verdict.crashAfter) TerminateNow(kInjectedCrashExitCode);
  if (verdict.failBefore != 0) return verdict.failBefore;
  return verdict.failAfter != 0 ? verdict.failAfter : performed;
}

// Each forwarder records the operation, performs it unless it is to fail first (a write possibly
// cut short), and finishes it as the plan says. The injector is looked up at every call.

uint32_t FileFaultInjector::Read(const std::u16string& path, std::string& bytes) {
  const Verdict v = g_current.load()->Begin(Record(FileOp::kRead, path));
  return Finish(v, v.failBefore != 0 ? 0 : System().readFile(path, bytes));
}

uint32_t FileFaultInjector::Write(const std::u16string& path, const void* data, size_t size) {
  const Verdict v = g_current.load()->Begin(Record(FileOp::kWrite, path, nullptr, size));
  return Finish(v, v.failBefore != 0 ? 0 : System().writeFile(path, data, size < v.writeLimit ? size : v.writeLimit));
}

uint32_t FileFaultInjector::WriteReplacement(const std::u16string& path, const void* data, size_t size,
                                             const std::u16string& replaced) {
  const Verdict v = g_current.load()->Begin(Record(FileOp::kWrite, path, nullptr, size));
  return Finish(v, v.failBefore != 0
                       ? 0
                       : System().writeReplacement(path, data, size < v.writeLimit ? size : v.writeLimit, replaced));
}

uint32_t FileFaultInjector::CreateEmpty(const std::u16string& path) {
  const Verdict v = g_current.load()->Begin(Record(FileOp::kCreateEmpty, path));
  return Finish(v, v.failBefore != 0 ? 0 : System().createEmptyFile(path));
}

uint32_t FileFaultInjector::Attributes(const std::u16string& path) {
  const Verdict v = g_current.load()->Begin(Record(FileOp::kAttributes, path));
  return Finish(v, v.failBefore != 0 ? 0 : System().fileAttributes(path));
}

uint32_t FileFaultInjector::Replace(const std::u16string& replaced, const std::u16string& replacement) {
  const Verdict v = g_current.load()->Begin(Record(FileOp::kReplace, replaced, &replacement));
  return Finish(v, v.failBefore != 0 ? 0 : System().replaceFile(replaced, replacement));
}

uint32_t FileFaultInjector::CreateFolder(const std::u16string& path) {
  const Verdict v = g_current.load()->Begin(Record(FileOp::kCreateFolder, path));
  return Finish(v, v.failBefore != 0 ? 0 : System().createFolder(path));
}

uint32_t FileFaultInjector::Delete(const std::u16string& path) {
  const Verdict v = g_current.load()->Begin(Record(FileOp::kDelete, path));
  return Finish(v, v.failBefore != 0 ? 0 : System().deleteFile(path));
}

void FileFaultInjector::Grant(const std::u16string& path) {
  const Verdict v = g_current.load()->Begin(Record(FileOp::kGrant, path));
  if (v.failBefore == 0) System().grantEveryoneAccess(path);
  (void)Finish(v, 0);
}

}  // namespace qlx::test
