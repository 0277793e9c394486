/*
 * Starts a child process, waits for it or kills it, and captures what it prints, with one
 * implementation for Windows and one for POSIX. An object runs at most one child: a successful
 * start sets started_, and Wait sets ended_ once the end is seen, after which Wait and Kill return
 * true without asking the system. Redirect has to come before the start, since the streams are set
 * up there. RunCaptured ties it together by sending the output to temporary files and reading them
 * when the child is gone.
 */
#include "support/process.h"

#include "core/text.h"
#include "support/test_support.h"

#ifdef _WIN32
#include "support/os_headers.h"
#include <shellapi.h>

#include <map>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// POSIX leaves it to the program to declare this variable.
extern char** environ;
#endif

namespace qlx::test {

#ifdef _WIN32

namespace {

// On Windows wchar_t and char16_t are both 16-bit UTF-16 units, so only the pointer type changes.
const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// Quotes one argument so that the child's CommandLineToArgvW (and the C runtime) give it back
// unchanged: backslashes count only before a double quote.
void AppendQuoted(std::u16string& line, const std::u16string& argument) {
  // An empty argument needs the quotes too: without them it would leave nothing on the line and
  // the child would get one argument fewer.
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
    // Backslashes before a quote are doubled and one more escapes the quote itself: one backslash
    // and a quote in the argument become three backslashes and a quote. Before any other character
    // the run goes out as it was.
    if (c == u'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, u'\\');
    backslashes = 0;
    line.push_back(c);
  }
  // The closing quote follows, so a trailing run is doubled to keep it from escaping that quote:
  // an argument ending in one backslash ends in two here.
  line.append(backslashes * 2, u'\\');
  line.push_back(u'"');
}

// A file handle that the child inherits: `path` opened for reading, or created for writing.
HANDLE OpenInheritable(const std::u16string& path, bool write) {
  // The TRUE is what makes the handle inheritable; without it the child could not use the handle.
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  return CreateFileW(W(path), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The parent's environment with the given variables set; a block of NUL-terminated "NAME=value"
// entries closed by one more NUL.
std::u16string EnvironmentBlock(const ChildProcess::Environment& environment) {
  std::map<std::u16string, std::u16string> entries;
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    // Each entry ends with a NUL and an empty entry ends the block, so the step is the entry's
    // length plus one.
    for (const wchar_t* p = strings; *p != L'\0';) {
      const std::u16string entry(reinterpret_cast<const char16_t*>(p));
      p += entry.size() + 1;
      // Entries such as "=C:=C:\dir" begin with '='; the name is what precedes the next '='.
      const size_t equals = entry.find(u'=', 1);
      if (equals == std::u16string::npos) continue;
      entries[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    FreeEnvironmentStringsW(strings);
  }
  // Runs after the parent's entries are in, so a given variable overwrites the one of the same
  // name.
  for (const auto& variable : environment) entries[Utf8ToUtf16(variable.first)] = variable.second;
  std::u16string block;
  for (const auto& entry : entries) {
    block += entry.first + u"=" + entry.second;
    block.push_back(u'\0');
  }
  block.push_back(u'\0');
  return block;
}

}  // namespace

bool ChildProcess::Start(const std::u16string& program, const std::vector<std::u16string>& arguments,
                         const Environment& environment, std::string* error) {
  if (started_) {
    if (error != nullptr) *error = "a child was started already";
    return false;
  }
  std::u16string line;
  AppendQuoted(line, program);
  for (const std::u16string& argument : arguments) {
    line.push_back(u' ');
    AppendQuoted(line, argument);
  }
  std::u16string block;
  // With no variables given the block stays empty and CreateProcessW gets a null pointer, which
  // hands the child the parent's environment as it is.
  if (!environment.empty()) block = EnvironmentBlock(environment);

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  // STARTF_USESTDHANDLES covers all three streams at once, so redirecting one means supplying the
  // others as well; those take the parent's own handles.
  const bool redirected = streams_.nullInput || !streams_.out.empty() || !streams_.err.empty();
  HANDLE handles[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
  if (redirected) {
    handles[0] = streams_.nullInput ? OpenInheritable(u"NUL", false) : GetStdHandle(STD_INPUT_HANDLE);
    handles[1] = streams_.out.empty() ? GetStdHandle(STD_OUTPUT_HANDLE) : OpenInheritable(streams_.out, true);
    handles[2] = streams_.err.empty() ? GetStdHandle(STD_ERROR_HANDLE) : OpenInheritable(streams_.err, true);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = handles[0];
    startup.hStdOutput = handles[1];
    startup.hStdError = handles[2];
  }
  PROCESS_INFORMATION info = {};
  // CreateProcessW may write into the command line.
  std::vector<wchar_t> mutableLine(line.begin(), line.end());
  // The vector was built from the characters alone, and CreateProcessW needs a terminated string.
  mutableLine.push_back(L'\0');
  const BOOL created =
      CreateProcessW(W(program), mutableLine.data(), nullptr, nullptr, redirected ? TRUE : FALSE,
                     CREATE_UNICODE_ENVIRONMENT, block.empty() ? nullptr : const_cast<char16_t*>(block.data()),
                     nullptr, &startup, &info);
  // Read before the CloseHandle calls below, which could replace the error code.
  const DWORD createError = GetLastError();
  // Only the handles opened here are closed; the parent's own stay.
  if (streams_.nullInput && handles[0] != INVALID_HANDLE_VALUE) CloseHandle(handles[0]);
  if (!streams_.out.empty() && handles[1] != INVALID_HANDLE_VALUE) CloseHandle(handles[1]);
  if (!streams_.err.empty() && handles[2] != INVALID_HANDLE_VALUE) CloseHandle(handles[2]);
  if (!created) {
    if (error != nullptr) *error = "CreateProcessW failed with error " + std::to_string(createError);
    return false;
  }
  // Only the process handle is kept: Wait and Kill use it and the destructor closes it.
  CloseHandle(info.hThread);
  handle_ = info.hProcess;
  id_ = info.dwProcessId;
  started_ = true;
  return true;
}

bool ChildProcess::StartUtf8(const std::u16string& program, const std::vector<std::string>& arguments,
                             const Environment& environment, std::string* error) {
  std::vector<std::u16string> wide;
  for (const std::string& argument : arguments) wide.push_back(Utf8ToUtf16(argument));
  return Start(program, wide, environment, error);
}

bool ChildProcess::Wait(uint32_t timeoutMs) {
  if (!started_) return false;
  if (ended_) return true;
  // A timeout leaves the child running and the state unchanged, so Wait can be called again.
  if (WaitForSingleObject(static_cast<HANDLE>(handle_), timeoutMs) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(static_cast<HANDLE>(handle_), &code);
  exitCode_ = static_cast<int>(code);
  ended_ = true;
  return true;
}

bool ChildProcess::Kill() {
  if (!started_) return false;
  if (ended_) return true;
  // 137 is 128 + 9, the same code the POSIX side reports for a child ended by SIGKILL.
  TerminateProcess(static_cast<HANDLE>(handle_), 137);
  // TerminateProcess only begins the termination, so the end is awaited here, for up to ten
  // seconds.
  return Wait(10000);
}

ChildProcess::~ChildProcess() {
  if (started_ && !ended_) Kill();
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

std::vector<std::u16string> ProgramArguments(int argc, char** argv) {
  std::vector<std::u16string> result;
  int count = 0;
  // The system's wide command line keeps characters that the narrow argv may have lost in
  // conversion; argv, read as UTF-8, is only the fallback.
  if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) result.emplace_back(reinterpret_cast<const char16_t*>(wide[i]));
    // The pointers and their strings share one allocation, so a single LocalFree releases
    // everything.
    LocalFree(wide);
    return result;
  }
  for (int i = 0; i < argc; ++i) result.push_back(Utf8ToUtf16(argv[i]));
  return result;
}

#else

namespace {

// Reads the status of an ended child.
int StatusToCode(int status) {
  // An exit with 3 gives 3; a death by signal 9 gives 128 + 9 = 137, as shells report it.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

bool ChildProcess::Start(const std::u16string& program, const std::vector<std::u16string>& arguments,
                         const Environment& environment, std::string* error) {
  std::vector<std::string> utf8;
  for (const std::u16string& argument : arguments) utf8.push_back(Utf16ToUtf8(argument));
  return StartUtf8(program, utf8, environment, error);
}

bool ChildProcess::StartUtf8(const std::u16string& program, const std::vector<std::string>& arguments,
                             const Environment& environment, std::string* error) {
  if (started_) {
    if (error != nullptr) *error = "a child was started already";
    return false;
  }
  std::vector<std::string> strings;
  strings.push_back(Utf16ToUtf8(program));
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  return Spawn(std::move(strings), environment, error);
}

// Takes the strings by value because argv points into them: they must stay alive and unmoved until
// posix_spawn returns. The first one is both the program's path and its argv[0].
bool ChildProcess::Spawn(std::vector<std::string> strings, const Environment& environment, std::string* error) {
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(&s[0]);
  argv.push_back(nullptr);

  // The parent's environment with the given variables replaced or added.
  std::vector<std::string> variables;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const auto& variable : environment) {
      // The "=" keeps a name from matching a longer one: "PATH=" does not match "PATHS=x".
      const std::string prefix = variable.first + "=";
      if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) replaced = true;
    }
    if (!replaced) variables.emplace_back(*e);
  }
  for (const auto& variable : environment) variables.push_back(variable.first + "=" + Utf16ToUtf8(variable.second));
  std::vector<char*> envp;
  // Pointers are taken only once the list is complete, since a growing vector moves its strings.
  for (std::string& s : variables) envp.push_back(&s[0]);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = Utf16ToUtf8(streams_.out);
  const std::string err = Utf16ToUtf8(streams_.err);
  // These opens take place in the child, on descriptors 0, 1 and 2, so the parent's own streams
  // are untouched. A stream without an action is inherited.
  if (streams_.nullInput) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!out.empty()) posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!err.empty()) posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, strings[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so rc rather than errno goes to strerror.
  if (rc != 0) {
    if (error != nullptr) *error = "posix_spawn failed: " + std::string(std::strerror(rc));
    return false;
  }
  id_ = static_cast<uint64_t>(pid);
  started_ = true;
  return true;
}

bool ChildProcess::Wait(uint32_t timeoutMs) {
  if (!started_) return false;
  if (ended_) return true;
  const pid_t pid = static_cast<pid_t>(id_);
  return WaitUntil(
      [&] {
        int status = 0;
        // WNOHANG makes this a poll: 0 means the child still runs, and WaitUntil tries again until
        // the time is up. A returned pid also reaps the child, so its status can be had only once
        // and is stored right away.
        const pid_t rc = waitpid(pid, &status, WNOHANG);
        if (rc == pid) {
          exitCode_ = StatusToCode(status);
          ended_ = true;
        } else if (rc < 0 && errno != EINTR) {
          // Reaped elsewhere or never ours: nothing left to wait for.
          ended_ = true;
        }
        return ended_;
      },
      timeoutMs);
}

bool ChildProcess::Kill() {
  if (!started_) return false;
  if (ended_) return true;
  kill(static_cast<pid_t>(id_), SIGKILL);
  // The wait also reaps the killed child, which would otherwise remain as a zombie.
  return Wait(10000);
}

ChildProcess::~ChildProcess() {
  if (started_ && !ended_) Kill();
}

std::vector<std::u16string> ProgramArguments(int argc, char** argv) {
  std::vector<std::u16string> result;
  for (int i = 0; i < argc; ++i) result.push_back(Utf8ToUtf16(argv[i]));
  return result;
}

#endif

namespace {

std::string WithoutCarriageReturns(std::string text) {
#ifdef _WIN32
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops a carriage return only when a line feed follows, so "a\r\nb\rc" becomes "a\nb\rc" and
    // tests can compare the same text on both systems.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
#else
  return text;
#endif
}

}  // namespace

CapturedRun RunCaptured(const std::u16string& program, const std::vector<std::string>& arguments,
                        uint32_t timeoutMs) {
  TempFolder capture;
  const std::filesystem::path out = capture.Path() / "stdout";
  const std::filesystem::path err = capture.Path() / "stderr";
  CapturedRun result;
  std::string why;
  {
    // The inner scope destroys the child before its output files are read.
    ChildProcess child;
    child.Redirect({true, PathU16(out), PathU16(err)});
    std::string error;
    if (!child.StartUtf8(program, arguments, {}, &error)) {
      result.err = "the program did not start: " + error + "\n";
      return result;
    }
    if (child.Wait(timeoutMs)) {
      // Set only when the program ended by itself in time; after a timeout exitCode keeps its
      // initial value and the reason goes into err.
      result.exitCode = child.ExitCode();
    } else {
      child.Kill();
      why = "the program did not end within " + std::to_string(timeoutMs / 1000) + " s and was killed\n";
    }
  }
  // Also reached after a timeout, so whatever the killed program had written is still returned.
  if (Exists(out)) result.out = WithoutCarriageReturns(ReadBytes(out));
  if (Exists(err)) result.err = WithoutCarriageReturns(ReadBytes(err));
  // What went wrong around the program, where a failing test shows it.
  result.err += why;
  return result;
}

}  // namespace qlx::test
