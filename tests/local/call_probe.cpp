// Helper of the system-call counts: makes every local export once in a row, twice over, and
// marks the start of each call of the second round so that a tracer can tell its system calls
// (Linux: strace) or its requests to the Windows kernel (Wine: the server's trace) apart.
//
//   qlx_call_probe <capabilityFile>
//
// The data folder is the process's own (Linux: $QLX_COMMON_APPDATA; Windows: the machine-wide
// folder of the prefix it runs in), which must not hold the property files yet. The first round
// leaves the files as the second finds them, and lets the process load what it loads once (its
// libraries, its data-folder lookup), so the second round shows what each call costs in a process
// that has made calls before. The mark of a call is one failing system call that names it
// ("qlx-probe <export>"); "qlx-probe end" closes the last. Exit code 0 when every call
// succeeded, 1 otherwise (the failing call is named on the standard error).
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "qlx/qlx.h"
#include "store/durable_save.h"

namespace {

const QLX_CHAR* Q(const char16_t* text) { return reinterpret_cast<const QLX_CHAR*>(text); }

constexpr char16_t kPort[] = u"LMVPRT001";
constexpr char16_t kAdded[] = u"LMVPRT002";

void Mark(const std::string& what) {
  const std::string text = "qlx-probe " + what;
#ifdef _WIN32
  const std::wstring name(text.begin(), text.end());
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  if (event != nullptr) CloseHandle(event);
#else
  // A write to no descriptor: one system call that carries the text and changes nothing.
  (void)syscall(SYS_write, -1, text.data(), text.size());
#endif
}

struct Call {
  const char* name;
  std::function<uint32_t()> run;
};

std::vector<Call> Calls() {
  static QLX_CHAR names[64];
  static QLX_CHAR text[64];
  static uint8_t bytes[16];
  static uint32_t values[16];
  static uint32_t number;
  static uint32_t other;
  const auto count = [](uint32_t n) {
    static uint32_t slot;
    slot = n;
    return &slot;
  };
  const uint8_t blob[4] = {1, 2, 3, 4};
  return {
      {"EnumPortName", [=] { return QLX_EnumPortName(nullptr, count(64), names); }},
      {"GetPortConfigNumber", [=] { return QLX_GetPortConfigNumber(nullptr, Q(kPort), 5, &number); }},
      {"GetPortConfigNumber (default)", [=] { return QLX_GetPortConfigNumber(nullptr, Q(kPort), 12, &number); }},
      {"GetPortConfigString", [=] { return QLX_GetPortConfigString(nullptr, Q(kPort), 4, count(64), text); }},
      {"SetPortConfigNumber", [=] { return QLX_SetPortConfigNumber(nullptr, Q(kPort), 5, 19200); }},
      {"SetPortConfigString", [=] { return QLX_SetPortConfigString(nullptr, Q(kPort), 22, Q(u"00-00-5E-00-53-01")); }},
      {"DelPortConfig", [=] { return QLX_DelPortConfig(nullptr, Q(kPort), 22); }},
      {"EnumPortCapabilityValue", [=] { return QLX_EnumPortCapabilityValue(nullptr, 0, count(16), values); }},
      {"GetPortCapabilityRange", [=] { return QLX_GetPortCapabilityRange(nullptr, 5, &number, &other); }},
      {"GetPortCapabilityDefault", [=] { return QLX_GetPortCapabilityDefault(nullptr, 12, &number); }},
      {"GetPortCapabilityValue", [=] { return QLX_GetPortCapabilityValue(nullptr, Q(kPort), 21, 0, &number); }},
      {"SetCustomValueNumber", [=] { return QLX_SetCustomValueNumber(nullptr, Q(kPort), Q(u"Retries"), 3); }},
      {"SetCustomValueString", [=] { return QLX_SetCustomValueString(nullptr, Q(kPort), Q(u"PortConnector"), Q(u"USB001")); }},
      {"SetCustomValueBinary", [=] { return QLX_SetCustomValueBinary(nullptr, Q(kPort), Q(u"Blob"), 4, blob); }},
      {"EnumCustomValue", [=] { return QLX_EnumCustomValue(nullptr, Q(kPort), count(64), names); }},
      {"GetCustomValueNumber", [=] { return QLX_GetCustomValueNumber(nullptr, Q(kPort), Q(u"Retries"), &number); }},
      {"GetCustomValueString", [=] { return QLX_GetCustomValueString(nullptr, Q(kPort), Q(u"PortConnector"), count(64), text); }},
      {"GetCustomValueBinary", [=] { return QLX_GetCustomValueBinary(nullptr, Q(kPort), Q(u"Blob"), count(16), bytes); }},
      {"DelCustomValue", [=] { return QLX_DelCustomValue(nullptr, Q(kPort), Q(u"Retries")); }},
      {"AddPort", [=] { return QLX_AddPort(nullptr, count(64), names); }},
      {"DelPort", [=] { return QLX_DelPort(nullptr, Q(kAdded)); }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qlx_call_probe <capabilityFile>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string capability((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The first port, with the settings the reads ask for; then the capability file beside it.
  uint32_t size = 64;
  QLX_CHAR name[64];
  if (capability.empty() || QLX_AddPort(nullptr, &size, name) != QLX_OK ||
      QLX_SetPortConfigNumber(nullptr, Q(kPort), 0, 1) != QLX_OK ||
      QLX_SetPortConfigString(nullptr, Q(kPort), 4, Q(u"Mod42")) != QLX_OK) {
    std::fprintf(stderr, "qlx_call_probe: cannot set up the property file\n");
    return 1;
  }
  const std::u16string capabilityPath = qlx::PropertyFilePath(u"qlx.portcapability");
  if (qlx::platform::WriteWholeFile(capabilityPath, capability.data(), capability.size())) {
    std::fprintf(stderr, "qlx_call_probe: cannot write the capability file\n");
    return 1;
  }
  const std::vector<Call> calls = Calls();
  for (int round = 0; round < 2; ++round) {
    for (const Call& call : calls) {
      if (round == 1) Mark(call.name);
      const uint32_t rc = call.run();
      if (rc != QLX_OK) {
        if (round == 1) Mark("end");
        std::fprintf(stderr, "qlx_call_probe: %s gave 0x%08x\n", call.name, static_cast<unsigned>(rc));
        return 1;
      }
    }
  }
  Mark("end");
  return 0;
}
