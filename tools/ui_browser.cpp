/*
 * Writes a small HTML page that redirects to an address, removes it again, and starts a browser on
 * it. WriteStartPage builds the text, creates a randomly named file in a folder private to the
 * account and returns its path. That path is what OpenInBrowser passes on and what RemoveStartPage
 * later takes. The three share no state but the path, so the folder's name alone tells removal
 * whether the folder was made for the page.
 */
#include "ui_browser.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include "core/text.h"
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include "platform/system_handle.h"

namespace qlx::tool {

namespace {

// Two 32-bit draws, each padded to 8 hex digits, fill 16 characters and the buffer's 17th holds
// the terminator: draws of 1 and 0xabc give "0000000100000abc".
std::string RandomName() {
  std::random_device device;
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(device()), static_cast<unsigned>(device()));
  return text;
}

std::string PageText(const std::string& address) {
  // The address holds only [0-9a-z:/.?=]: nothing that HTML would read as markup.
  return "<!doctype html>\n<meta charset=\"utf-8\">\n<meta http-equiv=\"refresh\" content=\"0;url=" + address +
         "\">\n<title>qlx console</title>\n<p><a href=\"" + address + "\">Open the qlx console</a></p>\n";
}

#ifndef _WIN32
// A folder of this account's that no other account may enter: $XDG_RUNTIME_DIR when it is so,
// else a new private folder in /tmp (`made` set).
std::string PrivateFolder(bool& made, std::string& error) {
  made = false;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info {};
  // lstat does not follow a symbolic link, so a link to a folder fails S_ISDIR. The mask 077
  // covers all group and other bits: mode 0700 passes, while 0750 leaves 050 and falls through to
  // /tmp.
  if (runtime != nullptr && runtime[0] == '/' && lstat(runtime, &info) == 0 && S_ISDIR(info.st_mode) &&
      info.st_uid == geteuid() && (info.st_mode & 077) == 0) {
    return runtime;
  }
  // mkdtemp replaces the six X in place and creates the folder with mode 0700. RemoveStartPage
  // recognises the folder by its "qlx-ui-" prefix, so the two must change together.
  std::string folder = "/tmp/qlx-ui-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) {
    error = "cannot make a private folder in /tmp";
    return "";
  }
  made = true;
  return folder;
}
#endif

}  // namespace

std::string WriteStartPage(const std::string& address, std::string& error) {
  const std::string text = PageText(address);
#ifdef _WIN32
  // The user's own temporary folder, inside the profile: other accounts have no access to it.
  std::error_code failure;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(failure);
  if (failure) {
    error = "no temporary folder: " + failure.message();
    return "";
  }
  const std::filesystem::path path = folder / ("qlx-console-" + RandomName() + ".html");
  platform::UniqueHandle file(CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_TEMPORARY, nullptr));
  if (!file.Valid()) {
    error = "cannot write " + path.u8string();
    return "";
  }
  DWORD written = 0;
  const BOOL ok = WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  // Closed before any delete: the file was opened with share mode 0, so DeleteFileW would fail
  // while the handle is open, and so would a browser's read.
  file.Reset();
  if (!ok || written != text.size()) {
    DeleteFileW(path.wstring().c_str());
    error = "cannot write " + path.u8string();
    return "";
  }
  return path.u8string();
#else
  bool made = false;
  const std::string folder = PrivateFolder(made, error);
  // PrivateFolder has already put the reason in `error`.
  if (folder.empty()) return "";
  const std::string path = folder + "/qlx-console-" + RandomName() + ".html";
  // O_EXCL makes an existing name an error, so the page is never written into a file that was
  // already there.
  platform::UniqueDescriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool ok = fd.Valid();
  if (ok) {
    ok = write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // CloseNow stands first so that the descriptor is closed even after a failed or short write.
    ok = platform::CloseNow(fd) && ok;
  }
  if (!ok) {
    unlink(path.c_str());
    // rmdir takes only an empty folder, hence after the unlink; a folder from XDG_RUNTIME_DIR
    // stays.
    if (made) rmdir(folder.c_str());
    error = "cannot write " + path;
    return "";
  }
  return path;
#endif
}

void RemoveStartPage(const std::string& path) {
  if (path.empty()) return;
  std::error_code ignored;
  const std::filesystem::path page = std::filesystem::u8path(path);
  std::filesystem::remove(page, ignored);
  // The folder made for the page alone goes with it.
  const std::string folder = page.parent_path().filename().u8string();
  // Tests for a prefix: "/tmp/qlx-ui-a1B2c3" matches, "/run/user/1000" does not. The page must be
  // gone first, since remove deletes only an empty folder.
  if (folder.rfind("qlx-ui-", 0) == 0) std::filesystem::remove(page.parent_path(), ignored);
}

bool OpenInBrowser(const std::string& path, std::string& error) {
#ifdef _WIN32
  const std::u16string wide = Utf8ToUtf16(path);
  const HINSTANCE rc = ShellExecuteW(nullptr, L"open", reinterpret_cast<const wchar_t*>(wide.c_str()), nullptr,
                                     nullptr, SW_SHOWNORMAL);
  // ShellExecuteW reports success as a value above 32; the result is not a real handle.
  if (reinterpret_cast<INT_PTR>(rc) <= 32) {
    error = "no program opens the start page";
    return false;
  }
  return true;
#else
  const char* searchPath = std::getenv("PATH");
  std::string program;
  if (searchPath != nullptr) {
    std::stringstream folders(searchPath);
    std::string folder;
    // Folder order outranks name order: with PATH=/a:/b, /a/firefox wins over /b/xdg-open.
    while (program.empty() && std::getline(folders, folder, ':')) {
      for (const char* name : {"xdg-open", "chromium", "chromium-browser", "google-chrome", "firefox"}) {
        std::error_code ignored;
        // An empty PATH entry means the current folder.
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        if (std::filesystem::is_regular_file(candidate, ignored) && access(candidate.c_str(), X_OK) == 0) {
          program = candidate;
          break;
        }
      }
    }
  }
  if (program.empty()) {
    error = "no browser found on PATH";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets /dev/null for its standard streams, so it neither reads from nor prints to the
  // console's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{program.data(), const_cast<char*>(path.c_str()), nullptr};
  pid_t child = 0;
  // Returns an error number instead of setting errno. Zero means the program was started, not that
  // the page was shown.
  const int rc = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = "cannot start " + program;
    return false;
  }
  // The browser's starter is collected when it ends, so that it leaves no zombie behind.
  std::thread([child] { waitpid(child, nullptr, 0); }).detach();
  return true;
#endif
}

}  // namespace qlx::tool
