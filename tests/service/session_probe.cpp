// A small Windows program for the test of the installed service in a fresh Wine prefix:
//   session_probe call TARGET   one QLX_EnumPortName on TARGET; prints "RESULT MICROSECONDS"
//                               (the result in hex, the time the call took); exit 0 when the
//                               service answered
//   session_probe state NAME    QueryServiceStatus of the service NAME; prints "STATE EXITCODE";
//                               exit 0 when the service could be queried
#include "../support/os_headers.h"

#include <cstdio>
#include <cwchar>
#include <string>

#include "qlx/qlx.h"

namespace {

int Call(const wchar_t* target) {
  std::u16string text(reinterpret_cast<const char16_t*>(target));
  LARGE_INTEGER frequency, before, after;
  QueryPerformanceFrequency(&frequency);
  uint32_t count = 0;
  QueryPerformanceCounter(&before);
  const uint32_t rc = QLX_EnumPortName(reinterpret_cast<const QLX_CHAR*>(text.c_str()), &count, nullptr);
  QueryPerformanceCounter(&after);
  const long long us = (after.QuadPart - before.QuadPart) * 1000000LL / frequency.QuadPart;
  std::printf("%08X %lld\n", rc, us);
  return rc == QLX_OK || rc == QLX_ERR_BUFFER_TOO_SMALL ? 0 : 1;
}

int State(const wchar_t* name) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    std::printf("OpenSCManager %lu\n", GetLastError());
    return 1;
  }
  SC_HANDLE service = OpenServiceW(manager, name, SERVICE_QUERY_STATUS);
  if (service == nullptr) {
    std::printf("OpenService %lu\n", GetLastError());
    CloseServiceHandle(manager);
    return 1;
  }
  SERVICE_STATUS status = {};
  const BOOL ok = QueryServiceStatus(service, &status);
  if (ok) {
    std::printf("%lu %lu\n", status.dwCurrentState, status.dwWin32ExitCode);
  } else {
    std::printf("QueryServiceStatus %lu\n", GetLastError());
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return ok ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wcscmp(argv[1], L"call") == 0) return Call(argv[2]);
  if (argc == 3 && std::wcscmp(argv[1], L"state") == 0) return State(argv[2]);
  std::fprintf(stderr, "usage: session_probe call TARGET | state NAME\n");
  return 2;
}
