// The local back-end's exported calls on Windows against the Win32 floor of the same bytes, for
// property files of 1, 100 and 999 ports:
//   - a read (QLX_GetPortConfigNumber of a stored value, QLX_EnumPortName) against CreateFileW,
//     ReadFile and CloseHandle of the property file; the read of a default
//     (QLX_GetPortConfigNumber of a setting the port does not hold), which must read the
//     capability file as well, against that floor for both files;
//   - a change (QLX_SetPortConfigNumber) against writing "<file>backup" with write-through,
//     FlushFileBuffers and ReplaceFileW with REPLACEFILE_WRITE_THROUGH.
// Call and floor run in alternation, round by round, in one process, the order changing from one
// round to the next, so that a busy spell of the machine falls on both alike; each figure is the
// median of the per-round ratios. Goals: a read at most 2.0 floors, a change at most 1.3.
//
// Beside each read, the same steps that a read must take written by hand with plain Win32 calls
// ("required"): the file's named event created with an access list that lets every account wait
// on it and signal it (waited for only when it existed), the open of the
// temporary file, which fails, the floor's read, the engine's parse of the bytes read, and the
// event signalled and closed. Its ratio to the floor is the least that any read could reach.
//
// A plain program (no benchmark library), for the Windows build under Wine. Argument: [rounds]
// (default 300).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_files.h"
#include "platform/fs.h"
#include "qlx/qlx.h"
#include "platform/file_lock.h"
#include "store/durable_save.h"
#include "store/property_store.h"
#include "xml/xml_document.h"

namespace {

using Clock = std::chrono::steady_clock;

const QLX_CHAR* Q(const std::u16string& s) { return reinterpret_cast<const QLX_CHAR*>(s.c_str()); }
const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

bool WriteBytes(const std::u16string& path, const std::string& bytes) {
  HANDLE file = CreateFileW(W(path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                  written == bytes.size();
  CloseHandle(file);
  return ok;
}

std::string ReadBytes(const std::string& path) {
  std::string bytes;
  if (FILE* in = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), in)) > 0) bytes.append(buffer, n);
    std::fclose(in);
  }
  return bytes;
}

// The floor of a read: open, one read of the whole file, close.
class ReadFloor {
 public:
  ReadFloor(std::u16string path, size_t size) : path_(std::move(path)), buffer_(size + 1, '\0') {}
  bool operator()() {
    HANDLE file = CreateFileW(W(path_), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD got = 0;
    const bool ok = ReadFile(file, &buffer_[0], static_cast<DWORD>(buffer_.size()), &got, nullptr) &&
                    got + 1 == buffer_.size();
    CloseHandle(file);
    return ok;
  }
  // The bytes of the last read.
  std::string_view Bytes() const { return std::string_view(buffer_.data(), buffer_.size() - 1); }
  const std::u16string& Path() const { return path_; }

 private:
  std::u16string path_;
  std::string buffer_;
};

// The floor of a change: the durable save of the same bytes to a file of the same folder.
class SaveFloor {
 public:
  SaveFloor(std::u16string target, std::string bytes)
      : target_(std::move(target)), backup_(target_ + u"backup"), bytes_(std::move(bytes)) {
    WriteBytes(target_, bytes_);
  }
  ~SaveFloor() { DeleteFileW(W(target_)); }
  bool operator()() const {
    HANDLE file = CreateFileW(W(backup_), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(file, bytes_.data(), static_cast<DWORD>(bytes_.size()), &written, nullptr) &&
              written == bytes_.size() && FlushFileBuffers(file);
    CloseHandle(file);
    ok = ok && ReplaceFileW(W(target_), W(backup_), nullptr, REPLACEFILE_WRITE_THROUGH, nullptr, nullptr);
    return ok;
  }

 private:
  std::u16string target_;
  std::u16string backup_;
  std::string bytes_;
};

// The steps a read must take, by hand (see the top of this file).
class RequiredRead {
 public:
  explicit RequiredRead(ReadFloor& read)
      : read_(read), event_(qlx::platform::FileLock::NameFor(read.Path())), backup_(read.Path() + u"backup") {}
  bool operator()() {
    static PSECURITY_DESCRIPTOR everyone = [] {
      PSECURITY_DESCRIPTOR built = nullptr;
      return ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;0x00100002;;;WD)", SDDL_REVISION_1, &built,
                                                                  nullptr)
                 ? built
                 : nullptr;
    }();
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), everyone, FALSE};
    HANDLE event = CreateEventExW(&attributes, W(event_), 0, SYNCHRONIZE | EVENT_MODIFY_STATE);
    if (event == nullptr) return false;
    if (GetLastError() == ERROR_ALREADY_EXISTS && WaitForSingleObject(event, 5000) != WAIT_OBJECT_0) {
      CloseHandle(event);
      return false;
    }
    HANDLE backup = CreateFileW(W(backup_), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    bool ok = backup == INVALID_HANDLE_VALUE && read_();
    if (ok) {
      qlx::CXmlDocument document;
      document.LoadBytes(read_.Bytes());
      document.ParseDocument();
      ok = document.CheckDocument();
    }
    SetEvent(event);
    CloseHandle(event);
    return ok;
  }

 private:
  ReadFloor& read_;
  std::u16string event_;
  std::u16string backup_;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Figure {
  double callMicros = 0;
  double floorMicros = 0;
  double ratio = 0;
  bool ok = true;
};

