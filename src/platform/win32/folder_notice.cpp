// Windows form of the folder notices: an overlapped ReadDirectoryChangesW on the folder, issued
// again after each completion, so that changes between two waits are recorded by the system.
#include "platform/folder_notice.h"

#include <windows.h>

#include <vector>

#include "platform/win32/handle.h"
#include "platform/win32/wide.h"

namespace qlx::platform {

// Tells a waiting thread that something directly inside one folder changed, not what: the records
// the system puts in `buffer` are never looked at. Start opens the folder and issues the first
// read; Wait sleeps until that read completes, Interrupt is called or the time runs out, and
// issues the next read before it reports a change. While `pending` is true the system may still
// write to `overlapped` and `buffer`, so neither may be reused or freed.
struct FolderNotice::Impl {
  win32::UniqueHandle folder;
  win32::UniqueHandle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};        // the overlapped read's event
  win32::UniqueHandle interrupt{CreateEventW(nullptr, FALSE, FALSE, nullptr)};  // automatic reset
  OVERLAPPED overlapped = {};
  bool pending = false;
  // DWORD elements because the read needs a DWORD-aligned buffer: 16384 / 4 gives 4096 elements,
  // which Issue turns back into 16384 bytes.
  std::vector<DWORD> buffer = std::vector<DWORD>(16384 / sizeof(DWORD));

  ~Impl() { CloseFolder(); }
  // The read under way completes (cancelled) before the folder's handle closes.
  void CloseFolder() {
    if (!folder.Valid()) return;
    if (pending) {
      CancelIo(folder.Get());
      DWORD ignored = 0;
      GetOverlappedResult(folder.Get(), &overlapped, &ignored, TRUE);
      pending = false;
    }
    folder.Reset();
  }
  bool Issue() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = done.Get();
    ResetEvent(done.Get());
    const DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
                         FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
    if (!ReadDirectoryChangesW(folder.Get(), buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(DWORD)), FALSE, filter,
                               nullptr, &overlapped, nullptr)) {
      return false;
    }
    pending = true;
    return true;
  }
};

FolderNotice::FolderNotice() : impl_(new Impl()) {}
FolderNotice::~FolderNotice() = default;

Error FolderNotice::Start(const std::u16string& folder) {
  if (!impl_->done.Valid() || !impl_->interrupt.Valid()) return Error::Of(ErrorKind::kOutOfMemory);
  impl_->CloseFolder();
  // A folder can be opened as a handle only with FILE_FLAG_BACKUP_SEMANTICS.
  impl_->folder = win32::UniqueHandle(CreateFileW(W(folder), FILE_LIST_DIRECTORY,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                                                  nullptr));
  if (!impl_->folder.Valid()) return Error::Last();
  if (!impl_->Issue()) {
    // Taken before CloseFolder, whose own system calls may replace the last error.
    const Error error = Error::Last();
    impl_->CloseFolder();
    return error;
  }
  return Error();
}

FolderNotice::Outcome FolderNotice::Wait(uint32_t timeoutMs) {
  if (!impl_->folder.Valid() || !impl_->pending) return Outcome::kFailed;
  // When both are signalled the lower index wins, so an interrupt goes first; `done` is reset only
  // by Issue, so the next Wait still reports the change.
  const HANDLE handles[2] = {impl_->interrupt.Get(), impl_->done.Get()};
  const DWORD rc = WaitForMultipleObjects(2, handles, FALSE, timeoutMs);
  if (rc == WAIT_OBJECT_0) return Outcome::kInterrupted;
  if (rc == WAIT_TIMEOUT) return Outcome::kTimedOut;
  if (rc != WAIT_OBJECT_0 + 1) return Outcome::kFailed;
  DWORD bytes = 0;
  // The read has completed, so CloseFolder below must find nothing to cancel.
  impl_->pending = false;
  const BOOL ok = GetOverlappedResult(impl_->folder.Get(), &impl_->overlapped, &bytes, FALSE);
  // A read that overflowed its buffer (0 bytes) still means that something changed.
  if (!ok && GetLastError() != ERROR_NOTIFY_ENUM_DIR) {
    impl_->CloseFolder();
    return Outcome::kFailed;
  }
  if (!impl_->Issue()) {
    impl_->CloseFolder();
    return Outcome::kFailed;
  }
  return Outcome::kChanged;
}

// With no Wait under way the event stays set and ends the next one; several calls before it count
// as one.
void FolderNotice::Interrupt() {
  if (impl_->interrupt.Valid()) SetEvent(impl_->interrupt.Get());
}

}  // namespace qlx::platform
