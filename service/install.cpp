#include "install.h"

#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/port_config.h"
#include "core/text.h"
#include "platform/fs.h"
#include "platform/module.h"
#include "platform/service.h"
#include "platform/system_handle.h"

namespace qlx::service {

namespace {

// Accepts both separators and drops the last one: "/usr/bin/qlxd" gives "/usr/bin", while "qlxd"
// and "/qlxd" both give an empty string.
std::u16string FolderOf(const std::u16string& path) {
  const size_t slash = path.find_last_of(u"/\\");
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

bool Exists(const std::u16string& path) { return platform::FileAttributesError(path).ok(); }

#ifndef _WIN32
// The group whose members may change the settings: the package's "qlx".
constexpr const char kServiceGroup[] = "qlx";

// Run by root, gives the data folder to the service's group (root:qlx, 02775: the files made in it
// get the group, and its members may replace them). A folder of another group than root's stays
// as it is (an administrator chose it), and so does every folder when the group does not exist
// or the caller is not root. Empty, or the sentence of the step that failed.
std::u16string GiveFolderToServiceGroup(const std::u16string& folder) {
  if (geteuid() != 0) return std::u16string();
  // A system group lives in /etc/group (sysusers and adduser write it there): read from that
  // file, not through the name services, which may ask a network directory.
  bool found = false;
  gid_t gid = 0;
  {
    const platform::UniqueStdioFile groups(fopen("/etc/group", "re"));
    if (!groups.Valid()) return std::u16string();
    while (const struct group* entry = fgetgrent(groups.Get())) {
      if (std::strcmp(entry->gr_name, kServiceGroup) == 0) {
        found = true;
        gid = entry->gr_gid;
        break;
      }
    }
  }
  if (!found) return std::u16string();
  const std::string native = Utf16ToUtf8(folder);
  // Through a descriptor of the folder itself: never through a link put in its place.
  const platform::UniqueDescriptor owner(open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const int fd = owner.Get();
  struct stat st {};
  if (!owner.Valid() || fstat(fd, &st) != 0) return u"cannot open the folder " + folder;
  std::u16string problem;
  // Only root's group or the service's own: another group is the administrator's choice.
  if (st.st_gid == 0 || st.st_gid == gid) {
    if (st.st_gid != gid && fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
      problem = u"cannot give the folder " + folder + u" to the group qlx";
    } else if ((st.st_mode & 07777) != 02775 && fchmod(fd, 02775) != 0) {
      problem = u"cannot set the mode 02775 of the folder " + folder;
    }
  }
  return problem;
}
#endif

}  // namespace

std::u16string DefaultCapabilitySource() {
  const std::u16string folder = FolderOf(platform::ExecutablePath());
  if (folder.empty()) return std::u16string();
  const std::u16string beside = platform::JoinPath(folder, kCapabilityFileName);
  if (Exists(beside)) return beside;
  // Goes up one more level: a program in /usr/bin looks in /usr/share/qlx.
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
#ifndef _WIN32
  message = GiveFolderToServiceGroup(folder);
  if (!message.empty()) return platform::Error::Of(platform::ErrorKind::kAccessDenied);
#endif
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