// `rounds` rounds of one call and one floor, the floor first in even rounds; a few rounds first
// that count for nothing.
Figure Paired(int rounds, const std::function<bool()>& floor, const std::function<bool()>& call) {
  Figure figure;
  std::vector<double> calls;
  std::vector<double> floors;
  std::vector<double> ratios;
  for (int round = -5; round < rounds; ++round) {
    double times[2] = {0, 0};  // floor, call
    for (int half = 0; half < 2; ++half) {
      const int which = (round & 1) == 0 ? half : 1 - half;
      const auto t0 = Clock::now();
      const bool done = which == 0 ? floor() : call();
      times[which] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      if (!done) {
        figure.ok = false;
        return figure;
      }
    }
    if (round < 0) continue;
    floors.push_back(times[0]);
    calls.push_back(times[1]);
    ratios.push_back(times[1] / times[0]);
  }
  figure.callMicros = Median(calls);
  figure.floorMicros = Median(floors);
  figure.ratio = Median(ratios);
  return figure;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  // A data folder of the run's own, under the temporary folder.
  wchar_t temp[MAX_PATH] = {};
  if (GetTempPathW(MAX_PATH, temp) == 0) return 1;
  const std::u16string root = reinterpret_cast<const char16_t*>(temp) +
                              U16("qlx-win-bench-" + std::to_string(GetCurrentProcessId()));
  CreateDirectoryW(W(root), nullptr);
  qlx::platform::SetCommonAppDataFolderForTesting(root);
  const std::u16string properties = qlx::PropertyFilePath(u"qlx.properties");
  const std::u16string capability = qlx::PropertyFilePath(u"qlx.portcapability");
  const std::string capabilityBytes = ReadBytes(std::string(QLX_SOURCE_DIR) + "/data/qlx.portcapability");
  if (capabilityBytes.empty() || !WriteBytes(capability, capabilityBytes)) {
    std::fprintf(stderr, "cannot install the capability file\n");
    return 1;
  }

  std::printf("Windows build: each figure the median of %d paired rounds in one process\n", rounds);
  std::printf("%-24s %6s %11s %11s %7s %s\n", "call", "ports", "time (us)", "floor (us)", "ratio", "goal");
  int missed = 0;
  const auto report = [&](const char* call, int ports, const Figure& f, double goal, const char* floor) {
    if (!f.ok) {
      std::printf("%-24s %6d failed\n", call, ports);
      ++missed;
      return;
    }
    if (goal <= 0) {  // a reference, not a call
      std::printf("%-24s %6d %11.1f %11.1f %7.2f the least a read can reach (%s)\n", call, ports, f.callMicros,
                  f.floorMicros, f.ratio, floor);
      return;
    }
    const bool met = f.ratio <= goal;
    if (!met) ++missed;
    std::printf("%-24s %6d %11.1f %11.1f %7.2f <= %.1f %s (%s)\n", call, ports, f.callMicros, f.floorMicros, f.ratio,
                goal, met ? "met" : "MISSED", floor);
  };
  for (int ports : {1, 100, 999}) {
    const std::string bytes = qlx::bench::PropertiesFile(ports);
    if (!WriteBytes(properties, bytes)) return 1;
    const std::u16string port = U16(qlx::bench::PortName(ports));
    ReadFloor readProperties(properties, bytes.size());
    ReadFloor readCapability(capability, capabilityBytes.size());

    RequiredRead required(readProperties);
    report("required steps by hand", ports, Paired(rounds, readProperties, required), 0, "read");
    report("GetPortConfigNumber", ports, Paired(rounds, readProperties, [&] {
             uint32_t value = 0;
             return QLX_GetPortConfigNumber(nullptr, Q(port), 5, &value) == QLX_OK && value == 19200;
           }), 2.0, "read");
    report("GetPortConfigNumber dflt", ports, Paired(rounds, [&] { return readProperties() && readCapability(); }, [&] {
             uint32_t value = 0;
             return QLX_GetPortConfigNumber(nullptr, Q(port), 12, &value) == QLX_OK && value == 1000;
           }), 2.0, "read of both files");
    std::vector<QLX_CHAR> names(10000);
    report("EnumPortName", ports, Paired(rounds, readProperties, [&] {
             uint32_t count = static_cast<uint32_t>(names.size());
             return QLX_EnumPortName(nullptr, &count, names.data()) == QLX_OK;
           }), 2.0, "read");
    uint32_t value = 0;
    SaveFloor save(qlx::PropertyFilePath(u"floor.properties"), bytes);
    // Alternating values keep the file's length, and so the bytes saved, those of the floor.
    report("SetPortConfigNumber", ports, Paired(rounds / 2, save, [&] {
             return QLX_SetPortConfigNumber(nullptr, Q(port), 5, 38400 + (value++ & 1)) == QLX_OK;
           }), 1.3, "save");
  }
  DeleteFileW(W(properties));
  DeleteFileW(W(capability));
  RemoveDirectoryW(W(qlx::PropertyFilePath(u"")));
  RemoveDirectoryW(W(root + u"\\zorvel"));
  RemoveDirectoryW(W(root));
  std::printf("%s\n", missed == 0 ? "every goal met" : "some goal missed");
  return 0;
}
