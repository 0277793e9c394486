// Child processes for tests: start an executable with arguments, wait with a time-out, kill it,
// read its exit code. Windows: CreateProcessW (under Wine the child is a Wine process of the same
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

  // Starts `program` (a path) with `arguments` (argv[1] onwards; each arrives in the child as one
  // argument, spaces and quotes included). false with a message in `error` when it cannot start.
  // Only one child per object.
  bool Start(const std::u16string& program, const std::vector<std::u16string>& arguments,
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
  int exitCode_ = -1;
  uint64_t id_ = 0;
  void* handle_ = nullptr;  // Windows: the process handle
};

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
