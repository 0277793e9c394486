/*
 * Builds reproducible property files and changes them through the exported calls, so that separate
 * processes can reach the same states and compare them. PortsFixture fills an in-memory store and
 * returns its encoded bytes; callers install those, then run a table entry or a loop step on the
 * data folder in use. Fixture and changes are matched: ports 7 and 8 must exist, and the values
 * written must differ from the fixture's.
 */
#include "reliability/scenario.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/text.h"
#include "store/property_store.h"

namespace qlx::test::reliability {

namespace {

constexpr uint32_t kModelName = 4;
constexpr uint32_t kBaudRate = 5;
constexpr uint32_t kDataBit = 7;
constexpr int kLoopPorts = 30;

std::u16string Number(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
  return Utf8ToUtf16(text);
}

// Byte i is (seed * 131 + i * 7) mod 256, so seed 1 starts 131, 138, 145; a replayed step
// therefore writes identical bytes.
std::vector<uint8_t> Pattern(uint64_t seed, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((seed * 131u + i * 7u) & 0xFF);
  return bytes;
}

uint32_t AddPortCall() {
  char16_t name[16] = {};
  // Goes in as the number of characters that name holds, so the two 16s must change together.
  uint32_t count = 16;
  return QLX_AddPort(nullptr, &count, Q(name));
}

const std::u16string& Port7() {
  static const std::u16string name = PortName(7);
  return name;
}
// The table's deletions after DelPort use port 8, because port 7 is gone by then when a test
// applies the entries in turn to one file.
const std::u16string& Port8() {
  static const std::u16string name = PortName(8);
  return name;
}

uint32_t SetSettingNumber() { return QLX_SetPortConfigNumber(nullptr, Q(Port7()), kBaudRate, 115200); }
uint32_t SetSettingString() { return QLX_SetPortConfigString(nullptr, Q(Port7()), kModelName, Q(u"changed <model> & co")); }
uint32_t SetCustomNumberExisting() { return QLX_SetCustomValueNumber(nullptr, Q(Port7()), Q(u"count"), 42); }
uint32_t SetCustomStringNew() { return QLX_SetCustomValueString(nullptr, Q(Port7()), Q(u"newkey"), Q(u"new text")); }
uint32_t SetCustomBinary() {
  const std::vector<uint8_t> bytes = Pattern(99, 200);
  return QLX_SetCustomValueBinary(nullptr, Q(Port7()), Q(u"blob"), static_cast<uint32_t>(bytes.size()), bytes.data());
}
uint32_t DelPortCall() { return QLX_DelPort(nullptr, Q(Port7())); }
uint32_t DelSetting() { return QLX_DelPortConfig(nullptr, Q(Port8()), kBaudRate); }
uint32_t DelCustom() { return QLX_DelCustomValue(nullptr, Q(Port8()), Q(u"count")); }

uint32_t DelMissingPort() { return QLX_DelPort(nullptr, Q(u"LMVPRT999")); }
// The fixture leaves this setting out, so nothing is deleted although port 8 exists.
uint32_t DelUnsetSetting() { return QLX_DelPortConfig(nullptr, Q(Port8()), kDataBit); }
uint32_t DelMissingCustom() { return QLX_DelCustomValue(nullptr, Q(Port8()), Q(u"missing")); }

}  // namespace

bool SoakRun() {
  const char* value = std::getenv("QLX_SOAK");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

int Scaled(int reduced, int full) { return SoakRun() ? full : reduced; }

std::u16string PortName(int number) {
  char name[16];
  std::snprintf(name, sizeof(name), "LMVPRT%03d", number);
  return Utf8ToUtf16(name);
}

std::string PortsFixture(int ports) {
  // A store without a file path changes its document and saves nothing, so that the layout is
  // exactly the one the library writes.
  CPropertyStore store;
  // Values derive from p so that tests can recompute them: port 7 gets PortType 3, baud rate 38400
  // and count 7, which the table's 115200 and 42 then really change.
  for (int p = 1; p <= ports; ++p) {
    const std::u16string port = PortName(p);
    (void)store.AddType(port, u"");
    (void)store.SetNumber(port + u"/PortType", u"property", static_cast<uint32_t>(1 + p % 5));
    (void)store.SetNumber(port + u"/BaudRate", u"property", static_cast<uint32_t>(9600 * (1 + p % 4)));
    (void)store.SetValue(port + u"/ModelName", u"property", u"string", u"Model-" + Number(static_cast<uint64_t>(p)));
    (void)store.SetNumber(port + u"/count", u"custom", static_cast<uint32_t>(p));
    (void)store.SetValue(port + u"/note", u"custom", u"string", u"note of port " + Number(static_cast<uint64_t>(p)));
    const std::vector<uint8_t> bytes = Pattern(static_cast<uint64_t>(p), 24);
    (void)store.SetBinary(port + u"/raw", u"custom", bytes.data(), bytes.size());
  }
  return store.Document().EncodeDocument();
}

const std::vector<Change>& FixtureChanges() {
  // Lives until the program ends, so pointers from FindChange stay valid. The helper process looks
  // entries up by these names.
  static const std::vector<Change> changes = {
      {"SetPortConfigNumber", 100, SetSettingNumber, QLX_ERR_VALUE_UNAVAILABLE},
      {"SetPortConfigString", 100, SetSettingString, QLX_ERR_VALUE_UNAVAILABLE},
      {"SetCustomValueNumber", 100, SetCustomNumberExisting, QLX_ERR_FAILED},
      {"SetCustomValueString", 100, SetCustomStringNew, QLX_ERR_FAILED},
      {"SetCustomValueBinary", 100, SetCustomBinary, QLX_ERR_FAILED},
      {"AddPort", 100, AddPortCall, QLX_ERR_FAILED},
      {"DelPort", 100, DelPortCall, QLX_ERR_FAILED},
      {"DelPortConfig", 100, DelSetting, QLX_ERR_FAILED},
      {"DelCustomValue", 100, DelCustom, QLX_ERR_FAILED},
      {"AddPortToMissingFile", 0, AddPortCall, QLX_ERR_FAILED},
  };
  return changes;
}

const Change* FindChange(const std::string& name) {
  for (const Change& change : FixtureChanges()) {
    if (name == change.name) return &change;
  }
  return nullptr;
}

const std::vector<NoChange>& FixtureNoChanges() {
  static const std::vector<NoChange> calls = {
      {"DelPort of a missing port", DelMissingPort},
      {"DelPortConfig of an unset setting", DelUnsetSetting},
      {"DelCustomValue of a missing key", DelMissingCustom},
  };
  return calls;
}

std::string LoopFixture() { return PortsFixture(kLoopPorts); }

// Steps must run in order without gaps or repeats, and each must return QLX_OK, since another code
// ends the helper's loop and fails the replay.
uint32_t LoopStep(uint64_t i) {
  // Every kind of change in turn, spread over the ports that the loop never deletes; the port
  // that it adds is deleted again two steps later, so the file keeps its size.
  const std::u16string port = PortName(static_cast<int>(1 + (i * 7) % kLoopPorts));
  // Thirty steps in a row visit all 30 ports, but each kind of change keeps to five: case 0 takes
  // ports 1, 13, 25, 7 and 19 at steps 0, 6, 12, 18 and 24.
  switch (i % 6) {
    case 0:
      return QLX_SetCustomValueString(nullptr, Q(port), Q(u"text"),
                                      Q(u"step " + Number(i) + u" " + std::u16string(150, u'x')));
    case 1:
      return QLX_SetPortConfigNumber(nullptr, Q(port), kBaudRate, static_cast<uint32_t>(i));
    case 2:
      return AddPortCall();
    case 3: {
      const std::vector<uint8_t> bytes = Pattern(i, 300);
      return QLX_SetCustomValueBinary(nullptr, Q(port), Q(u"bin"), static_cast<uint32_t>(bytes.size()), bytes.data());
    }
    case 4:
      // Relies on the add two steps earlier having taken LMVPRT031, the first number after the
      // fixture's 30.
      return QLX_DelPort(nullptr, Q(PortName(kLoopPorts + 1)));
    default:
      // Port 6 loses its note at step 5 and comes round again at step 35, so deleting a missing
      // key must return QLX_OK too.
      return QLX_DelCustomValue(nullptr, Q(port), Q(u"note"));
  }
}

std::u16string LostUpdateKey(int process, int index) {
  return u"p" + Number(static_cast<uint64_t>(process)) + u"-k" + Number(static_cast<uint64_t>(index));
}

// Process 2, index 5 gives 200016. The + 1 keeps the smallest value above the 0 that the test
// presets before reading.
uint32_t LostUpdateValue(int process, int index) { return static_cast<uint32_t>(process * 100000 + index * 3 + 1); }

}  // namespace qlx::test::reliability
