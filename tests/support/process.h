// Child processes for tests: start an executable with arguments, wait with a time-out, kill it,
// read its exit code, or run it to its end with its output captured. Windows: CreateProcessW (under Wine the child is a Wine process of the same
// prefix); POSIX: posix_spawn, waitpid, kill.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qlx::test {

class ChildProcess {
 public:
  // Environment variables set for the child on top of the parent's environment.
  using Environment = std::vector<std::pair<std::string, std::u16string>>;

  ChildProcess() = default;
  // A child that still runs is killed and reaped, so that no test leaves a process behind.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Where the child's standard streams go: an empty path leaves the stream as the parent's. A
  // redirected input reads the null device; output paths are created or truncated. Set before
  // Start.
  struct Streams {
    bool nullInput = false;
    std::u16string out;
    std::u16string err;
  };
  void Redirect(Streams streams) { streams_ = std::move(streams); }

  // Starts `program` (a path) with `arguments` (argv[1] onwards; each arrives in the child as one
  // argument, spaces and quotes included). false with a message in `error` when it cannot start.
  // Only one child per object.
  bool Start(const std::u16string& program, const std::vector<std::u16string>& arguments,
             const Environment& environment = {}, std::string* error = nullptr);
  // As Start, with arguments in UTF-8, which POSIX passes byte for byte (invalid UTF-8 included)
  // and Windows converts.
  bool StartUtf8(const std::u16string& program, const std::vector<std::string>& arguments,
                 const Environment& environment = {}, std::string* error = nullptr);
  // true when the child has ended within the time-out; the exit code is then in ExitCode().
  bool Wait(uint32_t timeoutMs);
  // Ends the child at once (SIGKILL / TerminateProcess) and reaps it. true when it has ended.
  bool Kill();
  bool Started() const { return started_; }
  bool Ended() const { return ended_; }
  // The exit status (POSIX: the exit code, or 128 + the signal number for a killed child).
  int ExitCode() const { return exitCode_; }
  uint64_t Id() const { return id_; }

 private:
  bool started_ = false;
  bool ended_ = false;
  // POSIX: starts the child from argv in bytes, program first.
  bool Spawn(std::vector<std::string> strings, const Environment& environment, std::string* error);
  int exitCode_ = -1;
  uint64_t id_ = 0;
  void* handle_ = nullptr;  // Windows: the process handle
  Streams streams_;
};

struct CapturedRun {
  int exitCode = -1;  // -1 also when the program did not start or was killed at the time-out
  std::string out;    // standard output; on Windows with CR LF turned into LF
  std::string err;    // standard error, likewise
};

// Runs `program` with `arguments` (UTF-8, as StartUtf8 passes them) to its end, with standard input empty, its output captured
// and in the environment of this process. A program that has not ended after `timeoutMs` is
// killed and reported with exit code -1; so is one that could not be started, and in both cases
// a line added to `err` says what happened.
CapturedRun RunCaptured(const std::u16string& program, const std::vector<std::string>& arguments,
                        uint32_t timeoutMs);

// The program's arguments as UTF-16 (Windows: from the wide command line, so that no text is
// lost to the code page; POSIX: argv decoded as UTF-8). Includes argv[0].
std::vector<std::u16string> ProgramArguments(int argc, char** argv);

// Polls `condition` every few milliseconds until it is true or `timeoutMs` have passed; true
// when it became true.
template <typename Condition>
bool WaitUntil(Condition condition, uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace qlx::test
