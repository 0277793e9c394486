#include "install.h"

#include <string>

#include "core/port_config.h"
#include "core/text.h"
#include "platform/fs.h"
#include "platform/module.h"
#include "platform/service.h"

namespace qlx::service {

namespace {

std::u16string FolderOf(const std::u16string& path) {
  const size_t slash = path.find_last_of(u"/\\");
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

bool Exists(const std::u16string& path) { return platform::FileAttributesError(path).ok(); }

}  // namespace

std::u16string DefaultCapabilitySource() {
  const std::u16string folder = FolderOf(platform::ExecutablePath());
  if (folder.empty()) return std::u16string();
  const std::u16string beside = platform::JoinPath(folder, kCapabilityFileName);
  if (Exists(beside)) return beside;
  if (platform::PathSeparator() == u'/') {
    const std::u16string shared = FolderOf(folder) + u"/share/qlx/" + kCapabilityFileName;
    if (Exists(shared)) return shared;
  }
  return std::u16string();
}

platform::Error InstallCapabilityFile(const std::u16string& source, std::u16string& message) {
  std::u16string folder;
  if (!platform::CommonAppDataFolder(folder)) {
    message = u"the machine-wide application-data folder cannot be found";
    return platform::Error::Of(platform::ErrorKind::kPathNotFound);
  }
  for (const char16_t* part : {u"zorvel", u"quillane"}) {
    folder = platform::JoinPath(folder, part);
    if (const platform::Error rc = platform::CreateFolder(folder)) {
      message = u"cannot create the folder " + folder + u": " + platform::DescribeError(rc);
      return rc;
    }
  }
  const std::u16string target = platform::JoinPath(folder, kCapabilityFileName);
  const std::u16string record = platform::JoinPath(folder, kInstalledDefaultName);
  const bool present = Exists(target);
  if (present && source.empty()) {
    message = u"kept the capability file " + target;
    return platform::Error();
  }
  if (source.empty()) {
    message = u"no default capability file beside the program; none installed in " + folder;
    return platform::Error::Of(platform::ErrorKind::kFileNotFound);
  }
  std::string bytes;
  if (const platform::Error rc = platform::ReadWholeFile(source, bytes)) {
    message = u"cannot read " + source + u": " + platform::DescribeError(rc);
    return rc;
  }
  if (present) {
    // Only a file that is still the default installed before gives way to the new default.
    std::string current;
    std::string installed;
    if (const platform::Error rc = platform::ReadWholeFile(target, current)) {
      message = u"cannot read " + target + u": " + platform::DescribeError(rc);
      return rc;
    }
    const bool unchanged = current == bytes || (platform::ReadWholeFile(record, installed).ok() && current == installed);
    if (!unchanged) {
      message = u"kept the changed capability file " + target + u" (the new default is " + source + u")";
      return platform::Error();
    }
    if (current == bytes) {
      message = u"kept the capability file " + target + u", the default already";
    } else {
      // Through the temporary file of a save: the file never holds a mix of both.
      const std::u16string temporary = target + u"backup";
      platform::Error rc = platform::WriteReplacementFile(temporary, bytes.data(), bytes.size(), target);
      if (!rc) rc = platform::ReplaceFileWriteThrough(target, temporary);
      if (rc) {
        platform::DeleteFileAt(temporary);
        message = u"cannot replace " + target + u": " + platform::DescribeError(rc);
        return rc;
      }
      platform::GrantEveryoneAccess(target);
      message = u"replaced the capability file " + target + u", unchanged since it was installed, by the new default";
    }
  } else {
    if (const platform::Error rc = platform::WriteWholeFile(target, bytes.data(), bytes.size())) {
      message = u"cannot write " + target + u": " + platform::DescribeError(rc);
      return rc;
    }
    platform::GrantEveryoneAccess(target);
    message = u"installed the capability file " + target;
  }
  // The record is a convenience: without it a later install keeps the file as changed.
  std::string recorded;
  if (!(platform::ReadWholeFile(record, recorded).ok() && recorded == bytes)) {
    platform::WriteWholeFile(record, bytes.data(), bytes.size());
  }
  return platform::Error();
}

}  // namespace qlx::service
