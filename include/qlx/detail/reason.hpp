// Inside qlx/qlx.hpp: why an operation failed, in more words than its result code, for the
// qlx::error that BasicClient throws. Not for callers.
//
// Through a target the header asks the service, on a connection of its own (the call's is closed
// once the export returns), with the FailureReason request of this project's protocol: the file,
// the kind of fault and the system's words. A service that knows only the protocol's twenty
// commands answers it as unknown, and the error keeps the result code's words. When that
// connection fails too, its failure is what is told for a failure of the connection: refused, no
// such host, permission denied on the local socket (with the group to join) or pipe, no socket or
// pipe, the service not installed, timed out, closed in the middle of a reply, not the service.
//
// For this machine's own files the header looks itself: a damaged file (with the line and the
// words of its first fault), a busy lock, access denied, a file that a change could not write.
//
// The sentences are those of the qlx tool and the Python package for the same fault.
//
// On Windows the header includes <winsock2.h> and <windows.h> (with WIN32_LEAN_AND_MEAN unless
// the caller has them already), and takes the few functions it needs of the system's ws2_32,
// shell32 and advapi32 from those libraries at run time: a program links nothing more for it.
#ifndef QLX_DETAIL_REASON_HPP
#define QLX_DETAIL_REASON_HPP

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "../qlx.h"
#include "protocol.hpp"
#include "text.hpp"
#include "xml_check.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace qlx {
namespace detail {

// Each search for a cause hands its answer up to explain() in this form. For the connection
// methods an empty kind means success, for the others that nothing is known, so callers test kind
// and not sentence.
struct failure_reason {
  std::string kind;       // "damaged", "busy", "refused", ...; empty: nothing beyond the code
  std::string sentence;   // the tool's sentence
  bool replaces = true;   // false: the sentence goes after the result code's words
};

// The time for one inquiry. open() turns it into a deadline, and the later waits for connecting,
// sending and receiving get only what is left of it, not 3000 ms each.
constexpr uint32_t reason_wait_ms = 3000;
// Upper limit for the length a peer announces, 16,777,216 bytes. frame() gives up beyond it
// instead of collecting data for a length that the protocol would not send.
constexpr uint32_t reason_max_frame = 16u * 1024u * 1024u;
constexpr const char* reason_untouched =
    "; it was left untouched (restore it from a copy, or move it away to start afresh)";

inline failure_reason make_reason(const char* kind, std::string sentence, bool replaces = true) {
  failure_reason r;
  r.kind = kind;
  r.sentence = std::move(sentence);
  r.replaces = replaces;
  return r;
}

// The sentence for a reason of a file; `where` is " on TARGET" through a target.
inline failure_reason file_reason(const std::string& kind, uint32_t line, bool folder, const std::string& file,
                                  const std::string& words, const std::string& where, uint32_t code) {
  // Both ways meet here: local_reason() passes an empty `where`, ask_service() passes " on " and
  // the target, so the same fault reads alike for local and remote files.
  const std::string place = file + where;
  if (kind == "damaged") {
    const std::string at = line != 0 ? " at line " + std::to_string(line) : std::string();
    return make_reason("damaged", "the file " + place + " is damaged" + at + ": " + words + reason_untouched);
  }
  if (kind == "busy") {
    return make_reason("busy", "the file " + place + " is busy: another process held its lock throughout the wait; try again");
  }
  // Must stay ahead of the next test, which accepts "denied" too. Here the code itself says access
  // denied, or there are no words to quote, so the short sentence takes the place of the code's
  // words. Any other "denied" falls through and is added after them.
  if (kind == "denied" && (code == QLX_ERR_FILE_ACCESS_DENIED || words.empty())) {
    return make_reason("denied", "access to " + place + " was denied");
  }
  // These causes explain a more general result code, so replaces is false and the sentence follows
  // the code's own words. `folder` tells whether `file` names a folder in which files could not be
  // created.
  if (kind == "denied" || kind == "read-only" || kind == "no-space") {
    return make_reason(kind.c_str(), (folder ? "cannot create files in " : "cannot write ") + place + ": " + words,
                       false);
  }
  if (kind == "no-folder") return make_reason("no-folder", "the data folder " + place + " does not exist", false);
  // A kind not listed above, which a service may send, gives an empty reason, and the caller's
  // error keeps the words of its code.
  return failure_reason();
}

// Taken from the steady clock, so that setting the system's time during an inquiry neither cuts
// the wait short nor stretches it. The value only has meaning when compared with another one from
// here.
inline uint64_t reason_now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Codes for which the connection itself is the fault. explain() passes on the failure of its own
// second connection only for these.
inline bool is_connection_code(uint32_t code) {
  return code == QLX_ERR_CONNECT_FAILED || code == QLX_ERR_TIMEOUT || code == QLX_ERR_SEND_FAILED ||
         code == QLX_ERR_NOT_CONNECTED;
}

// Codes behind which a fault of a file may stand. With is_connection_code() this decides whether
// explain() opens a connection at all; for any other code the service is not asked.
inline bool may_have_file_reason(uint32_t code) {
  return code == QLX_ERR_FAILED || code == QLX_ERR_VALUE_UNAVAILABLE || code == QLX_ERR_NO_FREE_PORT_NAME ||
         code == QLX_ERR_FILE_BUSY || code == QLX_ERR_FILE_ACCESS_DENIED || code == QLX_ERR_FILE_NOT_FOUND;
}

#ifdef _WIN32
// A function of a system library, loaded from the system folder only.
template <class Function>
Function system_function(const wchar_t* library, const char* name) {
  // A library already loaded in the process is used as it is; otherwise it is loaded here and not
  // released, so the returned pointers stay usable. Null when the library or the name is missing,
  // which callers must test before a call.
  HMODULE module = GetModuleHandleW(library);
  if (module == nullptr) module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  // The step through void* keeps compilers from warning about a cast between unrelated function
  // types. Function has to be the exact pointer type with its calling convention, since nothing
  // checks it here.
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The socket functions as pointers. decltype takes the types from the system headers without
// calling the functions, so no import library is needed. The pointers may be used only when
// `ready` is true.
struct winsock_functions {
  decltype(&::WSAStartup) startup = nullptr;
  decltype(&::socket) open = nullptr;
  decltype(&::connect) connect = nullptr;
  decltype(&::send) send = nullptr;
  decltype(&::recv) recv = nullptr;
  decltype(&::select) select = nullptr;
  decltype(&::closesocket) close = nullptr;
  decltype(&::ioctlsocket) ioctl = nullptr;
  decltype(&::getsockopt) getsockopt = nullptr;
  decltype(&::getaddrinfo) getaddrinfo = nullptr;
  decltype(&::freeaddrinfo) freeaddrinfo = nullptr;
  decltype(&::WSAGetLastError) last_error = nullptr;
  bool ready = false;
};

inline const winsock_functions& winsock() {
  // Filled once, on the first call; the initialisation of a local static is safe across threads.
  // Winsock then stays started for the life of the process, and later links share the same table.
  static const winsock_functions functions = [] {
    winsock_functions f;
    const wchar_t* dll = L"ws2_32.dll";
    f.startup = system_function<decltype(f.startup)>(dll, "WSAStartup");
    f.open = system_function<decltype(f.open)>(dll, "socket");
    f.connect = system_function<decltype(f.connect)>(dll, "connect");
    f.send = system_function<decltype(f.send)>(dll, "send");
    f.recv = system_function<decltype(f.recv)>(dll, "recv");
    f.select = system_function<decltype(f.select)>(dll, "select");
    f.close = system_function<decltype(f.close)>(dll, "closesocket");
    f.ioctl = system_function<decltype(f.ioctl)>(dll, "ioctlsocket");
    f.getsockopt = system_function<decltype(f.getsockopt)>(dll, "getsockopt");
    f.getaddrinfo = system_function<decltype(f.getaddrinfo)>(dll, "getaddrinfo");
    f.freeaddrinfo = system_function<decltype(f.freeaddrinfo)>(dll, "freeaddrinfo");
    f.last_error = system_function<decltype(f.last_error)>(dll, "WSAGetLastError");
    WSADATA data;
    // The order matters: && stops at the first null, so WSAStartup is called only after every
    // pointer was found. `ready` is thus true only with a full table and a started Winsock 2.2.
    f.ready = f.startup != nullptr && f.open != nullptr && f.connect != nullptr && f.send != nullptr &&
              f.recv != nullptr && f.select != nullptr && f.close != nullptr && f.ioctl != nullptr &&
              f.getsockopt != nullptr && f.getaddrinfo != nullptr && f.freeaddrinfo != nullptr &&
              f.last_error != nullptr && f.startup(MAKEWORD(2, 2), &data) == 0;
    return f;
  }();
  return functions;
}

// The system category knows Win32 and Winsock codes, so results of GetLastError, WSAGetLastError
// and getaddrinfo can all be passed here.
inline std::string system_words(DWORD code) { return std::system_category().message(static_cast<int>(code)); }
#else
// Takes errno values, which the generic category describes. Results of getaddrinfo are of another
// kind and go through gai_strerror instead.
inline std::string system_words(int code) { return std::generic_category().message(code); }
#endif

// One connection to the service: a TCP socket, the local socket, or the Windows pipe.
class service_link {
 public:
  // Only stores the target. The order of use is open(), then send_all(), then frame(), going on
  // only while the step before succeeded. open() is meant to run once per object, since it sets
  // the handles without closing earlier ones.
  explicit service_link(std::string target) : target_(std::move(target)) {}
  ~service_link() { close(); }
  // The object owns its handles and closes them in its destructor. A copy would close the same
  // ones a second time.
  service_link(const service_link&) = delete;
  service_link& operator=(const service_link&) = delete;

  // The subject of most sentences below. A target that starts with ':' has no host, which open()
  // takes as the local service.
  std::string service() const {
    return !target_.empty() && target_[0] == ':' ? "the local service" : "the service at " + target_;
  }

  // An empty kind: connected.
  failure_reason open() {
    // Set before anything else, because remaining() computes every later wait from it, those of
    // send_all() and frame() included.
    deadline_ = reason_now_ms() + reason_wait_ms;
    std::string host;
    std::string port;
    // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:80"
    // gives the host "::1" and the port "80". Without a closing bracket the rest of the target is
    // the host and the port stays empty.
    if (!target_.empty() && target_[0] == '[') {
      const size_t close = target_.find(']');
      host = target_.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      if (close != std::string::npos && close + 1 < target_.size()) port = target_.substr(close + 2);
    } else {
      // The first colon splits host and port: "box:80" gives "box" and "80". Without a colon
      // find() returns npos, and substr(0, npos) takes the whole target as the host.
      const size_t colon = target_.find(':');
      host = target_.substr(0, colon);
      if (colon != std::string::npos) port = target_.substr(colon + 1);
    }
    // No host means this machine's pipe or local socket. The port is not looked at in that case.
    if (host.empty()) return open_local();
    // Reads the leading digits and stops at the first other character, so "80x" gives 80 and an
    // empty port gives 0. The mask keeps the low 16 bits at each digit, so the number cannot
    // overflow: "70000" becomes 4464.
    unsigned long number = 0;
    for (char c : port) {
      if (c < '0' || c > '9') break;
      number = (number * 10 + static_cast<unsigned long>(c - '0')) & 0xFFFFu;
    }
    // The port is turned back into digits, so getaddrinfo gets a plain number and never looks up
    // the name of a service.
    return open_tcp(host, std::to_string(number));
  }

  // True only when every byte was handed over. False covers a closed connection, any other error
  // and an expired deadline alike; the caller learns no more than that.
  bool send_all(const std::string& bytes) {
#ifdef _WIN32
    // A valid pipe handle marks the local service; otherwise the socket is used. open() sets one
    // of the two, never both.
    if (pipe_ != INVALID_HANDLE_VALUE) {
      OVERLAPPED overlapped{};
      overlapped.hEvent = event_;
      DWORD written = 0;
      if (!WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING) return false;
        if (WaitForSingleObject(event_, remaining()) != WAIT_OBJECT_0) {
          // `overlapped` and `written` live on this stack frame, and the system may still write to
          // them after the cancel. The waiting call to GetOverlappedResult returns only once the
          // operation has ended, so it has to come before the return.
          CancelIo(pipe_);
          GetOverlappedResult(pipe_, &overlapped, &written, TRUE);
          return false;
        }
        if (!GetOverlappedResult(pipe_, &overlapped, &written, FALSE)) return false;
      }
      return written == bytes.size();
    }
    const winsock_functions& ws = winsock();
    size_t at = 0;
    while (at < bytes.size()) {
      // The socket does not block, so a call may take only part of the bytes. `at` counts what
      // went out, and the loop sends the rest.
      const int sent = ws.send(socket_, bytes.data() + at, static_cast<int>(bytes.size() - at), 0);
      if (sent > 0) {
        at += static_cast<size_t>(sent);
        continue;
      }
      // A full send buffer is no failure: wait until the socket can be written to and try again.
      // Once the deadline has passed wait_socket() returns 0 and the loop ends with false.
      if (sent < 0 && ws.last_error() == WSAEWOULDBLOCK && wait_socket(false) > 0) continue;
      return false;
    }
    return true;
#else
    size_t at = 0;
    while (at < bytes.size()) {
#ifdef MSG_NOSIGNAL
      // Without this flag, sending to a connection the peer has closed raises SIGPIPE, which by
      // default ends the whole program that uses the header. With it send() fails with EPIPE.
      const ssize_t sent = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
#else
      const ssize_t sent = ::send(fd_, bytes.data() + at, bytes.size() - at, 0);
#endif
      if (sent > 0) {
        at += static_cast<size_t>(sent);
        continue;
      }
      // A signal interrupted the call before anything was sent, so it is simply repeated.
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_fd(POLLOUT) > 0) continue;
      return false;
    }
    return true;
#endif
  }

