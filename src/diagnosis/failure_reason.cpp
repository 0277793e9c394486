// The checks of diagnosis/failure_reason.h, in two divisions: the probe that finds why a file
// cannot be written, and the reason of a failed operation with its text form. The scan that finds
// the first fault of a damaged file is the C++ header's (qlx/detail/xml_check.hpp), so that the
// tool, qlxd and the header name the same fault.
#include "diagnosis/failure_reason.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "core/port_config.h"
#include "core/result_codes.h"
#include "core/text.h"
#include "network/protocol.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "qlx/detail/xml_check.hpp"
#include "store/durable_save.h"
#include "xml/xml_document.h"

namespace qlx {

namespace {

namespace fs = std::filesystem;

bool IsXmlSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// ---- why a file cannot be written ----

// The system's words for an errno value, and the kind of fault it is.
std::pair<FailureReason::Kind, std::string> WriteFault(int error) {
  if (error == EROFS) return {FailureReason::kReadOnly, "read-only file system"};
  if (error == ENOSPC) return {FailureReason::kNoSpace, "no space left on the device"};
#ifdef EDQUOT
  if (error == EDQUOT) return {FailureReason::kNoSpace, "disk quota exceeded"};
#endif
  if (error == EBUSY) return {FailureReason::kBusy, "busy"};
  if (error == EACCES || error == EPERM || error == 0) return {FailureReason::kDenied, "access denied"};
  return {FailureReason::kDenied, std::generic_category().message(error)};
}

// Why the file, or a new file beside it, cannot be written; kNone when the probe finds no reason.
FailureReason WriteProblem(const fs::path& file) {
  FailureReason reason;
  std::error_code ec;
  const fs::path folder = file.parent_path();
  if (!fs::is_directory(folder, ec)) {
    reason.kind = FailureReason::kNoFolder;
    reason.file = folder.u8string();
    reason.folder = true;
    return reason;
  }
  const auto fail = [&](int error, const fs::path& where, bool isFolder) {
    auto [kind, words] = WriteFault(error);
    reason.kind = kind;
    reason.words = words;
    reason.file = where.u8string();
    reason.folder = isFolder;
    return reason;
  };
  if (fs::is_directory(file, ec)) {
    reason.kind = FailureReason::kDenied;
    reason.file = file.u8string();
    reason.words = "it is a folder, not a file";
    return reason;
  }
  // Only a plain file is opened (for appending, which writes nothing): a link or a special file
  // at the name is not the store's and is left alone.
  if (fs::is_regular_file(fs::symlink_status(file, ec))) {
    errno = 0;
    std::ofstream existing(file, std::ios::binary | std::ios::app);
    if (!existing) return fail(errno, file, false);
  }
  // The save writes a temporary file beside the property file. The probe is created as the
  // store creates its files: exclusively, never through a link, so that what stands at its name
  // (even a link a member of the folder's group put there) is neither followed nor truncated.
  const fs::path probe = folder / (file.filename().u8string() + ".qlx-check");
  const std::u16string probePath = Utf8ToUtf16(probe.u8string());
  const std::string room(4096, '\0');
  const platform::Error wrote = platform::WriteWholeFile(probePath, room.data(), room.size());
  if (wrote == platform::ErrorKind::kStoppedOnLink) return reason;
  if (wrote) {
    (void)platform::DeleteFileAt(probePath);
    const FailureReason::Kind kind = wrote == platform::ErrorKind::kReadOnly  ? FailureReason::kReadOnly
                                     : wrote == platform::ErrorKind::kNoSpace ? FailureReason::kNoSpace
                                                                              : FailureReason::kDenied;
    reason.kind = kind;
    reason.words = kind == FailureReason::kReadOnly              ? "read-only file system"
                   : kind == FailureReason::kNoSpace             ? "no space left on the device"
                   : wrote == platform::ErrorKind::kAccessDenied ? "access denied"
                                                                 : Utf16ToUtf8(platform::DescribeError(wrote));
    reason.file = folder.u8string();
    reason.folder = true;
    return reason;
  }
  (void)platform::DeleteFileAt(probePath);
  const uintmax_t size = fs::exists(file, ec) ? fs::file_size(file, ec) : 0;
  const fs::space_info space = fs::space(folder, ec);
  if (!ec && space.available < size + 65536) {
    reason.kind = FailureReason::kNoSpace;
    reason.file = file.u8string();
    reason.words = "no space left for a new copy (" + std::to_string(space.available) + " bytes free)";
  }
  return reason;
}

// ---- the reason of a failed operation ----

constexpr char16_t kSeparator = u'\t';

std::u16string Field(const std::string& utf8) {
  std::u16string text = Utf8ToUtf16(utf8);
  for (char16_t& c : text) {
    if (c == u'\t' || c == u'\r' || c == u'\n') c = u' ';
  }
  return text;
}

FailureReason Damaged(const std::string& path, const FileCheck& check) {
  FailureReason reason;
  reason.kind = FailureReason::kDamaged;
  reason.file = path;
  reason.line = check.line;
  reason.words = check.detail;
  return reason;
}

}  // namespace

const char* FailureKindName(FailureReason::Kind kind) {
  switch (kind) {
    case FailureReason::kNone:
      return "none";
    case FailureReason::kDamaged:
      return "damaged";
    case FailureReason::kReadOnly:
      return "read-only";
    case FailureReason::kNoSpace:
      return "no-space";
    case FailureReason::kBusy:
      return "busy";
    case FailureReason::kDenied:
      return "denied";
    case FailureReason::kNoCapabilityFile:
      return "no-capability-file";
    case FailureReason::kNoFolder:
      return "no-folder";
  }
  return "none";
}

DataFilePaths DataFilePathsNow() {
  DataFilePaths paths;
  std::u16string base;
  if (!platform::CommonAppDataFolder(base)) return paths;
  const std::u16string folder = platform::JoinPath(platform::JoinPath(base, u"zorvel"), u"quillane");
  paths.folder = Utf16ToUtf8(folder);
  paths.properties = Utf16ToUtf8(platform::JoinPath(folder, kPropertiesFileName));
  paths.capabilities = Utf16ToUtf8(platform::JoinPath(folder, kCapabilityFileName));
  return paths;
}

FileCheck CheckDataFile(const std::string& path) {
  FileCheck check;
  std::error_code ec;
  const fs::path file = fs::u8path(path);
  if (!fs::exists(file, ec)) return check;
  if (fs::is_directory(file, ec)) {
    check.state = FileCheck::kUnreadable;
    check.detail = "it is a folder";
    return check;
  }
  CXmlDocument document;
  if (const platform::Error error = document.ReadDocumentFile(Utf8ToUtf16(path))) {
    check.state = FileCheck::kUnreadable;
    check.detail = error == platform::ErrorKind::kAccessDenied ? "access denied"
                   : error == platform::ErrorKind::kSharingViolation
                       ? "in use by another process"
                       : "it cannot be read: " + Utf16ToUtf8(platform::DescribeError(error));
    return check;
  }
  const std::u16string& text = document.DocumentText();
  bool blank = true;
  for (char16_t c : text) blank = blank && (IsXmlSpace(c) || c == 0xFEFF);
  if (blank) {
    check.state = FileCheck::kEmpty;
    return check;
  }
  document.ParseDocument();
  if (IsWritablePropertyDocument(document)) {
    check.state = FileCheck::kIntact;
    return check;
  }
  check.state = FileCheck::kDamaged;
  check.detail = detail::first_fault(Utf16ToUtf8(text), check.line);
  if (check.detail.empty()) {
    check.line = 0;
    check.detail = document.IsIllFormed() ? "it holds bytes that are no text in its encoding"
                                          : "its root element is not <xmlroot>";
  }
  return check;
}

FailureReason DiagnoseFailure(uint32_t command, uint32_t result) {
  FailureReason reason;
  const CommandInfo* row = FindCommand(command);
  if (row == nullptr || !IsTableCommand(command)) return reason;
  const DataFilePaths paths = DataFilePathsNow();
  if (paths.folder.empty()) return reason;
  const bool capabilityRow = row->file == CommandFile::kCapability;
  const std::string& own = capabilityRow ? paths.capabilities : paths.properties;
  // A number setting without a value reads its default from the capability file.
  const bool readsCapabilities = capabilityRow || command == kCmdGetPortConfigNumber;
  switch (result) {
    case QLX_ERR_FILE_BUSY:
      reason.kind = FailureReason::kBusy;
      reason.file = own;
      return reason;
    case QLX_ERR_TIMEOUT: {
      // A service that waits for the lock as long as a local call (5 s) outlasts its client's
      // wait for the reply (3 s): the client sees a time-out where a local call sees the busy
      // file. Probing the lock does not wait; a lock that is free leaves nothing to say.
      platform::FileLock probe;
      if (probe.Acquire(Utf8ToUtf16(own), 0) == platform::FileLock::Outcome::kTimedOut) {
        reason.kind = FailureReason::kBusy;
        reason.file = own;
      }
      return reason;
    }
    case QLX_ERR_FILE_ACCESS_DENIED:
      reason.kind = FailureReason::kDenied;
      reason.file = own;
      reason.words = "access denied";
      return reason;
    case QLX_ERR_FILE_NOT_FOUND:
      if (readsCapabilities) {
        reason.kind = FailureReason::kNoCapabilityFile;
        reason.file = paths.capabilities;
      }
      return reason;
    case QLX_ERR_FAILED:
    case QLX_ERR_VALUE_UNAVAILABLE:
    case QLX_ERR_NO_FREE_PORT_NAME:
      break;
    default:
      return reason;
  }
  const FileCheck ownCheck = CheckDataFile(own);
  if (ownCheck.state == FileCheck::kDamaged) return Damaged(own, ownCheck);
  if (readsCapabilities && !capabilityRow) {
    const FileCheck capabilities = CheckDataFile(paths.capabilities);
    if (capabilities.state == FileCheck::kDamaged) return Damaged(paths.capabilities, capabilities);
  }
  if (!ChangesFile(*row)) return reason;
  return WriteProblem(fs::u8path(own));
}

std::u16string EncodeFailureReason(const FailureReason& reason) {
  std::u16string text = Utf8ToUtf16(FailureKindName(reason.kind));
  text += kSeparator;
  text += Utf8ToUtf16(std::to_string(reason.line));
  text += kSeparator;
  text += reason.folder ? u"1" : u"0";
  text += kSeparator;
  text += Field(reason.file);
  text += kSeparator;
  text += Field(reason.words);
  return text;
}

bool DecodeFailureReason(std::u16string_view text, FailureReason* reason) {
  std::vector<std::u16string> fields;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(kSeparator, start);
    fields.emplace_back(text.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start));
    if (end == std::u16string_view::npos) break;
    start = end + 1;
  }
  if (fields.size() != 5) return false;
  FailureReason decoded;
  const std::string kind = Utf16ToUtf8(fields[0]);
  bool known = false;
  for (int k = FailureReason::kNone; k <= FailureReason::kNoFolder; ++k) {
    if (kind == FailureKindName(static_cast<FailureReason::Kind>(k))) {
      decoded.kind = static_cast<FailureReason::Kind>(k);
      known = true;
    }
  }
  uint32_t line = 0;
  bool digits = !fields[1].empty() && fields[1].size() <= 9;
  for (char16_t c : fields[1]) {
    digits = digits && c >= u'0' && c <= u'9';
    if (digits) line = line * 10 + static_cast<uint32_t>(c - u'0');
  }
  if (!known || !digits || (fields[2] != u"0" && fields[2] != u"1")) return false;
  decoded.line = line;
  decoded.folder = fields[2] == u"1";
  decoded.file = Utf16ToUtf8(fields[3]);
  decoded.words = Utf16ToUtf8(fields[4]);
  *reason = std::move(decoded);
  return true;
}

}  // namespace qlx
