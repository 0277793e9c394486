// The exported frame: argument checks, the library-wide lock, the factory call, the translation
// of a missing file, the key mapping and the version, over a test double of the back-end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "api/factory.h"
#include "core/port_config.h"
#include "qlx/qlx.h"

namespace qlx {
namespace {

// The macro pastes the u prefix onto its argument, so it takes a string literal and not a
// variable. T("") is a pointer to a lone NUL and therefore differs from nullptr, a difference the
// tests of targets, ports and values rely on.
#define T(s) reinterpret_cast<const QLX_CHAR*>(u##s)

// The non-empty target of the tests. Null and the empty string both mean a local call, which runs
// under the library lock; a call with this target runs without it.
const QLX_CHAR* kNet = T("127.0.0.1:9100");

// What the double saw, shared between the factory and the back-end it builds.
struct Recorder {
  // Guards what the factory, the operations and the destructor write, as calls with a network
  // target can overlap. The tests read the record without it, which holds because they do so after
  // the calls have returned or their threads are joined.
  std::mutex mutex;
  int factoryCalls = 0;
  int destroyed = 0;
  std::u16string target;
  bool targetWasNull = false;
  std::u16string fileName;
  bool createIfMissing = false;
  std::string operation;
  std::u16string key;
  // Any value but 0 makes the factory return it without building a back-end, so `destroyed` does
  // not move for such a call.
  uint32_t factoryResult = 0;
  // Runs inside the operation; returns the operation's result.
  std::function<uint32_t()> body = [] { return 0u; };
  // The values the operations hand back on success, and the room AddPort was given.
  std::u16string text;
  // One set of values serves several operations: `names` answers EnumPortName and EnumCustomValue,
  // and `text` answers AddPort and both string gets. A test that sets one of them changes the
  // result of all those exports.
  IPortConfig::Names names;
  std::vector<uint32_t> numbers;
  std::vector<uint8_t> bytes;
  uint32_t room = 0;
};

// The factory is a plain function without a context argument, so it finds the record of the
// running test through this pointer. It is valid from SetUp to TearDown, and since the destructor
// of a back-end uses it too, no back-end may live longer than its test.
Recorder* g_rec = nullptr;

// Each operation notes its name, runs the body of the test and returns the body's result.
// Operations that deliver a single number leave their out parameters unwritten, so for those
// exports a test can check the code but not the value.
class FakeConfig : public IPortConfig {
 public:
  ~FakeConfig() override {
    // Network calls may drop their back-ends at the same moment, so the count needs the lock as
    // well. The count shows that an export releases what the factory gave it, also when the
    // operation throws.
    std::lock_guard<std::mutex> guard(g_rec->mutex);
    ++g_rec->destroyed;
  }
  uint32_t Initialize(const char16_t*, bool) override { return 0; }
  // Network calls run side by side, so the record is written under its lock; the body runs
  // outside it, since it may wait for another call.
  uint32_t Op(const char* name, const char16_t* key = nullptr) {
    {
      // The inner block ends the guard before the body runs. A body that waits for a second call
      // would otherwise hold the mutex that call needs in the factory, and neither could go on.
      std::lock_guard<std::mutex> guard(g_rec->mutex);
      g_rec->operation = name;
      // An operation that passes no key leaves the one of the call before in place, so `key` means
      // something only after a custom value operation that has one. The text is copied, as the
      // caller's pointer need not outlive the call.
      if (key != nullptr) g_rec->key = key;
    }
    return g_rec->body();
  }
  // The value of an operation that succeeded.
  template <typename Value>
  uint32_t Give(uint32_t rc, Value& out, const Value& value) {
    // On failure `out` stays as the export passed it, so an export cannot hand on a recorded value
    // together with an error code. Both parameters share one type, so a value of the wrong kind
    // does not compile.
    if (rc == QLX_OK) out = value;
    return rc;
  }
  uint32_t EnumPortCapabilityValue(uint32_t, std::vector<uint32_t>& values) override {
    return Give(Op("EnumPortCapabilityValue"), values, g_rec->numbers);
  }
  uint32_t GetPortCapabilityRange(uint32_t, uint32_t*, uint32_t*) override { return Op("GetPortCapabilityRange"); }
  uint32_t GetPortCapabilityDefault(uint32_t, uint32_t*) override { return Op("GetPortCapabilityDefault"); }
  uint32_t GetPortCapabilityValue(const char16_t*, uint32_t, uint32_t, uint32_t*) override {
    return Op("GetPortCapabilityValue");
  }
  uint32_t EnumPortName(Names& names) override { return Give(Op("EnumPortName"), names, g_rec->names); }
  uint32_t AddPort(uint32_t room, std::u16string& name) override {
    // Noted before the operation runs, so the room is on record even when the body fails. It is
    // written outside the lock, so calls of AddPort must not overlap in a test.
    g_rec->room = room;
    return Give(Op("AddPort"), name, g_rec->text);
  }
  uint32_t DelPort(const char16_t*) override { return Op("DelPort"); }
  uint32_t GetPortConfigNumber(const char16_t*, uint32_t, uint32_t*) override { return Op("GetPortConfigNumber"); }
  uint32_t GetPortConfigString(const char16_t*, uint32_t, std::u16string& value) override {
    return Give(Op("GetPortConfigString"), value, g_rec->text);
  }
  uint32_t SetPortConfigNumber(const char16_t*, uint32_t, uint32_t) override { return Op("SetPortConfigNumber"); }
  uint32_t SetPortConfigString(const char16_t*, uint32_t, const char16_t*) override {
    return Op("SetPortConfigString");
  }
  uint32_t DelPortConfig(const char16_t*, uint32_t) override { return Op("DelPortConfig"); }
  uint32_t EnumCustomValue(const char16_t*, Names& keys) override {
    return Give(Op("EnumCustomValue"), keys, g_rec->names);
  }
  uint32_t GetCustomValueNumber(const char16_t*, const char16_t* k, uint32_t*) override {
    return Op("GetCustomValueNumber", k);
  }
  uint32_t GetCustomValueString(const char16_t*, const char16_t* k, std::u16string& value) override {
    return Give(Op("GetCustomValueString", k), value, g_rec->text);
  }
  uint32_t GetCustomValueBinary(const char16_t*, const char16_t* k, std::vector<uint8_t>& bytes) override {
    return Give(Op("GetCustomValueBinary", k), bytes, g_rec->bytes);
  }
  uint32_t SetCustomValueNumber(const char16_t*, const char16_t* k, uint32_t) override {
    return Op("SetCustomValueNumber", k);
  }
  uint32_t SetCustomValueString(const char16_t*, const char16_t* k, const char16_t*) override {
    return Op("SetCustomValueString", k);
  }
  uint32_t SetCustomValueBinary(const char16_t*, const char16_t* k, uint32_t, const uint8_t*) override {
    return Op("SetCustomValueBinary", k);
  }
  uint32_t DelCustomValue(const char16_t*, const char16_t* k) override { return Op("DelCustomValue", k); }
};

// Stands in for the real factory and hands the new back-end to the export, which has to destroy
// it. The arguments are recorded before the result is chosen, so a refused call counts in
// `factoryCalls` too.
uint32_t FakeFactory(const char16_t* target, const char16_t* fileName, bool createIfMissing, IPortConfig** config) {
  {
    std::lock_guard<std::mutex> guard(g_rec->mutex);
    ++g_rec->factoryCalls;
    // Kept apart from `target` because a null target is stored there as empty text, which would
    // make null and T("") look the same. A string cannot be assigned from a null pointer, hence
    // the replacement values below.
    g_rec->targetWasNull = target == nullptr;
    g_rec->target = target != nullptr ? target : u"";
    g_rec->fileName = fileName != nullptr ? fileName : u"(none)";
    g_rec->createIfMissing = createIfMissing;
  }
  if (g_rec->factoryResult != 0) return g_rec->factoryResult;
  *config = new FakeConfig();
  return 0;
}

class ExportsTest : public ::testing::Test {
 protected:
  // The record is put in place before the factory that writes to it. GoogleTest makes a new
  // fixture object for each test, so every test starts with an empty record and a body that
  // returns 0.
  void SetUp() override {
    g_rec = &rec_;
    SetPortConfigFactoryForTesting(FakeFactory);
  }
  void TearDown() override {
    // Null takes the fake out again before `g_rec` is cleared; in the other order an export called
    // in between would have the fake follow a null pointer.
    SetPortConfigFactoryForTesting(nullptr);
    g_rec = nullptr;
  }
  Recorder rec_;
};

// One call of every export with a target, with valid arguments.
struct ExportCall {
  // Doubles as the expected `operation`, so it must be spelled exactly like the name the fake
  // passes to Op.
  const char* name;
  const char16_t* file;
  bool create;
  // With no property file, listing ports and the deletes succeed, and calls that read or set
  // something of a port report that the port is not found. AddPort and the three exports on the
  // capability file keep the code as it is.
  uint32_t onMissingFile;  // what the export makes of a factory result "file not found"
  std::function<uint32_t(const QLX_CHAR* target)> call;
};

// The lambdas of the table capture nothing, so their results land in these globals, and the calls
// of the table must run one after the other. The array sizes match the rooms given in the table:
// 64 for text, 16 for values and for bytes.
uint32_t g_u32 = 0, g_u32b = 0;
QLX_CHAR g_text[64];
uint32_t g_values[16];
uint8_t g_bytes[16];
// The count of a call with a buffer: the room of the buffer.
uint32_t* Room(uint32_t room) {
  // Set anew for each call, since an export replaces the count by the size it needed. Without
  // this, a call that needed 1 unit would leave room for just 1 to the next one.
  g_u32 = room;
  return &g_u32;
}
const uint8_t kData[3] = {1, 2, 3};

// A new export with a target needs a row here, and the total of 20 in the first test goes up with
// it. GetPortCapabilityValue names a port and is bound to the property file, unlike the other
// three capability calls.
std::vector<ExportCall> AllExports() {
  const char16_t* P = u"qlx.properties";
  const char16_t* C = u"qlx.portcapability";
  const uint32_t NF = QLX_ERR_PORT_NOT_FOUND, OK = QLX_OK, FNF = QLX_ERR_FILE_NOT_FOUND;
  return {
      {"EnumPortName", P, false, OK, [](const QLX_CHAR* t) { return QLX_EnumPortName(t, Room(64), g_text); }},
      {"AddPort", P, true, FNF, [](const QLX_CHAR* t) { return QLX_AddPort(t, Room(64), g_text); }},
      {"DelPort", P, false, OK, [](const QLX_CHAR* t) { return QLX_DelPort(t, T("LMVPRT001")); }},
      {"GetPortConfigNumber", P, false, NF,
       [](const QLX_CHAR* t) { return QLX_GetPortConfigNumber(t, T("LMVPRT001"), 5, &g_u32); }},
      {"GetPortConfigString", P, false, NF,
       [](const QLX_CHAR* t) { return QLX_GetPortConfigString(t, T("LMVPRT001"), 4, Room(64), g_text); }},
      {"SetPortConfigNumber", P, false, NF,
       [](const QLX_CHAR* t) { return QLX_SetPortConfigNumber(t, T("LMVPRT001"), 5, 9600); }},
      {"SetPortConfigString", P, false, NF,
       [](const QLX_CHAR* t) { return QLX_SetPortConfigString(t, T("LMVPRT001"), 4, T("")); }},
      {"DelPortConfig", P, false, OK, [](const QLX_CHAR* t) { return QLX_DelPortConfig(t, T("LMVPRT001"), 5); }},
      {"EnumPortCapabilityValue", C, false, FNF,
       [](const QLX_CHAR* t) { return QLX_EnumPortCapabilityValue(t, 5, Room(16), g_values); }},
      {"GetPortCapabilityRange", C, false, FNF,
       [](const QLX_CHAR* t) { return QLX_GetPortCapabilityRange(t, 5, &g_u32, &g_u32b); }},
      {"GetPortCapabilityDefault", C, false, FNF,
       [](const QLX_CHAR* t) { return QLX_GetPortCapabilityDefault(t, 5, &g_u32); }},
      {"GetPortCapabilityValue", P, false, NF,
       [](const QLX_CHAR* t) { return QLX_GetPortCapabilityValue(t, T("LMVPRT001"), 21, 0, &g_u32); }},
      {"EnumCustomValue", P, false, NF,
       [](const QLX_CHAR* t) { return QLX_EnumCustomValue(t, T("LMVPRT001"), Room(64), g_text); }},
      {"GetCustomValueNumber", P, false, NF,
       [](const QLX_CHAR* t) { return QLX_GetCustomValueNumber(t, T("LMVPRT001"), T("k"), &g_u32); }},
      {"GetCustomValueString", P, false, NF,
       [](const QLX_CHAR* t) { return QLX_GetCustomValueString(t, T("LMVPRT001"), T("k"), Room(64), g_text); }},
      {"GetCustomValueBinary", P, false, NF,
       [](const QLX_CHAR* t) { return QLX_GetCustomValueBinary(t, T("LMVPRT001"), T("k"), Room(16), g_bytes); }},
      {"SetCustomValueNumber", P, false, NF,
       [](const QLX_CHAR* t) { return QLX_SetCustomValueNumber(t, T("LMVPRT001"), T("k"), 1); }},
      {"SetCustomValueString", P, false, NF,
       [](const QLX_CHAR* t) { return QLX_SetCustomValueString(t, T("LMVPRT001"), T("k"), T("v")); }},
      {"SetCustomValueBinary", P, false, NF,
       [](const QLX_CHAR* t) { return QLX_SetCustomValueBinary(t, T("LMVPRT001"), T("k"), 3, kData); }},
      {"DelCustomValue", P, false, OK,
       [](const QLX_CHAR* t) { return QLX_DelCustomValue(t, T("LMVPRT001"), T("k")); }},
  };
}

TEST_F(ExportsTest, EachExportBindsItsFileAndSlot) {
  for (const ExportCall& e : AllExports()) {
    // Cleared so that an export which never reaches its back-end cannot pass on the name left by
    // the row before.
    rec_.operation.clear();
    EXPECT_EQ(e.call(nullptr), 0u) << e.name;
    EXPECT_EQ(rec_.operation, e.name);
    EXPECT_EQ(rec_.fileName, e.file) << e.name;
    EXPECT_EQ(rec_.createIfMissing, e.create) << e.name;
    EXPECT_TRUE(rec_.targetWasNull) << e.name;
  }
  EXPECT_EQ(rec_.destroyed, 20) << "every back-end is destroyed after its one operation";
}

// Null and empty both select a local call, yet the factory must still be able to tell them apart:
// the export may not turn one into the other.
TEST_F(ExportsTest, TargetIsPassedAsGiven) {
  ASSERT_EQ(QLX_DelPort(T(""), T("A")), 0u);
  EXPECT_FALSE(rec_.targetWasNull);
  EXPECT_EQ(rec_.target, u"");
  ASSERT_EQ(QLX_DelPort(kNet, T("A")), 0u);
  EXPECT_EQ(rec_.target, u"127.0.0.1:9100");
}

TEST_F(ExportsTest, InvalidArgumentsAreRefusedBeforeTheFactory) {
  uint32_t n = 0;
  QLX_CHAR buf[4];
  uint8_t bytes[4];
  const QLX_CHAR* P = T("LMVPRT001");
  const QLX_CHAR* E = T("");
  // Each row spoils the argument its label names. A null text buffer has no row, because that is
  // answered with QLX_ERR_BUFFER_TOO_SMALL and not as an invalid argument.
  const std::vector<std::pair<const char*, std::function<uint32_t(const QLX_CHAR*)>>> cases = {
      {"EnumPortName count", [&](const QLX_CHAR* t) { return QLX_EnumPortName(t, nullptr, buf); }},
      {"AddPort count", [&](const QLX_CHAR* t) { return QLX_AddPort(t, nullptr, buf); }},
      {"DelPort null", [&](const QLX_CHAR* t) { return QLX_DelPort(t, nullptr); }},
      {"DelPort empty", [&](const QLX_CHAR* t) { return QLX_DelPort(t, E); }},
      {"GetPortConfigNumber port", [&](const QLX_CHAR* t) { return QLX_GetPortConfigNumber(t, E, 5, &n); }},
      {"GetPortConfigNumber value", [&](const QLX_CHAR* t) { return QLX_GetPortConfigNumber(t, P, 5, nullptr); }},
      {"GetPortConfigString port", [&](const QLX_CHAR* t) { return QLX_GetPortConfigString(t, nullptr, 4, &n, buf); }},
      {"GetPortConfigString count", [&](const QLX_CHAR* t) { return QLX_GetPortConfigString(t, P, 4, nullptr, buf); }},
      {"SetPortConfigNumber port", [&](const QLX_CHAR* t) { return QLX_SetPortConfigNumber(t, E, 5, 1); }},
      {"SetPortConfigString port", [&](const QLX_CHAR* t) { return QLX_SetPortConfigString(t, nullptr, 4, E); }},
      {"SetPortConfigString value", [&](const QLX_CHAR* t) { return QLX_SetPortConfigString(t, P, 4, nullptr); }},
      {"DelPortConfig port", [&](const QLX_CHAR* t) { return QLX_DelPortConfig(t, E, 5); }},
      {"EnumPortCapabilityValue count",
       [&](const QLX_CHAR* t) { return QLX_EnumPortCapabilityValue(t, 5, nullptr, nullptr); }},
      {"GetPortCapabilityRange min", [&](const QLX_CHAR* t) { return QLX_GetPortCapabilityRange(t, 5, nullptr, &n); }},
      {"GetPortCapabilityRange max", [&](const QLX_CHAR* t) { return QLX_GetPortCapabilityRange(t, 5, &n, nullptr); }},
      {"GetPortCapabilityDefault value", [&](const QLX_CHAR* t) { return QLX_GetPortCapabilityDefault(t, 5, nullptr); }},
      {"GetPortCapabilityValue port", [&](const QLX_CHAR* t) { return QLX_GetPortCapabilityValue(t, E, 21, 0, &n); }},
      {"GetPortCapabilityValue value",
       [&](const QLX_CHAR* t) { return QLX_GetPortCapabilityValue(t, P, 21, 0, nullptr); }},
      {"EnumCustomValue port", [&](const QLX_CHAR* t) { return QLX_EnumCustomValue(t, E, &n, buf); }},
      {"EnumCustomValue count", [&](const QLX_CHAR* t) { return QLX_EnumCustomValue(t, P, nullptr, buf); }},
      {"GetCustomValueNumber key", [&](const QLX_CHAR* t) { return QLX_GetCustomValueNumber(t, P, E, &n); }},
      {"GetCustomValueNumber value", [&](const QLX_CHAR* t) { return QLX_GetCustomValueNumber(t, P, T("k"), nullptr); }},
      {"GetCustomValueString key", [&](const QLX_CHAR* t) { return QLX_GetCustomValueString(t, P, nullptr, &n, buf); }},
      {"GetCustomValueString count",
       [&](const QLX_CHAR* t) { return QLX_GetCustomValueString(t, P, T("k"), nullptr, buf); }},
      {"GetCustomValueBinary port", [&](const QLX_CHAR* t) { return QLX_GetCustomValueBinary(t, E, T("k"), &n, bytes); }},
      {"GetCustomValueBinary size",
       [&](const QLX_CHAR* t) { return QLX_GetCustomValueBinary(t, P, T("k"), nullptr, bytes); }},
      {"SetCustomValueNumber key", [&](const QLX_CHAR* t) { return QLX_SetCustomValueNumber(t, P, E, 1); }},
      {"SetCustomValueString key", [&](const QLX_CHAR* t) { return QLX_SetCustomValueString(t, P, E, T("v")); }},
      {"SetCustomValueString value", [&](const QLX_CHAR* t) { return QLX_SetCustomValueString(t, P, T("k"), nullptr); }},
      {"SetCustomValueBinary size 0", [&](const QLX_CHAR* t) { return QLX_SetCustomValueBinary(t, P, T("k"), 0, kData); }},
      {"SetCustomValueBinary data", [&](const QLX_CHAR* t) { return QLX_SetCustomValueBinary(t, P, T("k"), 3, nullptr); }},
      {"SetCustomValueBinary key", [&](const QLX_CHAR* t) { return QLX_SetCustomValueBinary(t, P, nullptr, 3, kData); }},
      {"DelCustomValue port", [&](const QLX_CHAR* t) { return QLX_DelCustomValue(t, nullptr, T("k")); }},
      {"DelCustomValue key", [&](const QLX_CHAR* t) { return QLX_DelCustomValue(t, P, E); }},
  };
  // The checks must give the same answer for a null, an empty and a network target. The cast is
  // needed because the elements of a braced list must share one type, and a bare nullptr has its
  // own.
  for (const QLX_CHAR* target : {static_cast<const QLX_CHAR*>(nullptr), E, kNet}) {
    for (const auto& c : cases) {
      EXPECT_EQ(c.second(target), QLX_ERR_INVALID_ARGUMENT) << c.first;
    }
  }
  EXPECT_EQ(rec_.factoryCalls, 0) << "no back-end may be built for an invalid call";
}

// Empty is refused for a port or a key but is a proper value. The two factory calls show that both
// sets got past the argument checks.
TEST_F(ExportsTest, EmptyStringValuesAreAccepted) {
  EXPECT_EQ(QLX_SetPortConfigString(nullptr, T("A"), 4, T("")), 0u);
  EXPECT_EQ(QLX_SetCustomValueString(nullptr, T("A"), T("k"), T("")), 0u);
  EXPECT_EQ(rec_.factoryCalls, 2);
}

TEST_F(ExportsTest, MissingFileIsTranslatedPerExport) {
  rec_.factoryResult = QLX_ERR_FILE_NOT_FOUND;
  for (const ExportCall& e : AllExports()) {
    // A value no export would leave by chance. For EnumPortName, Room replaces it by 64 before the
    // export runs, so the 0 expected below must have been written by the export itself.
    g_u32 = 77;
    EXPECT_EQ(e.call(nullptr), e.onMissingFile) << e.name;
    if (std::string(e.name) == "EnumPortName") {
      EXPECT_EQ(g_u32, 0u) << "no ports: the count is 0";
    }
  }
  // The factory failed each time, so there was no back-end to destroy.
  EXPECT_EQ(rec_.destroyed, 0);
}

TEST_F(ExportsTest, OtherFactoryResultsAreReturnedUnchanged) {
  // QLX_ERR_FILE_NOT_FOUND is absent since it is the one code that is translated.
  // QLX_ERR_PATH_NOT_FOUND is close to it and must still come back unchanged.
  for (uint32_t code : {QLX_ERR_FILE_BUSY, QLX_ERR_FILE_ACCESS_DENIED, QLX_ERR_FAILED, QLX_ERR_CONNECT_FAILED,
                        QLX_ERR_INVALID_ARGUMENT, QLX_ERR_PATH_NOT_FOUND}) {
    rec_.factoryResult = code;
    for (const ExportCall& e : AllExports()) EXPECT_EQ(e.call(kNet), code) << e.name;
  }
}

// Here the same code comes from the operation and not from the factory. GetPortConfigNumber, for
// example, turns it into QLX_ERR_PORT_NOT_FOUND in the missing file test but has to return it as
// it is here.
TEST_F(ExportsTest, CodesOfTheOperationAreNeverTranslated) {
  rec_.body = [] { return QLX_ERR_FILE_NOT_FOUND; };
  for (const ExportCall& e : AllExports()) EXPECT_EQ(e.call(nullptr), QLX_ERR_FILE_NOT_FOUND) << e.name;
}

// The string get and set map "PortConnector." keys; the delete passes the key as given, since the
// back-end first looks for a value under exactly that key.
TEST_F(ExportsTest, ConnectorKeysMapForStringGetAndSet) {
  struct Case {
    const char16_t* key;
    const char16_t* mapped;
  };
  // The prefix is 14 units with its dot, and a key that starts with it is cut to the 13 units
  // before the dot. "PortConnectorX" is 14 units long too, but its last unit is no dot, so it
  // stays whole. The comparison minds the case.
  const Case cases[] = {
      {u"PortConnector.", u"PortConnector"},        // equal
      {u"PortConnector.COM7", u"PortConnector"},    // longer
      {u"portconnector.COM7", u"portconnector.COM7"},  // other case
      {u"PortConnector", u"PortConnector"},         // 13 units: not the prefix
      {u"PortConn", u"PortConn"},                   // shorter
      {u"PortConnectorX", u"PortConnectorX"},
  };
  uint32_t n = 8;
  for (const Case& c : cases) {
    const QLX_CHAR* key = reinterpret_cast<const QLX_CHAR*>(c.key);
    n = 8;
    ASSERT_EQ(QLX_GetCustomValueString(nullptr, T("A"), key, &n, g_text), 0u);
    EXPECT_EQ(rec_.key, c.mapped);
    ASSERT_EQ(QLX_SetCustomValueString(kNet, T("A"), key, T("v")), 0u);
    EXPECT_EQ(rec_.key, c.mapped);
    // The other key exports pass the key as given.
    ASSERT_EQ(QLX_DelCustomValue(nullptr, T("A"), key), 0u);
    EXPECT_EQ(rec_.key, c.key);
    ASSERT_EQ(QLX_GetCustomValueNumber(nullptr, T("A"), key, &n), 0u);
    EXPECT_EQ(rec_.key, c.key);
    ASSERT_EQ(QLX_SetCustomValueNumber(nullptr, T("A"), key, 1), 0u);
    EXPECT_EQ(rec_.key, c.key);
    // The string get above replaced the room by the size it needed, which is 1 for the NUL of the
    // empty text, so the room is set again.
    n = 8;
    ASSERT_EQ(QLX_GetCustomValueBinary(nullptr, T("A"), key, &n, g_bytes), 0u);
    EXPECT_EQ(rec_.key, c.key);
    ASSERT_EQ(QLX_SetCustomValueBinary(nullptr, T("A"), key, 3, kData), 0u);
    EXPECT_EQ(rec_.key, c.key);
  }
}

// The back-end hands each value over whole; the export fits it into the caller's buffer: the
// needed size always comes back, and a buffer that is missing or one element short is left as it
// was. A text ends in its NUL; a name list ends each name and then itself in one; no names take
// no room (yet a missing buffer is still too small).
TEST_F(ExportsTest, ValuesReachTheCallerThroughTheBufferContract) {
  rec_.text = u"COM3";
  // Two names of different length show each separator: A, NUL, B, C, NUL and the closing NUL make
  // 6 units. The 0 inside `bytes` below would expose an export that treats binary data as text.
  rec_.names = {u"A", u"BC"};
  rec_.numbers = {7, 0xFFFFFFFFu};
  rec_.bytes = {9, 0, 8};
  struct Case {
    const char* name;
    size_t size;  // of one element
    // Held as raw bytes so that text, numbers and binary data go through one comparison; `size`
    // turns byte counts into the element counts the exports use.
    std::vector<uint8_t> expected;
    std::function<uint32_t(uint32_t* count, void* buffer)> call;
  };
  const auto units = [](std::u16string text) {
    std::vector<uint8_t> out(text.size() * 2);
    std::memcpy(out.data(), text.data(), out.size());
    return out;
  };
  const auto numbers = [](std::vector<uint32_t> values) {
    std::vector<uint8_t> out(values.size() * 4);
    std::memcpy(out.data(), values.data(), out.size());
    return out;
  };
  const auto text = [](void* b) { return static_cast<QLX_CHAR*>(b); };
  const QLX_CHAR* P = T("A");
  // The lengths 6 and 5 are given to the strings because the literals hold NULs, and a string
  // built from the pointer alone would end at the first one. The rows mix local and network
  // targets, as the contract is the same for both.
  const std::vector<Case> cases = {
      {"EnumPortName", 2, units(std::u16string(u"A\0BC\0\0", 6)),
       [&](uint32_t* n, void* b) { return QLX_EnumPortName(nullptr, n, text(b)); }},
      {"AddPort", 2, units(std::u16string(u"COM3\0", 5)),
       [&](uint32_t* n, void* b) { return QLX_AddPort(kNet, n, text(b)); }},
      {"GetPortConfigString", 2, units(std::u16string(u"COM3\0", 5)),
       [&](uint32_t* n, void* b) { return QLX_GetPortConfigString(nullptr, P, 4, n, text(b)); }},
      {"EnumCustomValue", 2, units(std::u16string(u"A\0BC\0\0", 6)),
       [&](uint32_t* n, void* b) { return QLX_EnumCustomValue(kNet, P, n, text(b)); }},
      {"GetCustomValueString", 2, units(std::u16string(u"COM3\0", 5)),
       [&](uint32_t* n, void* b) { return QLX_GetCustomValueString(nullptr, P, T("k"), n, text(b)); }},
      {"GetCustomValueBinary", 1, rec_.bytes,
       [&](uint32_t* n, void* b) { return QLX_GetCustomValueBinary(kNet, P, T("k"), n, static_cast<uint8_t*>(b)); }},
      {"EnumPortCapabilityValue", 4, numbers(rec_.numbers),
       [&](uint32_t* n, void* b) { return QLX_EnumPortCapabilityValue(nullptr, 5, n, static_cast<uint32_t*>(b)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For EnumPortName this is 12 bytes / 2 = 6 units, for EnumPortCapabilityValue 8 bytes / 4 = 2
    // numbers. Each row needs at least 2 elements, so `needed - 1` below cannot wrap around.
    const uint32_t needed = static_cast<uint32_t>(c.expected.size() / c.size);
    // One element longer than the value and filled with a pattern that shows any write, both in
    // the call that must fail and past the end in the one that succeeds.
    std::vector<uint8_t> buffer(c.expected.size() + c.size, 0xA5);
    const std::vector<uint8_t> untouched = buffer;
    uint32_t count = needed - 1;
    EXPECT_EQ(c.call(&count, buffer.data()), QLX_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, needed);
    EXPECT_EQ(buffer, untouched);
    // Ample room on paper: a missing buffer is too small whatever count comes with it.
    count = 100;
    EXPECT_EQ(c.call(&count, nullptr), QLX_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, needed);
    // The room includes the extra element, so the export may write there but has no reason to. The
    // count must come back lowered to the size of the value.
    count = needed + 1;
    ASSERT_EQ(c.call(&count, buffer.data()), QLX_OK);
    EXPECT_EQ(count, needed);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.expected.size()), c.expected);
    EXPECT_EQ(buffer.back(), 0xA5) << "nothing is written past the value";
  }
  // AddPort tells the back-end how much room the name has: none without a buffer.
  uint32_t count = 12;
  // The count goes in as 12 and comes back as 5, for COM3 and its NUL. The next call therefore
  // passes 5 without a buffer, and the back-end must be told 0 and not 5.
  ASSERT_EQ(QLX_AddPort(nullptr, &count, g_text), QLX_OK);
  EXPECT_EQ(rec_.room, 12u);
  EXPECT_EQ(QLX_AddPort(nullptr, &count, nullptr), QLX_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(rec_.room, 0u);
  // No names: no room needed, but a buffer all the same.
  rec_.names.clear();
  count = 0;
  EXPECT_EQ(QLX_EnumPortName(nullptr, &count, g_text), QLX_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(QLX_EnumPortName(nullptr, &count, nullptr), QLX_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 0u);
}

TEST_F(ExportsTest, ExceptionsDoNotCrossTheBoundary) {
  rec_.body = []() -> uint32_t { throw std::bad_alloc(); };
  EXPECT_EQ(QLX_DelPort(nullptr, T("A")), QLX_ERR_FAILED);
  // An int is not derived from std::exception, so a handler for that class alone would let this
  // one through to the caller.
  rec_.body = []() -> uint32_t { throw 42; };
  EXPECT_EQ(QLX_SetPortConfigNumber(kNet, T("A"), 5, 1), QLX_ERR_FAILED);
  EXPECT_EQ(rec_.destroyed, 2) << "the back-end is destroyed on the way out";
  // The lock was released: the next local call goes through.
  rec_.body = [] { return 0u; };
  EXPECT_EQ(QLX_DelPort(nullptr, T("A")), 0u);
}

// While one call is inside its operation, does a second thread's local call reach the factory?
bool SecondLocalCallEntersWhileFirstRuns(Recorder& rec, const QLX_CHAR* firstTarget) {
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
  // The closure refers to locals of this function. Both threads are joined before it returns, and
  // a later call in the same test needs a new body, which each run sets before it starts its
  // threads.
  rec.body = [&] {
    // fetch_add returns the count before the addition: the first call gets 0 and waits for
    // `release`, the second gets 1 and returns at once. The count reaches 2 only if the second
    // call gets inside.
    if (entered.fetch_add(1) == 0) {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0u;
  };
  std::thread first([&] { QLX_DelPort(firstTarget, T("A")); });
  while (entered.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Started once the first call is known to be inside its operation. Started earlier, it might
  // take the lock first, and the result would say nothing about the first call.
  std::thread second([&] { QLX_DelPort(nullptr, T("B")); });
  // Bounds the wait for a second call that is locked out, so a run that finds the lock held takes
  // the full 300 ms. When the calls overlap, the loop ends as soon as the count is 2.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (entered.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Read before the first call is released, since afterwards the second one gets in either way.
  const bool overlapped = entered.load() >= 2;
  // Must come before the joins, as the first call does not return until it sees this.
  release = true;
  first.join();
  second.join();
  // A call that had to wait for the lock is delayed, not dropped: it still runs its operation
  // after the first has left.
  EXPECT_EQ(entered.load(), 2);
  return overlapped;
}

TEST_F(ExportsTest, LocalCallsHoldTheLibraryLock) {
  EXPECT_FALSE(SecondLocalCallEntersWhileFirstRuns(rec_, nullptr));
  EXPECT_FALSE(SecondLocalCallEntersWhileFirstRuns(rec_, T("")));
}

// The second call is local and takes the lock, so it can get in only if the network call in
// progress does not hold it.
TEST_F(ExportsTest, NetworkCallsTakeNoLock) { EXPECT_TRUE(SecondLocalCallEntersWhileFirstRuns(rec_, kNet)); }

// Needs no fixture, as the version call has no target and these checks involve no back-end.
TEST(Version, BufferChecks) {
  QLX_CHAR buffer[16];
  for (auto& c : buffer) c = 0x7F;
  // The version text has 8 units and needs a ninth for its NUL, so 8 is one short and 9 is just
  // enough.
  EXPECT_EQ(QLX_GetVersion(buffer, 8), QLX_ERR_FAILED);
  EXPECT_EQ(buffer[0], 0x7F) << "a short buffer is not written";
  EXPECT_EQ(QLX_GetVersion(nullptr, 16), QLX_ERR_FAILED);
  ASSERT_EQ(QLX_GetVersion(buffer, 9), QLX_OK);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer)), u"3.37.0.0");
  EXPECT_EQ(buffer[9], 0x7F) << "exactly 9 units are written";
}

}  // namespace
}  // namespace qlx
