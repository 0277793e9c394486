// Helper process of the socket-activation test (POSIX): does what systemd does for a socket unit.
//
//   qlx_activation_helper <socketPath> <program> <argument>...
//     binds and listens on a Unix-domain socket at <socketPath>, places it at descriptor 3, sets
//     LISTEN_FDS=1 and LISTEN_PID to its own process id, and executes <program> with the
//     arguments (the process id stays the same). Exit code 2 when any step fails.
//   qlx_activation_helper tcp6:<portFile> <program> <argument>...
//     the same with a TCP socket on [::1] and a port the system chooses, written to <portFile>
//     with a line end before <program> starts.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int ListenIpv6Loopback(const char* portFile) {
  sockaddr_in6 address;
  std::memset(&address, 0, sizeof(address));
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  FILE* file = std::fopen(portFile, "w");
  if (file == nullptr) return -1;
  const bool written = std::fprintf(file, "%u\n", static_cast<unsigned>(ntohs(address.sin6_port))) > 0;
  if (std::fclose(file) != 0 || !written) return -1;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 1;
  if (std::strncmp(argv[1], "tcp6:", 5) == 0) {
    const int fd = ListenIpv6Loopback(argv[1] + 5);
    if (fd < 0 || (fd != 3 && (dup2(fd, 3) != 3 || close(fd) != 0))) return 2;
    setenv("LISTEN_FDS", "1", 1);
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    std::vector<char*> args(argv + 2, argv + argc);
    args.push_back(nullptr);
    execv(argv[2], args.data());
    std::perror("execv");
    return 2;
  }
  // Bound under a name of its own and renamed once it listens, as systemd's socket is listening
  // long before the service starts: whoever sees the name can connect.
  const std::string binding = std::string(argv[1]) + ".binding";
  sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  if (binding.size() >= sizeof(address.sun_path)) return 2;
  std::strcpy(address.sun_path, binding.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0 ||
      rename(binding.c_str(), argv[1]) != 0) {
    return 2;
  }
  if (fd != 3 && (dup2(fd, 3) != 3 || close(fd) != 0)) return 2;
  setenv("LISTEN_FDS", "1", 1);
  setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
  std::vector<char*> args(argv + 2, argv + argc);
  args.push_back(nullptr);
  execv(argv[2], args.data());
  std::perror("execv");
  return 2;
}
