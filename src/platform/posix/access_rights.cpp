// POSIX form of the Everyone rights: group and other may read and write the file.
#include "platform/access_rights.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.h"

namespace qlx::platform {

void GrantEveryoneAccessToFile(const std::u16string& path) {
  const std::string native = Utf16ToUtf8(path);
  // Through a descriptor opened without following a symbolic link: the rights go to the file the
  // library wrote, never to whatever a link at its place points to.
  const int fd = open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const mode_t present = st.st_mode & 07777;
    const mode_t wanted = present | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
    if (wanted != present) (void)fchmod(fd, wanted);
  }
  close(fd);
}

}  // namespace qlx::platform
