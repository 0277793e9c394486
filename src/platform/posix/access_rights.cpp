// POSIX form of the rights of a new property file. "Every account may change the settings" is
// membership of the group that owns the data folder: the file gets that group, read and write for
// it, read for others, and no write for others. The service's local socket follows the same group.
#include "platform/access_rights.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/system_handle.h"
#include "platform/text.h"

namespace qlx::platform {

void GrantEveryoneAccessToFile(const std::u16string& path) {
  const std::string native = Utf16ToUtf8(path);
  // Through a descriptor opened without following a symbolic link: the rights go to the file the
  // library wrote, never to whatever a link at its place points to.
  const UniqueDescriptor owner(open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!owner.Valid()) return;
  const int fd = owner.Get();
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const size_t slash = native.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : native.substr(0, slash);
    struct stat folderStat {};
    // Only an account that belongs to the group (or a privileged one) may give it; others keep theirs.
    if (stat(folder.c_str(), &folderStat) == 0 && folderStat.st_gid != st.st_gid &&
        fchown(fd, static_cast<uid_t>(-1), folderStat.st_gid) == 0) {
      (void)fstat(fd, &st);
    }
    const mode_t present = st.st_mode & 07777;
    const mode_t wanted = (present | S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH) & ~static_cast<mode_t>(S_IWOTH);
    if (wanted != present) (void)fchmod(fd, wanted);
  }
}

void ShareSocketWithFolderGroup(const std::u16string& socketPath, const std::u16string& folder) {
  const std::string socket = Utf16ToUtf8(socketPath);
  struct stat folderStat {};
  struct stat st {};
  if (stat(Utf16ToUtf8(folder).c_str(), &folderStat) != 0 || lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return;
  }
  // A socket cannot be opened, so both go by name; lchown never follows a link put in its place.
  if (st.st_gid != folderStat.st_gid && lchown(socket.c_str(), static_cast<uid_t>(-1), folderStat.st_gid) != 0) {
    // The socket keeps its group: a member's connect is then refused with words that name the
    // group to join, and there is nothing better to do here.
  }
  if (lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && (st.st_mode & 07777) != 0660) {
    (void)chmod(socket.c_str(), 0660);
  }
}

}  // namespace qlx::platform
