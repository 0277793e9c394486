// The table of the system's file operations, the same on every system.
#include "platform/fs.h"

#include "platform/access_rights.h"
#include "platform/system_fs.h"

namespace qlx::platform {

namespace {

const FileSystemOps kSystemOps = {SysReadFile,       SysWriteFile,   SysCreateEmptyFile,
                                  SysFileAttributes, SysReplaceFile, SysCreateFolder,
                                  SysDeleteFile,     GrantEveryoneAccessToFile, SysWriteReplacement,
                                  SysLinkFile,       SysMoveFile};

}  // namespace

const FileSystemOps& SystemFileSystem() { return kSystemOps; }

}  // namespace qlx::platform
