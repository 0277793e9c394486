// Every operation gives the same result and the same data whether it runs on this machine's files
// or through qlxd, over TCP or over the local pipe.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "qlx/qlx.h"
#include "service_fixture.h"
#include "support/test_peer.h"
#include "support/test_support.h"

namespace qlx::test {
namespace {

const QLX_CHAR* Q(const std::u16string& s) { return reinterpret_cast<const QLX_CHAR*>(s.c_str()); }

std::string Hex32(uint32_t v) {
  char text[16];
  // The fixed eight digits keep lines comparable and let Units cut off the upper four.
  std::snprintf(text, sizeof(text), "%08x", v);
  return text;
}

// What one sequence of calls returned, line by line: result, counts and the bytes handed back.
class Trace {
 public:
  void Add(const std::string& what, uint32_t rc, const std::string& detail = std::string()) {
    text_ += what + " -> " + Hex32(rc) + (detail.empty() ? "" : " " + detail) + "\n";
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

std::string Units(const QLX_CHAR* buffer, uint32_t count) {
  std::string out;
  // Dropping the first four of the eight digits leaves one 16-bit unit, so 'L' becomes "004c.".
  // Zero terminators stay visible as "0000.", which a plain text dump would lose.
  for (uint32_t i = 0; i < count; ++i) out += Hex32(static_cast<uint32_t>(buffer[i])).substr(4) + ".";
  return out;
}

// The calls, each through `target`. A fill pattern shows what a call wrote and what it left.
void RunSequence(const std::u16string& targetText, Trace& t) {
  // An empty text stands for the local run and must become a null target; the other runs pass
  // their target text through.
  const QLX_CHAR* target = targetText.empty() ? nullptr : Q(targetText);
  const std::u16string p1 = u"LMVPRT001";
  const std::u16string p2 = u"LMVPRT002";
  const std::u16string missing = u"LMVPRT999";
  QLX_CHAR text[256];
  uint32_t numbers[16];
  uint8_t bytes[8192];
  uint32_t count = 0;
  uint32_t a = 0;
  uint32_t b = 0;
  // Runs before a call so that leftovers of the previous one cannot pass for output. The patterns
  // differ from the values the sequence stores, so an untouched unit reads 2a2a, a number a5a5a5a5
  // and a single value 11111111.
  auto fill = [&] {
    for (QLX_CHAR& c : text) c = static_cast<QLX_CHAR>(0x2A2A);
    for (uint32_t& n : numbers) n = 0xA5A5A5A5;
    for (uint8_t& x : bytes) x = 0xEE;
    a = b = 0x11111111;
  };
  // Runs one call that fills a text buffer and records its result, the count it handed back and
  // the buffer. The capacity is part of the label, so the same export can appear several times and
  // still be told apart.
  auto textCall = [&](const std::string& what, uint32_t capacity, bool nullBuffer,
                      const std::function<uint32_t(uint32_t*, QLX_CHAR*)>& call) {
    fill();
    count = capacity;
    const uint32_t rc = call(&count, nullBuffer ? nullptr : text);
    // One unit more than the stated capacity is recorded, up to the size of the array. With
    // capacity 10 the eleventh unit must still read 2a2a, otherwise the call wrote past its room.
    // With a null buffer the one recorded unit is simply the fill.
    t.Add(what + " cap=" + std::to_string(capacity) + (nullBuffer ? " null" : ""), rc,
          "count=" + std::to_string(count) + " data=" + Units(text, std::min<uint32_t>(capacity + 1, 256)));
  };
  // The value is recorded on failure too, so a call that fails but still writes its output differs
  // from one that leaves 11111111.
  auto numberCall = [&](const std::string& what, const std::function<uint32_t(uint32_t*)>& call) {
    fill();
    const uint32_t rc = call(&a);
    t.Add(what, rc, "value=" + Hex32(a));
  };
  // The call has already run by the time this is entered, because it is evaluated as the argument;
  // it is for calls that hand back nothing but a result.
  auto plain = [&](const std::string& what, uint32_t rc) { t.Add(what, rc); };

  // Without a properties file.
  textCall("EnumPortName", 8, false, [&](uint32_t* c, QLX_CHAR* buf) { return QLX_EnumPortName(target, c, buf); });
  // These calls run before the first AddPort, while the properties file is still absent, so they
  // show how each way reports that state. Moving them below AddPort would lose the case.
  numberCall("GetPortConfigNumber no file", [&](uint32_t* v) { return QLX_GetPortConfigNumber(target, Q(p1), 5, v); });
  plain("DelPort no file", QLX_DelPort(target, Q(p1)));
  plain("DelCustomValue no file", QLX_DelCustomValue(target, Q(p1), Q(u"k")));

  // Ports.
  textCall("AddPort", 10, false, [&](uint32_t* c, QLX_CHAR* buf) { return QLX_AddPort(target, c, buf); });
  // "LMVPRT001" takes nine units and its terminator one, so the capacity of 10 above is an exact
  // fit; 40 here leaves room whose fill must survive.
  textCall("AddPort", 40, false, [&](uint32_t* c, QLX_CHAR* buf) { return QLX_AddPort(target, c, buf); });
  textCall("EnumPortName", 0, true, [&](uint32_t* c, QLX_CHAR* buf) { return QLX_EnumPortName(target, c, buf); });
  // Two names of 10 units each and one closing zero make 21, so 20 is one unit short and 21 in the
  // next call fits exactly.
  textCall("EnumPortName", 20, false, [&](uint32_t* c, QLX_CHAR* buf) { return QLX_EnumPortName(target, c, buf); });
  textCall("EnumPortName", 21, false, [&](uint32_t* c, QLX_CHAR* buf) { return QLX_EnumPortName(target, c, buf); });

  // Settings.
  numberCall("GetPortConfigNumber default", [&](uint32_t* v) { return QLX_GetPortConfigNumber(target, Q(p1), 5, v); });
  // 19200 is 0x4b00; the read that follows leaves "value=00004b00" in the trace, and the tests
  // search for that text.
  plain("SetPortConfigNumber", QLX_SetPortConfigNumber(target, Q(p1), 5, 19200));
  numberCall("GetPortConfigNumber", [&](uint32_t* v) { return QLX_GetPortConfigNumber(target, Q(p1), 5, v); });
  // The largest 32-bit value would expose a way that treats the number as signed or narrows it
  // while passing it on.
  plain("SetPortConfigNumber max", QLX_SetPortConfigNumber(target, Q(p1), 12, 0xFFFFFFFF));
  numberCall("GetPortConfigNumber max", [&](uint32_t* v) { return QLX_GetPortConfigNumber(target, Q(p1), 12, v); });
  plain("SetPortConfigNumber string id", QLX_SetPortConfigNumber(target, Q(p1), 1, 1));
  plain("SetPortConfigNumber id 6", QLX_SetPortConfigNumber(target, Q(p1), 6, 1));
  numberCall("GetPortConfigNumber id 21", [&](uint32_t* v) { return QLX_GetPortConfigNumber(target, Q(p1), 21, v); });
  numberCall("GetPortConfigNumber missing port",
             [&](uint32_t* v) { return QLX_GetPortConfigNumber(target, Q(missing), 5, v); });
  // The text mixes quotes and markup characters, a letter outside ASCII and a character that needs
  // two UTF-16 units. A way that escaped or encoded one of them differently would leave other
  // bytes in the properties file, which the tests compare as well.
  const std::u16string model = u"Model \"42\" & <co> \u00e9\U0001F600";
  plain("SetPortConfigString", QLX_SetPortConfigString(target, Q(p1), 4, Q(model)));
  plain("SetPortConfigString number id", QLX_SetPortConfigString(target, Q(p1), 5, Q(u"x")));
  for (uint32_t capacity : {0u, 18u, 19u}) {
    textCall("GetPortConfigString", capacity, capacity == 0,
             [&](uint32_t* c, QLX_CHAR* buf) { return QLX_GetPortConfigString(target, Q(p1), 4, c, buf); });
  }
  // A stored empty string and a setting that was never stored are traced separately, so a way that
  // confuses the two is noticed.
  plain("SetPortConfigString empty", QLX_SetPortConfigString(target, Q(p1), 22, Q(u"")));
  textCall("GetPortConfigString empty", 4, false,
           [&](uint32_t* c, QLX_CHAR* buf) { return QLX_GetPortConfigString(target, Q(p1), 22, c, buf); });
  textCall("GetPortConfigString unset", 4, false,
           [&](uint32_t* c, QLX_CHAR* buf) { return QLX_GetPortConfigString(target, Q(p2), 1, c, buf); });
  // The delete removes the stored 19200, so the next read shows what an unset setting gives after
  // it once had a value.
  plain("DelPortConfig", QLX_DelPortConfig(target, Q(p1), 5));
  numberCall("GetPortConfigNumber after delete",
             [&](uint32_t* v) { return QLX_GetPortConfigNumber(target, Q(p1), 5, v); });
  plain("DelPortConfig id 6", QLX_DelPortConfig(target, Q(p1), 6));
  plain("DelPortConfig id 99", QLX_DelPortConfig(target, Q(p1), 99));
  plain("DelPortConfig missing port", QLX_DelPortConfig(target, Q(missing), 5));

  // Capabilities.
  for (uint32_t capacity : {0u, 2u, 16u}) {
    fill();
    count = capacity;
    const uint32_t rc = QLX_EnumPortCapabilityValue(target, 5, &count, capacity == 0 ? nullptr : numbers);
    std::string values;
    // The whole array is recorded whatever count says. A refused call that had written some
    // values, or a good one that wrote beyond its last value, would show where a5a5a5a5 should
    // stand.
    for (uint32_t n : numbers) values += Hex32(n) + ".";
    t.Add("EnumPortCapabilityValue cap=" + std::to_string(capacity), rc, "count=" + std::to_string(count) + " " + values);
  }
  fill();
  count = 16;
  const uint32_t rc21 = QLX_EnumPortCapabilityValue(target, 21, &count, numbers);
  t.Add("EnumPortCapabilityValue id 21", rc21, "count=" + std::to_string(count));
  for (uint32_t id : {5u, 4u, 99u}) {
    fill();
    // Both outputs are recorded even when the lookup fails, so changing just one of them shows up.
    const uint32_t rc = QLX_GetPortCapabilityRange(target, id, &a, &b);
    t.Add("GetPortCapabilityRange " + std::to_string(id), rc, Hex32(a) + " " + Hex32(b));
    numberCall("GetPortCapabilityDefault " + std::to_string(id),
               [&](uint32_t* v) { return QLX_GetPortCapabilityDefault(target, id, v); });
  }
  // One step of the derived-value check: the two types to store on the port first, and the
  // selector to ask with.
  struct Derived {
    uint32_t portType;
    uint32_t deviceType;
    uint32_t selector;
  };
  // The order matters because stored types stay on the port. The first entry must come before
  // anything is stored, so that it is answered from the defaults. The next two differ only in the
  // selector, and the last ones change the stored types again.
  for (const Derived& d : {Derived{0, 0, 0}, Derived{3, 0, 2}, Derived{3, 0, 1}, Derived{6, 1, 0}, Derived{4, 2, 0},
                           Derived{7, 0, 0}}) {
    // Port type 0 marks the entry that stores nothing. The results of the two calls below are not
    // traced; a failed store would show in the derived value or in the file.
    if (d.portType != 0) {
      QLX_SetPortConfigNumber(target, Q(p1), 0, d.portType);
      QLX_SetPortConfigNumber(target, Q(p1), 2, d.deviceType);
    }
    numberCall("GetPortCapabilityValue type " + std::to_string(d.portType) + " sel " + std::to_string(d.selector),
               [&](uint32_t* v) { return QLX_GetPortCapabilityValue(target, Q(p1), 21, d.selector, v); });
  }
  numberCall("GetPortCapabilityValue id 20", [&](uint32_t* v) { return QLX_GetPortCapabilityValue(target, Q(p1), 20, 0, v); });
  numberCall("GetPortCapabilityValue missing port",
             [&](uint32_t* v) { return QLX_GetPortCapabilityValue(target, Q(missing), 21, 0, v); });

  // Custom values.
  plain("SetCustomValueNumber", QLX_SetCustomValueNumber(target, Q(p1), Q(u"count"), 42));
  numberCall("GetCustomValueNumber", [&](uint32_t* v) { return QLX_GetCustomValueNumber(target, Q(p1), Q(u"count"), v); });
  // The key holds the number 42 here, so this pair of calls shows how reading and writing it as a
  // string is answered, and the later listing shows which keys remain.
  textCall("GetCustomValueString of a number", 8, false,
           [&](uint32_t* c, QLX_CHAR* buf) { return QLX_GetCustomValueString(target, Q(p1), Q(u"count"), c, buf); });
  plain("SetCustomValueString of a number", QLX_SetCustomValueString(target, Q(p1), Q(u"count"), Q(u"x")));
  plain("SetCustomValueString connector", QLX_SetCustomValueString(target, Q(p1), Q(u"PortConnector.abc"), Q(u"a<b")));
  // The string was stored under the suffix "abc" and is read under "zzz": such keys share one
  // string, so "a<b" comes back with count 4, three characters and the terminator.
  textCall("GetCustomValueString connector", 8, false, [&](uint32_t* c, QLX_CHAR* buf) {
    return QLX_GetCustomValueString(target, Q(p1), Q(u"PortConnector.zzz"), c, buf);
  });
  numberCall("GetCustomValueNumber connector key",
             [&](uint32_t* v) { return QLX_GetCustomValueNumber(target, Q(p1), Q(u"PortConnector.x"), v); });
  // The slash in the key and the line break in the value are both at risk in a structured text
  // file; the read that follows shows whether the two survive.
  plain("SetCustomValueString nested", QLX_SetCustomValueString(target, Q(p1), Q(u"a/b"), Q(u"line one\r\nline two")));
  textCall("GetCustomValueString nested", 40, false,
           [&](uint32_t* c, QLX_CHAR* buf) { return QLX_GetCustomValueString(target, Q(p1), Q(u"a/b"), c, buf); });
  // The bytes include a zero and 0xFF, so handling them as text would cut or change the value.
  const uint8_t five[5] = {1, 0, 0xFF, 0x7F, 3};
  plain("SetCustomValueBinary", QLX_SetCustomValueBinary(target, Q(p1), Q(u"bin"), 5, five));
  plain("SetCustomValueBinary size 0", QLX_SetCustomValueBinary(target, Q(p1), Q(u"bin"), 0, five));
  for (uint32_t capacity : {0u, 4u, 8u}) {
    fill();
    count = capacity;
    const uint32_t rc = QLX_GetCustomValueBinary(target, Q(p1), Q(u"bin"), &count, capacity == 0 ? nullptr : bytes);
    // Bytes 0 and 4 are the ends of a five-byte value and byte 5 is the first one behind it. A
    // full read of the five bytes would show 01 and 03, then the untouched fill ee.
    t.Add("GetCustomValueBinary cap=" + std::to_string(capacity), rc,
          "size=" + std::to_string(count) + " " + Hex32(bytes[0]) + Hex32(bytes[4]) + Hex32(bytes[5]));
  }
  // The read buffer holds 8192 bytes, so room for the answer is not what decides this case. The
  // write is refused, and the read that follows must then find no such key.
  const std::vector<uint8_t> big(5000, 0x42);
  plain("SetCustomValueBinary 5000", QLX_SetCustomValueBinary(target, Q(p1), Q(u"big"), 5000, big.data()));
  fill();
  count = sizeof(bytes);
  const uint32_t rcBig = QLX_GetCustomValueBinary(target, Q(p1), Q(u"big"), &count, bytes);
  t.Add("GetCustomValueBinary 5000", rcBig, "size=" + std::to_string(count));
  // A number is stored under a key of the shared-string family and then deleted. The read after it
  // must miss, although the string stored earlier under the same prefix is still there.
  plain("SetCustomValueNumber connector key", QLX_SetCustomValueNumber(target, Q(p1), Q(u"PortConnector.n"), 5));
  plain("DelCustomValue connector key", QLX_DelCustomValue(target, Q(p1), Q(u"PortConnector.n")));
  numberCall("GetCustomValueNumber connector key deleted",
             [&](uint32_t* v) { return QLX_GetCustomValueNumber(target, Q(p1), Q(u"PortConnector.n"), v); });
  for (uint32_t capacity : {0u, 200u}) {
    textCall("EnumCustomValue", capacity, capacity == 0,
             [&](uint32_t* c, QLX_CHAR* buf) { return QLX_EnumCustomValue(target, Q(p1), c, buf); });
  }
  // The second port never got a custom value, so these two calls cover an empty list, without a
  // buffer and with one.
  textCall("EnumCustomValue none", 0, true,
           [&](uint32_t* c, QLX_CHAR* buf) { return QLX_EnumCustomValue(target, Q(p2), c, buf); });
  textCall("EnumCustomValue none", 4, false,
           [&](uint32_t* c, QLX_CHAR* buf) { return QLX_EnumCustomValue(target, Q(p2), c, buf); });
  // The suffix "q" was never used for a write, so the listing after this shows what a delete
  // through another key of the family does to the stored entries.
  plain("DelCustomValue connector", QLX_DelCustomValue(target, Q(p1), Q(u"PortConnector.q")));
  plain("DelCustomValue missing port", QLX_DelCustomValue(target, Q(missing), Q(u"k")));
  textCall("EnumCustomValue after delete", 200, false,
           [&](uint32_t* c, QLX_CHAR* buf) { return QLX_EnumCustomValue(target, Q(p1), c, buf); });
  textCall("EnumCustomValue missing port", 8, false,
           [&](uint32_t* c, QLX_CHAR* buf) { return QLX_EnumCustomValue(target, Q(missing), c, buf); });
  numberCall("GetCustomValueNumber missing key",
             [&](uint32_t* v) { return QLX_GetCustomValueNumber(target, Q(p1), Q(u"nothing"), v); });
  plain("SetCustomValueNumber missing port", QLX_SetCustomValueNumber(target, Q(missing), Q(u"k"), 1));

  // Deleting ports.
  plain("DelPort", QLX_DelPort(target, Q(p2)));
  plain("DelPort missing", QLX_DelPort(target, Q(missing)));
  textCall("EnumPortName end", 40, false, [&](uint32_t* c, QLX_CHAR* buf) { return QLX_EnumPortName(target, c, buf); });
  textCall("AddPort reuses the free name", 10, false,
           [&](uint32_t* c, QLX_CHAR* buf) { return QLX_AddPort(target, c, buf); });
}

// Replays one sequence against the same data folder three times and compares the TCP and pipe runs
// with the local one, both in what the calls returned and in the file they left. The service stays
// up across the runs, so it must also notice that the file was removed and written by another
// process.
TEST(ThreeWays, EveryOperationGivesTheSameResultLocallyOverTcpAndOverThePipe) {
  ServiceProcess service;
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;
  const auto properties = service.Data().File("qlx.properties");

  // One way of running the sequence and what it produced: the returned results as text and the
  // final properties file as bytes.
  struct Run {
    const char* name;
    std::u16string target;
    std::string trace;
    std::string file;
  };
  std::vector<Run> runs = {{"local", u"", "", ""},
                           {"tcp", service.TcpTarget(), "", ""},
                           {"pipe", ServiceProcess::PipeTarget(), "", ""}};
  for (Run& run : runs) {
    std::error_code ec;
    // A run has to begin without ports: the first calls trace the missing file, and the names
    // AddPort picks depend on what exists. The error code form keeps a failed removal from
    // throwing.
    std::filesystem::remove(properties, ec);
    Trace trace;
    RunSequence(run.target, trace);
    run.trace = trace.Text();
    // The file has to be read inside the loop, because the next run removes it.
    run.file = ReadBytes(properties);
  }
  ASSERT_FALSE(runs[0].trace.empty());
  // A sanity check of the local run itself, so that three equal wrong answers cannot pass.
  EXPECT_NE(runs[0].trace.find("GetPortConfigNumber -> 00000000 value=00004b00"), std::string::npos) << runs[0].trace;
  EXPECT_NE(runs[0].trace.find("GetCustomValueString connector cap=8 -> 00000000 count=4"), std::string::npos);
  // A binary value that would not read back whole is refused, by qlxd as well; a number under a
  // "PortConnector." key can be deleted, and the string that such keys map to stays.
  EXPECT_NE(runs[0].trace.find("SetCustomValueBinary 5000 -> 80000003"), std::string::npos);
  // Together with the refusal above, this shows that the big value was not stored in part either.
  EXPECT_NE(runs[0].trace.find("GetCustomValueBinary 5000 -> 20000009"), std::string::npos);
  EXPECT_NE(runs[0].trace.find("GetCustomValueNumber connector key deleted -> 20000009"), std::string::npos);
  for (size_t i = 1; i < runs.size(); ++i) {
    SCOPED_TRACE(runs[i].name);
    EXPECT_EQ(runs[i].trace, runs[0].trace);
    // The same operations leave the same bytes in the file.
    EXPECT_EQ(runs[i].file, runs[0].file);
  }
  EXPECT_TRUE(service.Running());
}

// The two differences the protocol implies. Without a properties file the exports report an
// empty port list as success even without a buffer, while a network target derives the buffer
// contract from the reply, which refuses the missing buffer with the needed count 0.
TEST(ThreeWays, AnEmptyPortListWithoutBufferIsRefusedOnlyByANetworkTarget) {
  ServiceProcess service;
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;
  for (const std::u16string& target : {std::u16string(), service.TcpTarget(), ServiceProcess::PipeTarget()}) {
    // The start value differs from 0, so the later check proves that the call wrote the count even
    // where it reports success.
    uint32_t count = 5;
    const uint32_t rc = QLX_EnumPortName(target.empty() ? nullptr : Q(target), &count, nullptr);
    EXPECT_EQ(rc, target.empty() ? QLX_OK : QLX_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 0u);
  }
}

// The caller's capacity does not travel, so a service adds the port even when the caller's buffer
// then turns out too small.
TEST(ThreeWays, AskingANetworkTargetForTheSizeOfANewPortAddsIt) {
  ServiceProcess service;
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;
  uint32_t count = 0;
  EXPECT_EQ(QLX_AddPort(Q(service.TcpTarget()), &count, nullptr), QLX_ERR_BUFFER_TOO_SMALL);
  // The needed size is that of one name: nine characters and the terminator.
  EXPECT_EQ(count, 10u);
  count = 0;
  // The local call sees the real capacity before it changes anything, so it refuses without adding
  // a port; the listing below confirms it.
  EXPECT_EQ(QLX_AddPort(nullptr, &count, nullptr), QLX_ERR_BUFFER_TOO_SMALL);
  QLX_CHAR names[64];
  count = 64;
  ASSERT_EQ(QLX_EnumPortName(nullptr, &count, names), QLX_OK);
  EXPECT_EQ(count, 11u);  // LMVPRT001 only: the local call added nothing
}

// A service listening on the IPv6 loopback serves the same sequence with the same results and
// leaves the same file.
TEST(ThreeWays, TheSameOperationsOverIpv6GiveTheSameResults) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  ServiceProcess service;
  std::string error;
  ASSERT_TRUE(service.Start(&error, {}, u"[::1]:0")) << error;
  // Searching backwards from position 0 can match at the start alone, so this tests the prefix. It
  // makes sure the run really uses the IPv6 address.
  ASSERT_EQ(service.TcpTarget().rfind(u"[::1]:", 0), 0u);
  const auto properties = service.Data().File("qlx.properties");
  std::string traces[2];
  std::string files[2];
  // Index 0 is the local reference run and index 1 the service; the comparisons at the end rely on
  // that order.
  const std::u16string targets[2] = {u"", service.TcpTarget()};
  for (int i = 0; i < 2; ++i) {
    std::error_code ec;
    // As in the three-way test, both runs need the same empty start, or AddPort would hand out
    // other names the second time.
    std::filesystem::remove(properties, ec);
    Trace trace;
    RunSequence(targets[i], trace);
    traces[i] = trace.Text();
    files[i] = ReadBytes(properties);
  }
  // This anchors the local run to a known answer, 19200 as 0x4b00, before it serves as the
  // reference.
  EXPECT_NE(traces[0].find("GetPortConfigNumber -> 00000000 value=00004b00"), std::string::npos) << traces[0];
  EXPECT_EQ(traces[1], traces[0]);
  EXPECT_EQ(files[1], files[0]);
}

}  // namespace
}  // namespace qlx::test