  // The next frame that is not a keep-alive, or why none came.
  failure_reason frame(std::string& out) {
    // Bytes received but not yet used. A frame may arrive in several pieces, and one read may hold
    // several frames. What follows the returned frame is dropped, so frame() suits one reply per
    // connection.
    std::string pending;
    for (;;) {
      while (pending.size() >= 4) {
        // The first four bytes hold the length of the frame, and that length counts these four
        // bytes too.
        const uint32_t length = u32_at(pending, 0);
        // A length of 4 or less has no content and counts as a keep-alive. Four bytes are removed
        // even when the length says 0, as otherwise the loop would never move on.
        if (length <= 4) {
          pending.erase(0, 4);
          continue;
        }
        // Tells another kind of server apart. A reply that begins with "HTTP" reads as the length
        // 1,347,703,880, far above the limit, and is reported at once instead of waiting for that
        // many bytes.
        if (length > reason_max_frame) {
          return make_reason("not-the-service",
                             "the peer at " + target_ + " is not the service: its reply is not of the protocol");
        }
        if (pending.size() >= length) {
          out = pending.substr(0, length);
          return failure_reason();
        }
        // The frame is not complete yet, so leave the inner loop and read more.
        break;
      }
      char buffer[4096];
      // Below 0 the time ran out, 0 is a closed or failed connection, above 0 the number of bytes.
      // Both versions of receive() keep to this, and the sentences below rest on it.
      const long got = receive(buffer, sizeof buffer);
      if (got < 0) return make_reason("timed-out", service() + " did not answer in time");
      if (got == 0) {
        // Bytes left in `pending` mean that a frame had begun. With nothing pending, or after
        // keep-alives alone, the peer closed without a reply.
        return pending.empty() ? make_reason("closed", service() + " closed the connection without a reply")
                               : make_reason("closed-mid-reply",
                                             service() + " closed the connection in the middle of a reply");
      }
      pending.append(buffer, static_cast<size_t>(got));
    }
  }

