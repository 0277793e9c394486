/*
 * Starts the tool with standard input empty and its output and errors sent to two files in a
 * temporary folder, waits for it, then reads the files back. Spawn exists once for Windows and
 * once for POSIX with the same contract: it returns the exit code, or -1 with the reason in why.
 * RunTool owns the folder, calls Spawn and puts both texts into a ToolResult. With files instead
 * of pipes, a tool that writes a lot cannot block on a full pipe while this process waits.
 */
#include "tool_runner.h"

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/test_support.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;
#endif

namespace qlx::test {

namespace {

constexpr unsigned kTimeoutMs = 60000;

std::string WithoutCarriageReturns(std::string text) {
#ifdef _WIN32
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops a CR only before an LF: "a\r\nb" becomes "a\nb", while a lone CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
#else
  return text;
#endif
}

#ifdef _WIN32
const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// The quoting that the C runtime's argument parser undoes: backslashes count only before a quote.
void AppendQuoted(std::u16string& line, const std::u16string& argument) {
  // An empty argument must be quoted, or it would vanish from the command line.
  if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string::npos) {
    line += argument;
    return;
  }
  line.push_back(u'"');
  size_t backslashes = 0;
  for (char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    // A quote needs the backslashes before it doubled, plus one of its own: one backslash and a
    // quote are written as three backslashes and the quote.
    if (c == u'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, u'\\');
    backslashes = 0;
    line.push_back(c);
  }
  // The closing quote follows, so trailing backslashes are doubled too: one at the end of the
  // argument is written as two.
  line.append(backslashes * 2, u'\\');
  line.push_back(u'"');
}

HANDLE OpenInheritable(const std::u16string& path, bool write) {
  // TRUE makes the handle inheritable, which the child needs to use it as a standard stream.
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  return CreateFileW(W(path), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

int Spawn(const std::vector<std::string>& arguments, const std::filesystem::path& out,
          const std::filesystem::path& err, std::string& why) {
  const std::u16string program = HostPath(QLX_TOOL_PATH);
  std::u16string line;
  AppendQuoted(line, program);
  for (const std::string& argument : arguments) {
    line.push_back(u' ');
    AppendQuoted(line, U16(argument));
  }
  HANDLE input = OpenInheritable(u"NUL", false);
  HANDLE output = OpenInheritable(PathU16(out), true);
  HANDLE error = OpenInheritable(PathU16(err), true);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION info = {};
  // CreateProcessW may write to its command line, so it gets a mutable copy ending in a null
  // character.
  std::vector<wchar_t> mutableLine(line.begin(), line.end());
  mutableLine.push_back(L'\0');
  const BOOL started =
      CreateProcessW(W(program), mutableLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
  // Read before CloseHandle, which could replace the error.
  const DWORD startError = GetLastError();
  for (HANDLE h : {input, output, error}) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  if (!started) {
    why = "the tool did not start: CreateProcessW failed with error " + std::to_string(startError) + "\n";
    return -1;
  }
  CloseHandle(info.hThread);
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(info.hProcess, kTimeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(info.hProcess, static_cast<UINT>(-1));
    // TerminateProcess does not wait for the process to end, and the output files are read next.
    WaitForSingleObject(info.hProcess, 10000);
    why = "the tool did not end within " + std::to_string(kTimeoutMs / 1000) + " s and was killed\n";
  } else {
    GetExitCodeProcess(info.hProcess, &code);
  }
  CloseHandle(info.hProcess);
  return static_cast<int>(code);
}
#else
int Spawn(const std::vector<std::string>& arguments, const std::filesystem::path& out,
          const std::filesystem::path& err, std::string& why) {
  std::vector<std::string> words{QLX_TOOL_PATH};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into words, so words must be complete before this and stay unchanged until the
  // spawn.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (rc != 0) {
    why = "the tool did not start: posix_spawn failed with error " + std::to_string(rc) + "\n";
    return -1;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) {
      why = "waiting for the tool failed with error " + std::to_string(errno) + "\n";
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child, which would otherwise stay a zombie.
      waitpid(pid, &status, 0);
      why = "the tool did not end within " + std::to_string(kTimeoutMs / 1000) + " s and was killed\n";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A tool ended by a signal gives 128 plus the signal's number, so signal 11 gives 139.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

}  // namespace

ToolResult RunTool(const std::vector<std::string>& arguments) {
  TempFolder capture;
  const std::filesystem::path out = capture.Path() / "stdout";
  const std::filesystem::path err = capture.Path() / "stderr";
  ToolResult result;
  std::string why;
  result.exitCode = Spawn(arguments, out, err, why);
  // A file may be missing when the tool did not start.
  if (Exists(out)) result.out = WithoutCarriageReturns(ReadBytes(out));
  if (Exists(err)) result.err = WithoutCarriageReturns(ReadBytes(err));
  // What went wrong around the tool, where a failing test shows it.
  result.err += why;
  return result;
}

}  // namespace qlx::test