  // Reads four bytes, lowest first: 28 00 00 00 in hex gives 40. There is no check of the size, so
  // the caller makes sure that at + 4 bytes are there. The cast to uint8_t keeps bytes above 7F
  // from being sign-extended.
  static uint32_t u32_at(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(b)]);
    return v;
  }

 private:
  // Stops at 0 after the deadline; a plain subtraction of the unsigned values would wrap to a huge
  // wait. A wait of 0 still lets select and poll report what is ready at that moment.
  uint32_t remaining() const {
    const uint64_t now = reason_now_ms();
    return now >= deadline_ ? 0u : static_cast<uint32_t>(deadline_ - now);
  }

  failure_reason refused() const {
    return make_reason("refused",
                       service() + " could not be reached: the connection was refused (nothing listens on that port)");
  }

#ifdef _WIN32
  std::string pipe_path() const { return std::string("\\\\.\\pipe\\") + pipe_base_name; }

  failure_reason open_local() {
    const std::string path = pipe_path();
    const std::wstring wide(path.begin(), path.end());
    for (;;) {
      // FILE_FLAG_OVERLAPPED is what allows reads and writes with a time limit. The security flags
      // hold the server of the pipe to identifying the caller; it cannot act in the caller's name.
      pipe_ = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
      if (pipe_ != INVALID_HANDLE_VALUE) break;
      const DWORD error = GetLastError();
      const uint32_t left = remaining();
      // All instances of the pipe are taken: wait for a free one, then open again, as another
      // client may get it first. `left` has to be above 0, because WaitNamedPipeW takes 0 as the
      // pipe's default wait and not as no wait.
      if (error == ERROR_PIPE_BUSY && left > 0) {
        WaitNamedPipeW(wide.c_str(), left);
        continue;
      }
      if (error == ERROR_PIPE_BUSY) return make_reason("timed-out", service() + " did not answer in time");
      if (error == ERROR_ACCESS_DENIED) {
        return make_reason("denied", "permission denied on the local service's pipe " + path +
                                         "; ask an administrator for access");
      }
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        const std::string name = service_name;
        // Only a clear 0 is told as not installed. With -1 the service manager could not be asked,
        // and the sentence about the missing pipe is used, which holds either way.
        if (service_installed() == 0) {
          return make_reason("not-installed",
                             "the service " + name + " is not installed; run qlxd install as an administrator");
        }
        return make_reason("no-pipe", "the local service does not run: its pipe " + path +
                                          " is not there; start it with 'sc start " + name + "' as an administrator");
      }
      return make_reason("other", "the local service could not be reached: " + system_words(error));
    }
    // Manual reset, so that the end of a wait does not clear the event before GetOverlappedResult
    // looks at the operation. One event is enough, since the link runs one operation at a time.
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event_ == nullptr) return make_reason("other", "the local service could not be reached: " + system_words(GetLastError()));
    return failure_reason();
  }

  // 1: the service manager knows the service, 0: it does not, -1: it cannot be asked.
  static int service_installed() {
    using open_manager_t = SC_HANDLE(WINAPI*)(LPCWSTR, LPCWSTR, DWORD);
    using open_service_t = SC_HANDLE(WINAPI*)(SC_HANDLE, LPCWSTR, DWORD);
    using close_t = BOOL(WINAPI*)(SC_HANDLE);
    const auto open_manager = system_function<open_manager_t>(L"advapi32.dll", "OpenSCManagerW");
    const auto open_service = system_function<open_service_t>(L"advapi32.dll", "OpenServiceW");
    const auto close = system_function<close_t>(L"advapi32.dll", "CloseServiceHandle");
    if (open_manager == nullptr || open_service == nullptr || close == nullptr) return -1;
    // Asks for the right to connect and nothing more, so that an ordinary user can be answered as
    // well.
    SC_HANDLE manager = open_manager(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return -1;
    const std::string name = service_name;
    const std::wstring wide(name.begin(), name.end());
    SC_HANDLE service = open_service(manager, wide.c_str(), SERVICE_QUERY_STATUS);
    // Read right after the call, before closing a handle can change the last error. It is used
    // only when no service handle came back.
    const DWORD error = GetLastError();
    int known = 1;
    if (service != nullptr) {
      close(service);
    } else {
      known = error == ERROR_SERVICE_DOES_NOT_EXIST ? 0 : -1;
    }
    close(manager);
    return known;
  }

  failure_reason open_tcp(const std::string& host, const std::string& port) {
    const winsock_functions& ws = winsock();
    // Has to come before any use of the table, whose pointers may be null. socket_ then stays
    // invalid, so close() does not touch the table either.
    if (!ws.ready) return make_reason("other", service() + " could not be reached: the sockets cannot be used");
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = ws.getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (resolved != 0 || found == nullptr) {
      return make_reason("no-such-host", service() + " could not be reached: no such host '" + host + "' (" +
                                             system_words(static_cast<DWORD>(resolved)) + ")");
    }
    socket_ = ws.open(found->ai_family, found->ai_socktype, found->ai_protocol);
    // Set to non-blocking before connect, so that the connection can be waited for up to the
    // deadline and not for the system's own, longer time.
    u_long nonBlocking = 1;
    int connected = SOCKET_ERROR;
    int error = 0;
    if (socket_ != INVALID_SOCKET && ws.ioctl(socket_, FIONBIO, &nonBlocking) == 0) {
      connected = ws.connect(socket_, found->ai_addr, static_cast<int>(found->ai_addrlen));
      // The error is taken before freeaddrinfo below, which could change it.
      error = connected == 0 ? 0 : ws.last_error();
    } else {
      error = ws.last_error();
    }
    ws.freeaddrinfo(found);
    // WSAEWOULDBLOCK means that the connection is under way. The result comes later: select tells
    // that it is decided, and SO_ERROR tells how.
    if (connected != 0 && error == WSAEWOULDBLOCK) {
      const int ready = wait_socket(false);
      if (ready == 0) return make_reason("timed-out", service() + " did not answer in time");
      int soError = 0;
      int size = sizeof soError;
      ws.getsockopt(socket_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &size);
      // When select reports a failure but the socket holds no error, it is told as refused.
      // Otherwise SO_ERROR counts, and its 0 means connected.
      error = ready < 0 && soError == 0 ? WSAECONNREFUSED : soError;
    }
    if (error == WSAECONNREFUSED) return refused();
    if (error != 0) return make_reason("other", service() + " could not be reached: " + system_words(static_cast<DWORD>(error)));
    return failure_reason();
  }

  // 1: ready, 0: the time ran out, -1: failed (a connect that did not complete).
  int wait_socket(bool readable) {
    const winsock_functions& ws = winsock();
    fd_set ready;
    fd_set failed;
    // The sets are filled by hand and read by fd_count, because FD_ISSET calls a function of
    // ws2_32 and would make the program link that library.
    ready.fd_count = 1;
    ready.fd_array[0] = socket_;
    failed.fd_count = 1;
    failed.fd_array[0] = socket_;
    // Milliseconds split into seconds and microseconds: 1250 left gives 1 s and 250,000 us.
    const uint32_t left = remaining();
    timeval wait{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
    // `failed` is watched in either direction, because Winsock reports a connect that failed there
    // and not as writable. The first argument is ignored on Windows.
    const int n = ws.select(0, readable ? &ready : nullptr, readable ? nullptr : &ready, &failed, &wait);
    if (n <= 0) return n == 0 ? 0 : -1;
    return failed.fd_count != 0 ? -1 : 1;
  }

  long receive(char* buffer, size_t size) {
    if (pipe_ != INVALID_HANDLE_VALUE) {
      OVERLAPPED overlapped{};
      overlapped.hEvent = event_;
      DWORD got = 0;
      if (!ReadFile(pipe_, buffer, static_cast<DWORD>(size), &got, &overlapped)) {
        const DWORD error = GetLastError();
        // The other end closed the pipe, which is the ordinary end of a connection and is told as
        // closed, not as a time-out.
        if (error == ERROR_BROKEN_PIPE) return 0;
        if (error != ERROR_IO_PENDING) return 0;
        if (WaitForSingleObject(event_, remaining()) != WAIT_OBJECT_0) {
          // As in send_all(), the cancelled read must have ended before `overlapped` and the
          // caller's buffer go out of use.
          CancelIo(pipe_);
          GetOverlappedResult(pipe_, &overlapped, &got, TRUE);
          return -1;
        }
        if (!GetOverlappedResult(pipe_, &overlapped, &got, FALSE)) return 0;
      }
      return static_cast<long>(got);
    }
    const winsock_functions& ws = winsock();
    for (;;) {
      // Tries to read first and waits only when nothing is there, so data that has already arrived
      // is taken even after the deadline.
      const int got = ws.recv(socket_, buffer, static_cast<int>(size), 0);
      if (got >= 0) return got;
      if (ws.last_error() != WSAEWOULDBLOCK) return 0;
      const int ready = wait_socket(true);
      if (ready == 0) return -1;
      if (ready < 0) return 0;
    }
  }

  // Closes only what was opened and resets the members, so a link whose open() failed halfway is
  // cleaned up by the destructor too, and a second call does nothing.
  void close() {
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    if (event_ != nullptr) CloseHandle(event_);
    if (socket_ != INVALID_SOCKET) winsock().close(socket_);
    pipe_ = INVALID_HANDLE_VALUE;
    event_ = nullptr;
    socket_ = INVALID_SOCKET;
  }

  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
  SOCKET socket_ = INVALID_SOCKET;
#else
  static std::string socket_path() {
    // An unset and an empty variable both mean the default folder.
    const char* folder = std::getenv("QLX_PIPE_DIR");
    return std::string(folder != nullptr && folder[0] != '\0' ? folder : default_pipe_folder) + "/" + pipe_base_name;
  }

  failure_reason open_local() {
    const std::string path = socket_path();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has to fit with its closing zero, hence >= and not >. Where sun_path has 108 bytes
    // the longest path is 107. A longer one is reported, never cut, as a cut path would name
    // another socket.
    if (path.size() >= sizeof address.sun_path) {
      return make_reason("other", "the local service could not be reached: its socket's path is too long");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Not blocking: a service whose queue is full is waited for only until the deadline.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return make_reason("other", "the local service could not be reached: " + system_words(errno));
    int error = 0;
    for (;;) {
      // A local socket connects at once or fails at once, so there is no pending state to wait for
      // as with TCP.
      if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return failure_reason();
      error = errno;
      // EAGAIN means that the queue of the listening service is full. The loop pauses 20 ms by a
      // poll without descriptors and tries again on the same socket until the deadline; any other
      // error ends it.
      if (error != EAGAIN && error != EINTR) break;
      if (remaining() == 0) return make_reason("timed-out", service() + " did not answer in time");
      ::poll(nullptr, 0, 20);
    }
    if (error == EACCES || error == EPERM) {
      std::string group;
      struct stat status {};
      // The group that owns the socket is the one to join, so it is read from the file itself. If
      // stat fails or the group has no name, the advice is to ask an administrator.
      if (::stat(path.c_str(), &status) == 0) {
        // Room for the strings that `found` points to. It has to live until gr_name is copied into
        // `group`.
        std::vector<char> scratch(16384);
        struct group entry {};
        struct group* found = nullptr;
        if (getgrgid_r(status.st_gid, &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr) {
          group = found->gr_name;
        }
      }
      const std::string advice = group.empty() ? "; ask an administrator for access"
                                               : "; join the group " + group + " (usermod -aG " + group +
                                                     " NAME, then log in again)";
      return make_reason("denied", "permission denied on the local service's socket " + path + advice);
    }
    // ECONNREFUSED belongs here because a socket's file can outlast its service: the file is
    // there, but nothing listens behind it.
    if (error == ENOENT || error == ECONNREFUSED || error == ENOTDIR) {
      return make_reason("no-pipe", "the local service does not run: there is no socket " + path +
                                        "; start it with 'systemctl enable --now qlxd.socket' (or run 'qlxd run')");
    }
    return make_reason("other", "the local service could not be reached: " + system_words(error));
  }

  failure_reason open_tcp(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (resolved != 0 || found == nullptr) {
      return make_reason("no-such-host", service() + " could not be reached: no such host '" + host + "' (" +
                                             gai_strerror(resolved) + ")");
    }
    // SOCK_CLOEXEC keeps the descriptor out of programs that the host process starts meanwhile.
    fd_ = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    int error = 0;
    // Should socket() fail, || skips fcntl, and errno is still that of socket(). The other flags
    // are read first and kept. In each branch errno is saved before freeaddrinfo can change it.
    if (fd_ < 0 || ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0) {
      error = errno;
    } else if (::connect(fd_, found->ai_addr, found->ai_addrlen) != 0) {
      error = errno;
    }
    ::freeaddrinfo(found);
    // The connection is under way. poll only tells that it has been decided; whether it succeeded
    // is then read from SO_ERROR, where 0 means connected.
    if (error == EINPROGRESS) {
      const int ready = wait_fd(POLLOUT);
      if (ready == 0) return make_reason("timed-out", service() + " did not answer in time");
      socklen_t size = sizeof error;
      error = 0;
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    }
    if (error == ECONNREFUSED) return refused();
    if (error != 0) return make_reason("other", service() + " could not be reached: " + system_words(error));
    return failure_reason();
  }

  // 1: ready, 0: the time ran out, -1: failed.
  int wait_fd(short events) {
    // After a signal the wait starts again with the time now left, so that signals cannot extend
    // it. An error or a hang-up counts as ready too; the next call on the socket then tells what
    // happened.
    for (;;) {
      pollfd entry{fd_, events, 0};
      const int n = ::poll(&entry, 1, static_cast<int>(remaining()));
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? -1 : n;
    }
  }

  long receive(char* buffer, size_t size) {
    for (;;) {
      // Waits before each read, as the descriptor of either kind of connection does not block.
      const int ready = wait_fd(POLLIN);
      if (ready == 0) return -1;
      if (ready < 0) return 0;
      const ssize_t got = ::recv(fd_, buffer, size, 0);
      if (got >= 0) return static_cast<long>(got);
      // These three mean that nothing was read this time, so the loop waits again. Any other error
      // is given as 0, which frame() tells as a closed connection.
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    }
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
#endif

  std::string target_;
  uint64_t deadline_ = 0;
};

// What the service says of `command` failing with `result`: `reason` (empty when it does not
// know the request or knows nothing), or `link` when the connection that asked failed.
inline void ask_service(const std::string& target, uint32_t command, uint32_t result, failure_reason& reason,
                        failure_reason& link) {
  // A connection for this one question; it is closed when the function returns, whichever way it
  // does.
  service_link service(target);
  link = service.open();
  if (!link.kind.empty()) return;
  std::string request;
  // Ten values of four bytes, lowest byte first, make 40 bytes, the length given in the first
  // value. The last two carry the question: which command failed and with which result. A change
  // in the number of values has to change the lengths as well.
  for (uint32_t v : {40u, 20u, 0u, 0u, failure_reason_command, 12u, 2u, 0u, command, result}) {
    for (int b = 0; b < 4; ++b) request.push_back(static_cast<char>((v >> (8 * b)) & 0xFFu));
  }
  if (!service.send_all(request)) {
    link = make_reason("closed", service.service() + " closed the connection without a reply");
    return;
  }
  std::string frame;
  link = service.frame(frame);
  if (!link.kind.empty()) return;
  // The size is tested first because u32_at() does not check it: 28 bytes ahead of the text and at
  // least one UTF-16 unit make 30. The text must also be of whole units. `reason` and `link` both
  // stay empty on this way out.
  if (frame.size() < 30 || service_link::u32_at(frame, 16) != failure_reason_command ||
      service_link::u32_at(frame, 24) != 0 || (frame.size() - 28) % 2 != 0) {
    return;  // a service that does not know the request
  }
  std::u16string units;
  // Puts the units together from bytes, low byte first, whatever the byte order of this machine.
  for (size_t at = 28; at + 1 < frame.size(); at += 2) {
    units.push_back(static_cast<char16_t>(static_cast<uint8_t>(frame[at]) | (static_cast<uint8_t>(frame[at + 1]) << 8)));
  }
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  // The text is one line of five fields split by tabs: kind, line, folder flag, file and words.
  const std::string text = utf8_of_units(units);
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = text.find('\t', start);
    fields.push_back(text.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  // Anything but exactly five fields is dropped, so a tab inside a name gives no reason rather
  // than a wrong one. Nine digits at most keep the line within 32 bits, as 999,999,999 is below
  // 4,294,967,295.
  if (fields.size() != 5 || fields[1].empty() || fields[1].size() > 9 || (fields[2] != "0" && fields[2] != "1")) return;
  uint32_t line = 0;
  for (char c : fields[1]) {
    if (c < '0' || c > '9') return;
    line = line * 10 + static_cast<uint32_t>(c - '0');
  }
  // The result goes along because it decides, for the kind "denied", whether the sentence replaces
  // the code's words.
  reason = file_reason(fields[0], line, fields[2] == "1", fields[3], fields[4], " on " + target, result);
}

// ---- this machine's files ----

// A file's text as UTF-8: a UTF-16 file (with its byte-order mark) converted, a UTF-8 mark dropped.
inline std::string file_text(const std::string& bytes) {
  // The byte-order mark decides: FF FE means low byte first, FE FF high byte first. FF FE 41 00
  // thus gives "A". The size is checked before the bytes are read.
  const bool little = bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE;
  const bool big = bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFE && static_cast<uint8_t>(bytes[1]) == 0xFF;
  if (little || big) {
    std::u16string units;
    // Starts behind the mark and takes whole pairs; a single last byte is left out.
    for (size_t at = 2; at + 1 < bytes.size(); at += 2) {
      const uint8_t a = static_cast<uint8_t>(bytes[at]);
      const uint8_t b = static_cast<uint8_t>(bytes[at + 1]);
      units.push_back(static_cast<char16_t>(little ? (a | (b << 8)) : ((a << 8) | b)));
    }
    return utf8_of_units(units);
  }
  // compare() stops at the end of a shorter text, so files of fewer than three bytes, empty ones
  // included, need no test of their own.
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return bytes.substr(3);
  return bytes;
}

#ifdef _WIN32
using native_path = std::wstring;
inline std::string path_text(const native_path& path) { return utf8_of_units(path); }
inline native_path join_path(const native_path& a, const wchar_t* b) {
  return !a.empty() && (a.back() == L'\\' || a.back() == L'/') ? a + b : a + L"\\" + b;
}
inline bool data_folder(native_path& folder) {
  using get_folder_t = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPWSTR);
  // False when the function cannot be loaded or the folder is not known; local_reason() then gives
  // no reason at all.
  const auto get_folder = system_function<get_folder_t>(L"shell32.dll", "SHGetFolderPathW");
  wchar_t path[MAX_PATH] = {};
  if (get_folder == nullptr || FAILED(get_folder(nullptr, 0x0023 /* CSIDL_COMMON_APPDATA */, nullptr, 0, path))) return false;
  folder = join_path(join_path(path, L"zorvel"), L"quillane");
  return true;
}
inline bool read_whole(const native_path& path, std::string& bytes) {
  // Shares reading, writing and deleting, so that the look at the file neither fails because
  // another process has it open for writing nor gets in that process's way.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char buffer[65536];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(file, buffer, sizeof buffer, &got, nullptr) != FALSE) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return ok;
}
// "" when the file can be opened for writing (appending, which writes nothing), else the words.
inline std::string write_problem(const native_path& path, std::string& kind) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // A missing file or a folder is not a case for this check. OPEN_EXISTING below makes sure that
  // the check never creates the file.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "";
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return "";
  }
  // Both the kind and the words are derived from this one error, so it is saved at once. `kind` is
  // set only when a problem is returned.
  const DWORD error = GetLastError();
  kind = error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? "no-space" : "denied";
  if (kind == "no-space") return "no space left on the device";
  return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT || error == ERROR_SHARING_VIOLATION
             ? "access denied"
             : system_words(error);
}
#else
using native_path = std::string;
inline std::string path_text(const native_path& path) { return path; }
inline native_path join_path(const native_path& a, const char* b) {
  return !a.empty() && a.back() == '/' ? a + b : a + "/" + b;
}
inline bool data_folder(native_path& folder) {
  // An empty variable counts as unset. This version cannot fail; the bool is there to match the
  // one for Windows.
  const char* base = std::getenv("QLX_COMMON_APPDATA");
  folder = join_path(join_path(base != nullptr && base[0] != '\0' ? base : "/var/lib", "zorvel"), "quillane");
  return true;
}
inline bool read_whole(const native_path& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}
inline std::string write_problem(const native_path& path, std::string& kind) {
  struct stat status {};
  // Only a regular file is opened. lstat and O_NOFOLLOW keep to the name itself and do not follow
  // a link, and a FIFO, whose opening could block, is passed over.
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return "";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    ::close(fd);
    return "";
  }
  const int error = errno;
  // Three kinds, because file_reason() forms its sentence by them. Errors other than the two named
  // here count as "denied", with the system's words where no fixed ones fit.
  kind = error == EROFS ? "read-only" : error == ENOSPC ? "no-space" : "denied";
  if (error == EROFS) return "read-only file system";
  if (error == ENOSPC) return "no space left on the device";
  if (error == EACCES || error == EPERM) return "access denied";
  return system_words(error);
}
#endif

// The first fault of a property file as the tool's check finds it; false when the file is
// missing, unreadable, empty, or no fault is found.
inline bool file_damage(const native_path& path, uint32_t& line, std::string& words) {
  std::string bytes;
  if (!read_whole(path, bytes)) return false;
  const std::string text = file_text(bytes);
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return false;  // reads as a new file
  line = 0;
  words = first_fault(text, line);
  // Empty words mean that first_fault() found nothing; only then is the name of the root element
  // looked at.
  if (!words.empty()) return true;
  // One well-formed element: it must be <xmlroot>.
  size_t at = 0;
  for (;;) {
    at = text.find('<', at);
    if (at == std::string::npos) return false;
    if (text.compare(at, 2, "<?") == 0 || text.compare(at, 2, "<!") == 0) {
      ++at;
      continue;
    }
    break;
  }
  const size_t end = text.find_first_of(" \t\r\n/>", at + 1);
  // Compares the whole name, from behind '<' to the first blank, '/' or '>'. In `<?xml
  // version="1.0"?><xmlroot/>` the search passes index 0, stops at 21 and finds "xmlroot", so
  // there is no damage to report.
  if (text.compare(at + 1, end == std::string::npos ? std::string::npos : end - at - 1, "xmlroot") == 0) return false;
  line = 0;
  words = "its root element is not <xmlroot>";
  return true;
}

// Only these exports write the property file, so only for them can a file that refuses writing be
// the cause. A new export that writes has to be added here, or its failures get no such reason.
inline bool is_change(const std::string& function) {
  for (const char* name : {"QLX_AddPort", "QLX_DelPort", "QLX_SetPortConfigNumber", "QLX_SetPortConfigString",
                           "QLX_DelPortConfig", "QLX_SetCustomValueNumber", "QLX_SetCustomValueString",
                           "QLX_SetCustomValueBinary", "QLX_DelCustomValue"}) {
    if (function == name) return true;
  }
  return false;
}

inline failure_reason local_reason(const std::string& function, uint32_t code) {
  native_path folder;
  if (!data_folder(folder)) return failure_reason();
#ifdef _WIN32
  const wchar_t* const properties_name = L"qlx.properties";
  const wchar_t* const capabilities_name = L"qlx.portcapability";
#else
  const char* const properties_name = "qlx.properties";
  const char* const capabilities_name = "qlx.portcapability";
#endif
  // These three exports are answered from the capability file, the others from the property file.
  // `own` is the file the sentences name.
  const bool capability = function == "QLX_EnumPortCapabilityValue" || function == "QLX_GetPortCapabilityRange" ||
                          function == "QLX_GetPortCapabilityDefault";
  const native_path own = join_path(folder, capability ? capabilities_name : properties_name);
  // For these two the code already names the cause, so the file is not opened and only its path is
  // added.
  if (code == QLX_ERR_FILE_BUSY) return file_reason("busy", 0, false, path_text(own), "", "", code);
  if (code == QLX_ERR_FILE_ACCESS_DENIED) return file_reason("denied", 0, false, path_text(own), "", "", code);
  if (code != QLX_ERR_FAILED && code != QLX_ERR_VALUE_UNAVAILABLE && code != QLX_ERR_NO_FREE_PORT_NAME) {
    return failure_reason();
  }
  std::vector<native_path> files{own};
  // This export also depends on the capability file. The property file is checked first, and the
  // first damaged one is reported.
  if (function == "QLX_GetPortConfigNumber") files.push_back(join_path(folder, capabilities_name));
  for (const native_path& file : files) {
    uint32_t line = 0;
    std::string words;
    if (file_damage(file, line, words)) return file_reason("damaged", line, false, path_text(file), words, "", code);
  }
  // Damage comes before the test for writing, since it explains failed reads and failed changes
  // alike. For a read nothing is left to look for here.
  if (!is_change(function)) return failure_reason();
  std::string kind;
  const std::string words = write_problem(own, kind);
  if (words.empty()) return failure_reason();
  return file_reason(kind, 0, false, path_text(own), words, "", code);
}

// Why the export `function` ("QLX_EnumPortName") failed with `code` on `target` (UTF-8; empty:
// this machine's files). Empty when nothing more than the code's words is known. Never throws.
inline failure_reason explain(const std::string& target, const char* function, uint32_t code) noexcept {
  // The caller is already reporting an error, so a failure while building the sentence, such as no
  // memory, must not replace it. As the function is noexcept, an escaping exception would end the
  // program.
  try {
    if (function == nullptr || function[0] == '\0') return failure_reason();
    if (target.empty()) return local_reason(function, code);
    const uint32_t command = command_of(function);
    // Command 0 means that the protocol has no request for this export, so there is nothing to ask
    // about.
    if (command == 0 || (!may_have_file_reason(code) && !is_connection_code(code))) return failure_reason();
    failure_reason reason;
    failure_reason link;
    ask_service(target, command, code, reason, link);
    // The service answered the call itself: a second connection that fails says nothing of it.
    if (!link.kind.empty()) return is_connection_code(code) ? link : failure_reason();
    // May be empty as well, when the service does not know the request or has nothing to add.
    return reason;
  } catch (...) {
    return failure_reason();
  }
}

}  // namespace detail
}  // namespace qlx

#endif  // QLX_DETAIL_REASON_HPP
