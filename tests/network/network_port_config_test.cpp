// The network back-end end to end: the exports with a target "127.0.0.1:<port>" against the test
// peer. Requests are compared byte for byte; replies come in every form the protocol has, and in
// the broken forms a hostile or failing service can produce.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/result_codes.h"
#include "core/text.h"
#include "platform/net.h"
#include "qlx/qlx.h"
#include "support/log_capture.h"
#include "support/test_peer.h"

namespace qlx {
namespace {

using test::MakeReply;
using test::PeerAction;
using test::U32Bytes;
using test::UnitBytes;

#define T(s) reinterpret_cast<const QLX_CHAR*>(u##s)

// The pointer belongs to the string passed in. A temporary such as Q(longest + u":1") therefore
// works inside one call expression but must not be stored for later.
const QLX_CHAR* Q(const std::u16string& s) { return reinterpret_cast<const QLX_CHAR*>(s.c_str()); }

// A string as the data area carries it: its units and one NUL.
std::string Str(const std::u16string& s) { return UnitBytes(s) + std::string(2, '\0'); }

// The expected request, assembled independently of the library's builder.
std::string ExpectedRequest(uint32_t command, const std::vector<uint32_t>& numbers, const std::string& data) {
  // The length counts the whole frame, itself included: eight header words of 4 bytes make 32,
  // then 4 bytes per number, then the data. DelPort with a 9-character name has no numbers and 20
  // data bytes, so 52.
  std::string out = U32Bytes(static_cast<uint32_t>(32 + 4 * numbers.size() + data.size()));
  out += U32Bytes(20) + U32Bytes(0) + U32Bytes(0) + U32Bytes(command) + U32Bytes(12);
  // The command sits at offset 16, the count of numbers at 24 and the data size at 28. The tests
  // read offsets 16 and 28 directly, so a change of this order has to reach them too.
  out += U32Bytes(static_cast<uint32_t>(numbers.size())) + U32Bytes(static_cast<uint32_t>(data.size()));
  for (uint32_t n : numbers) out += U32Bytes(n);
  return out + data;
}

using Clock = std::chrono::steady_clock;

// GoogleTest builds a new fixture for each test, so the recorded requests and the connection count
// start from zero every time and tests can compare them with absolute numbers.
class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test calls the library with
    // the target of a peer that did not start.
    ASSERT_TRUE(peer_.Valid());
    target_ = peer_.Target();
  }
  // Points into target_, which lives as long as the fixture, so the result may be used in several
  // calls of a test.
  const QLX_CHAR* Target() const { return Q(target_); }
  // Every request is answered with this result and data under the request's own command.
  void Answer(uint32_t result, const std::string& data = std::string()) {
    // The script runs later, when a request arrives, so it captures result and data by value;
    // references to these parameters would dangle once Answer returns. Copying the command out of
    // the request lets one script serve calls of different kinds.
    peer_.SetScript([result, data](const std::string& request) {
      return PeerAction::Send(MakeReply(test::U32At(request, 16), result, data));
    });
  }

  test::TestPeer peer_;
  std::u16string target_;
};

TEST_F(NetworkTest, EveryCommandSendsItsRequestByteForByte) {
  // Eight zero bytes are enough for the call that reads the most numbers, the range with its two.
  // The result codes are not looked at in this test, just the bytes sent.
  Answer(0, std::string(8, '\0'));
  uint32_t n = 0, m = 0, count = 0;
  // The zero in the middle shows that binary data travels by its size and is not cut at a NUL.
  const uint8_t data[3] = {0xAB, 0x00, 0xCD};
  const std::u16string port = u"LMVPRT001";
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string expected;
  };
  // The first expectation is written out as raw bytes, which ties the layout built by
  // ExpectedRequest to a fixed specimen: 0x24 is 36, the 32 header bytes plus one number. Literals
  // with embedded NULs need their explicit length, or the string would end at the first one. The
  // order of the entries matters, because the size checks after the loop use the indexes 6 and 18.
  const Case cases[] = {
      {"EnumPortCapabilityValue",
       [&] { count = 0; QLX_EnumPortCapabilityValue(Target(), 2, &count, nullptr); },
       std::string("\x24\0\0\0\x14\0\0\0\0\0\0\0\0\0\0\0\x01\0\0\x20\x0C\0\0\0\x01\0\0\0\0\0\0\0\x02\0\0\0", 36)},
      {"GetPortCapabilityRange", [&] { QLX_GetPortCapabilityRange(Target(), 5, &n, &m); },
       ExpectedRequest(0x20000002, {5}, "")},
      {"GetPortCapabilityDefault", [&] { QLX_GetPortCapabilityDefault(Target(), 6, &n); },
       ExpectedRequest(0x20000003, {6}, "")},
      {"GetPortCapabilityValue", [&] { QLX_GetPortCapabilityValue(Target(), Q(port), 21, 3, &n); },
       ExpectedRequest(0x20000014, {21, 3}, Str(port))},
      {"EnumPortName", [&] { count = 0; QLX_EnumPortName(Target(), &count, nullptr); },
       ExpectedRequest(0x20000004, {}, "")},
      {"AddPort", [&] { count = 0; QLX_AddPort(Target(), &count, nullptr); }, ExpectedRequest(0x20000005, {}, "")},
      {"DelPort", [&] { QLX_DelPort(Target(), Q(port)); }, ExpectedRequest(0x20000006, {}, Str(port))},
      {"GetPortConfigNumber", [&] { QLX_GetPortConfigNumber(Target(), Q(port), 4, &n); },
       ExpectedRequest(0x20000007, {4}, Str(port))},
      {"GetPortConfigString", [&] { count = 0; QLX_GetPortConfigString(Target(), Q(port), 2, &count, nullptr); },
       ExpectedRequest(0x20000008, {2}, Str(port))},
      {"SetPortConfigNumber", [&] { QLX_SetPortConfigNumber(Target(), Q(port), 4, 0x01020304); },
       ExpectedRequest(0x20000009, {4, 0x01020304}, Str(port))},
      {"SetPortConfigString", [&] { QLX_SetPortConfigString(Target(), Q(port), 2, T("COM1")); },
       ExpectedRequest(0x2000000A, {2}, Str(port) + Str(u"COM1"))},
      {"DelPortConfig", [&] { QLX_DelPortConfig(Target(), Q(port), 9); }, ExpectedRequest(0x2000000B, {9}, Str(port))},
      {"EnumCustomValue", [&] { count = 0; QLX_EnumCustomValue(Target(), Q(port), &count, nullptr); },
       ExpectedRequest(0x2000000C, {}, Str(port))},
      {"GetCustomValueNumber", [&] { QLX_GetCustomValueNumber(Target(), Q(port), T("Key1"), &n); },
       ExpectedRequest(0x2000000D, {}, Str(port) + Str(u"Key1"))},
      {"GetCustomValueString (key mapped)",
       [&] { count = 0; QLX_GetCustomValueString(Target(), Q(port), T("PortConnector.USB"), &count, nullptr); },
       ExpectedRequest(0x2000000E, {}, Str(port) + Str(u"PortConnector"))},
      {"GetCustomValueBinary", [&] { count = 0; QLX_GetCustomValueBinary(Target(), Q(port), T("Key1"), &count, nullptr); },
       ExpectedRequest(0x2000000F, {}, Str(port) + Str(u"Key1"))},
      {"SetCustomValueNumber", [&] { QLX_SetCustomValueNumber(Target(), Q(port), T("Key1"), 77); },
       ExpectedRequest(0x20000010, {77}, Str(port) + Str(u"Key1"))},
      {"SetCustomValueString (empty value)", [&] { QLX_SetCustomValueString(Target(), Q(port), T("Key1"), T("")); },
       ExpectedRequest(0x20000011, {}, Str(port) + Str(u"Key1") + Str(u""))},
      {"SetCustomValueBinary", [&] { QLX_SetCustomValueBinary(Target(), Q(port), T("Key1"), 3, data); },
       ExpectedRequest(0x20000012, {}, Str(port) + Str(u"Key1") + std::string("\xAB\0\xCD", 3))},
      {"DelCustomValue", [&] { QLX_DelCustomValue(Target(), Q(port), T("Key1")); },
       ExpectedRequest(0x20000013, {}, Str(port) + Str(u"Key1"))},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    const std::vector<std::string> requests = peer_.Requests();
    // The peer keeps its requests across cases, so each call must add exactly one. The check is
    // fatal because the next line indexes the new entry.
    ASSERT_EQ(requests.size(), seen + 1);
    EXPECT_EQ(test::Hex(requests[seen]), test::Hex(c.expected));
    ++seen;
  }
  // The specimen sizes: DelPort of a 9-character name, SetCustomValueBinary with 3 bytes.
  EXPECT_EQ(peer_.Requests()[6].size(), 52u);
  // Offset 28 holds the data size: 20 bytes for the port name with its NUL, 10 for "Key1" with its
  // NUL and 3 for the value give 33. With the 32 header bytes and no numbers the frame has 65.
  EXPECT_EQ(test::U32At(peer_.Requests()[18], 28), 33u);
  EXPECT_EQ(peer_.Requests()[18].size(), 65u);
  EXPECT_EQ(peer_.Connections(), 20);  // one connection per call
}

TEST_F(NetworkTest, NumberFormsAndFailingResults) {
  uint32_t value = 0, low = 0xAAAA, high = 0xBBBB;
  Answer(0, U32Bytes(0x1234));
  EXPECT_EQ(QLX_GetPortConfigNumber(Target(), T("P"), 4, &value), 0u);
  EXPECT_EQ(value, 0x1234u);
  Answer(0, U32Bytes(10) + U32Bytes(20));
  EXPECT_EQ(QLX_GetPortCapabilityRange(Target(), 4, &low, &high), 0u);
  EXPECT_EQ(low, 10u);
  EXPECT_EQ(high, 20u);

  // A failing result comes back unchanged and leaves the outputs alone.
  Answer(QLX_ERR_UNKNOWN_PROPERTY, U32Bytes(1) + U32Bytes(2));
  // The successful call above left 10 and 20 here, so the markers are set again before the failing
  // one.
  low = 0xAAAA;
  high = 0xBBBB;
  // The reply carries two well-formed numbers, so the failing result alone is what keeps them out
  // of low and high.
  EXPECT_EQ(QLX_GetPortCapabilityRange(Target(), 4, &low, &high), QLX_ERR_UNKNOWN_PROPERTY);
  EXPECT_EQ(low, 0xAAAAu);
  EXPECT_EQ(high, 0xBBBBu);
  uint32_t count = 33;
  // A null buffer would give "too small" on success; the service's failing result takes precedence
  // and the count is not replaced by a needed size.
  EXPECT_EQ(QLX_GetPortConfigString(Target(), T("P"), 2, &count, nullptr), QLX_ERR_UNKNOWN_PROPERTY);
  EXPECT_EQ(count, 33u);
  Answer(QLX_ERR_PORT_NOT_FOUND);
  EXPECT_EQ(QLX_DelPort(Target(), T("P")), QLX_ERR_PORT_NOT_FOUND);
  Answer(0);
  EXPECT_EQ(QLX_SetCustomValueNumber(Target(), T("P"), T("K"), 1), 0u);
}

TEST_F(NetworkTest, DataOfVariableSizeFollowsTheBufferContract) {
  // Text: "COM1" and its NUL, 5 units.
  Answer(0, Str(u"COM1"));
  char16_t text[8];
  std::fill(std::begin(text), std::end(text), u'#');
  // On input the count is the capacity, on output the size needed or written. Four units would
  // hold "COM1" but not its NUL, so the call reports 5 and writes no part of the text.
  uint32_t count = 4;
  EXPECT_EQ(QLX_GetPortConfigString(Target(), T("P"), 2, &count, reinterpret_cast<QLX_CHAR*>(text)),
            QLX_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(text[0], u'#');
  // The count of 100 is more than enough, so "too small" here comes from the null buffer. This is
  // how a caller asks for the size.
  count = 100;
  EXPECT_EQ(QLX_GetPortConfigString(Target(), T("P"), 2, &count, nullptr), QLX_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 5u);
  count = 5;
  EXPECT_EQ(QLX_GetPortConfigString(Target(), T("P"), 2, &count, reinterpret_cast<QLX_CHAR*>(text)), 0u);
  EXPECT_EQ(std::u16string(text, 5), std::u16string(u"COM1\0", 5));
  // The unit after the NUL keeps its marker: the copy stops at the 5 units of the text.
  EXPECT_EQ(text[5], u'#');

  // A name list: every name with its NUL, one more NUL at the end.
  const std::u16string names(u"LMVPRT001\0LMVPRT002\0\0", 21);
  Answer(0, UnitBytes(names));
  char16_t list[32];
  // One unit short: two names of 9 units with a NUL each make 20, and the NUL that ends the list
  // makes 21.
  count = 20;
  EXPECT_EQ(QLX_EnumPortName(Target(), &count, reinterpret_cast<QLX_CHAR*>(list)), QLX_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 21u);
  count = 32;
  // The script answers under whatever command was asked, so the same list also serves the key
  // enumeration.
  EXPECT_EQ(QLX_EnumCustomValue(Target(), T("P"), &count, reinterpret_cast<QLX_CHAR*>(list)), 0u);
  EXPECT_EQ(count, 21u);
  EXPECT_EQ(std::u16string(list, 21), names);

  // An empty list: count 0; with a buffer that is success, without one "too small".
  Answer(0);
  count = 7;
  EXPECT_EQ(QLX_EnumPortName(Target(), &count, reinterpret_cast<QLX_CHAR*>(list)), 0u);
  EXPECT_EQ(count, 0u);
  count = 7;
  EXPECT_EQ(QLX_EnumPortName(Target(), &count, nullptr), QLX_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 0u);

  // Numbers: count of values.
  Answer(0, U32Bytes(9600) + U32Bytes(19200) + U32Bytes(38400));
  uint32_t values[3] = {1, 1, 1};
  count = 2;
  EXPECT_EQ(QLX_EnumPortCapabilityValue(Target(), 6, &count, values), QLX_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(values[0], 1u);
  // Uses the count of 3 that the refused call has just stored, the usual pair of calls: learn the
  // size, then fetch.
  EXPECT_EQ(QLX_EnumPortCapabilityValue(Target(), 6, &count, values), 0u);
  EXPECT_EQ(values[2], 38400u);

  // Bytes: k bytes for a reply of 28 + k.
  Answer(0, std::string("\x00\x01\x02\x03\x04", 5));
  uint8_t bytes[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  // Counted in bytes here, not in units or values. The data has 5 bytes and starts with a zero, so
  // a length taken from a terminator would come out wrong.
  uint32_t size = 4;
  EXPECT_EQ(QLX_GetCustomValueBinary(Target(), T("P"), T("K"), &size, bytes), QLX_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(bytes[0], 0xEE);
  size = 8;
  EXPECT_EQ(QLX_GetCustomValueBinary(Target(), T("P"), T("K"), &size, bytes), 0u);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(bytes[4], 4);
  // The capacity was 8 but the reply had 5 bytes; the rest of the buffer is left as it was.
  EXPECT_EQ(bytes[5], 0xEE);
}

TEST_F(NetworkTest, RepliesThatArriveInPiecesOrBehindOtherFramesAreAccepted) {
  const std::string reply = MakeReply(0x20000005, 0, Str(u"LMVPRT004"));
  struct Case {
    const char* name;
    PeerAction action;
  };
  // The command of a frame lies at offsets 16 to 19. The 12-byte frame ends before that and has to
  // be passed over by its length alone; the reply under 0x20000004 is complete but does not belong
  // to AddPort, which waits for 0x20000005. In both cases the wait must go on to the real reply
  // behind them.
  const Case cases[] = {
      {"single bytes", PeerAction::Send(reply, 1)},
      {"keep-alive first", PeerAction::Send(test::KeepAliveFrame() + reply)},
      {"a frame too short for a command first", PeerAction::Send(U32Bytes(12) + std::string(8, '\x05') + reply)},
      {"another command first", PeerAction::Send(MakeReply(0x20000004, 0) + reply)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.SetScript([&c](const std::string&) { return c.action; });
    char16_t name[16] = {};
    uint32_t count = 16;
    EXPECT_EQ(QLX_AddPort(Target(), &count, reinterpret_cast<QLX_CHAR*>(name)), 0u);
    // Nine characters and the NUL; the skipped frames add nothing to the count.
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(std::u16string(name), u"LMVPRT004");
  }
}

TEST_F(NetworkTest, BrokenRepliesGiveAResultCodeAndTouchNothing) {
  struct Case {
    const char* name;
    std::string reply;
  };
  // A reply without data has 28 bytes, with the result in the last four. Cutting it to 24 removes
  // the result; the second case has a result of 0 but no number, and the third has 2 of the 4
  // bytes a number needs.
  const Case cases[] = {
      {"shorter than a result", MakeReply(0x20000007, 0).substr(0, 24)},
      {"a number missing", MakeReply(0x20000007, 0)},
      {"a number cut short", MakeReply(0x20000007, 0, "\x01\x02")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The length field must still describe the frame the peer sends.
    std::string reply = c.reply;
    // This matters for the truncated case: a frame that announced 28 bytes but delivered 24 would
    // look unfinished, and the call would go on waiting instead of judging a complete but too
    // short reply.
    reply.replace(0, 4, U32Bytes(static_cast<uint32_t>(reply.size())));
    peer_.SetScript([reply](const std::string&) { return PeerAction::Send(reply); });
    uint32_t value = 0x5A5A;
    EXPECT_EQ(QLX_GetPortConfigNumber(Target(), T("P"), 4, &value), QLX_ERR_FAILED);
    EXPECT_EQ(value, 0x5A5Au);
  }
  // Seven bytes hold one whole number and three bytes of the second. The range needs eight, so the
  // call fails as a whole rather than delivering half a range.
  peer_.SetScript([](const std::string&) { return PeerAction::Send(MakeReply(0x20000002, 0, U32Bytes(1) + "abc")); });
  uint32_t low = 1, high = 2;
  EXPECT_EQ(QLX_GetPortCapabilityRange(Target(), 4, &low, &high), QLX_ERR_FAILED);
  EXPECT_EQ(low, 1u);
  EXPECT_EQ(high, 2u);
  // An odd byte count cannot be a text: refused, the count keeps the caller's value.
  peer_.SetScript([](const std::string&) { return PeerAction::Send(MakeReply(0x20000008, 0, "ABC")); });
  char16_t text[4] = {u'#', u'#', u'#', u'#'};
  // Three bytes would fit easily into four units, so the refusal comes from the odd size and not
  // from the capacity.
  uint32_t count = 4;
  EXPECT_EQ(QLX_GetPortConfigString(Target(), T("P"), 2, &count, reinterpret_cast<QLX_CHAR*>(text)), QLX_ERR_FAILED);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(text[0], u'#');
  // A text or a name list that does not end in its NULs would let a C caller read past the
  // buffer: refused the same way.
  const struct {
    const char* name;
    // Wraps exports with different parameters into one signature, so that the loop can hand each
    // of them its own count and buffer.
    std::function<uint32_t(uint32_t*, char16_t*)> call;
    // Sent exactly as written, with no NUL added. The port list does have the NUL of its name but
    // lacks the second one that closes the list.
    std::u16string units;
  } unterminated[] = {
      {"setting text", [&](uint32_t* n, char16_t* b) { return QLX_GetPortConfigString(Target(), T("P"), 2, n, reinterpret_cast<QLX_CHAR*>(b)); }, u"COM1"},
      {"custom text", [&](uint32_t* n, char16_t* b) { return QLX_GetCustomValueString(Target(), T("P"), T("K"), n, reinterpret_cast<QLX_CHAR*>(b)); }, u"ab"},
      {"new port name", [&](uint32_t* n, char16_t* b) { return QLX_AddPort(Target(), n, reinterpret_cast<QLX_CHAR*>(b)); }, u"LMVPRT001"},
      {"port list", [&](uint32_t* n, char16_t* b) { return QLX_EnumPortName(Target(), n, reinterpret_cast<QLX_CHAR*>(b)); }, std::u16string(u"LMVPRT001\0", 10)},
      {"key list", [&](uint32_t* n, char16_t* b) { return QLX_EnumCustomValue(Target(), T("P"), n, reinterpret_cast<QLX_CHAR*>(b)); }, u"K"},
  };
  for (const auto& c : unterminated) {
    SCOPED_TRACE(c.name);
    Answer(0, UnitBytes(c.units));
    char16_t buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    // Sixteen units exceed the longest entry, which has 10, so QLX_ERR_FAILED cannot be confused
    // with a buffer that is too small.
    count = 16;
    EXPECT_EQ(c.call(&count, buffer), QLX_ERR_FAILED);
    EXPECT_EQ(count, 16u);
    EXPECT_EQ(buffer[0], u'#');
  }
}

TEST_F(NetworkTest, ALostConnectionEndsTheCallAtOnce) {
  struct Case {
    const char* name;
    PeerAction action;
  };
  const Case cases[] = {
      {"the peer closes", PeerAction::Close()},
      {"a length prefix far above the limit", PeerAction::Send(U32Bytes(0xFFFFFFF0u) + std::string(64, '\0'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.SetScript([&c](const std::string&) { return c.action; });
    uint32_t count = 0;
    const auto start = Clock::now();
    // A lost connection is reported with the same code as an expired wait, so the elapsed time is
    // what tells the two apart.
    EXPECT_EQ(QLX_EnumPortName(Target(), &count, nullptr), QLX_ERR_TIMEOUT);
    // Half of the three seconds that an unanswered call takes: passing means that the loss itself
    // ended the wait.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  }
}

TEST_F(NetworkTest, AReplyWithAnotherCommandEndsInATimeoutAfterThreeSeconds) {
  // The reply is well formed and successful, but its command is 0x20000001 while EnumPortName
  // waits for 0x20000004. The connection stays usable, so nothing but the time limit ends the
  // call.
  peer_.SetScript([](const std::string&) { return PeerAction::Send(MakeReply(0x20000001, 0)); });
  uint32_t count = 0;
  const auto start = Clock::now();
  EXPECT_EQ(QLX_EnumPortName(Target(), &count, nullptr), QLX_ERR_TIMEOUT);
  const auto elapsed = Clock::now() - start;
  // The lower bound sits a little under three seconds to allow for timer granularity; the upper
  // one leaves room for a slow machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(5000));
}

int RefuseUnknownNames(const std::u16string& host, platform::Ipv4Address*) { return host == u"127.0.0.1" ? -1 : 0; }

// Ties the hook to a scope, so it is removed even when a fatal assertion leaves the test early.
// The destructor sets null instead of the earlier hook, so these scopes must not be nested.
class ResolveHookScope {
 public:
  ResolveHookScope() { platform::SetResolveHookForTesting(RefuseUnknownNames); }
  ~ResolveHookScope() { platform::SetResolveHookForTesting(nullptr); }
};

TEST_F(NetworkTest, TargetsAreSplitAtTheFirstColon) {
  ResolveHookScope names;
  uint32_t count = 0;
  EXPECT_EQ(QLX_EnumPortName(T("127.0.0.1"), &count, nullptr), QLX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(QLX_EnumPortName(T("unknown.host.invalid:9100"), &count, nullptr), QLX_ERR_CONNECT_FAILED);
  // A host may have 255 characters. At that length the target passes the parser and fails at
  // resolving; with one more it is refused as an argument, which is why the two calls expect
  // different codes.
  const std::u16string longest(255, u'a');
  EXPECT_EQ(QLX_EnumPortName(Q(longest + u":1"), &count, nullptr), QLX_ERR_CONNECT_FAILED);
  EXPECT_EQ(QLX_EnumPortName(Q(longest + u"a:1"), &count, nullptr), QLX_ERR_INVALID_ARGUMENT);
  // None of the four targets may have reached the peer. This has to be checked before the calls
  // below, which do connect.
  EXPECT_EQ(peer_.Connections(), 0);

  // The port is read like a wide-string integer: blanks and a sign first, up to the first non-digit.
  Answer(0);
  const std::u16string port = target_.substr(target_.find(u':') + 1);
  char16_t list[4];
  // In the first target the text after the first colon is the port followed by ":5"; reading stops
  // at the second colon. A split at the last colon would take 5 as the port and miss the peer.
  for (const std::u16string& t : {u"127.0.0.1:" + port + u":5", u"127.0.0.1: +" + port, u"127.0.0.1:" + port + u"x"}) {
    // The empty reply sets the count to 0, so the capacity is given again for each target.
    count = 4;
    EXPECT_EQ(QLX_EnumPortName(Q(t), &count, reinterpret_cast<QLX_CHAR*>(list)), 0u);
  }
  EXPECT_EQ(peer_.Connections(), 3);
}

TEST(NetworkPorts, APortIsCutToSixteenBitsAndNoDigitsMeanPortZero) {
  // Has to exist before the failing call, or the record of that call would not be captured.
  test::LogCapture log;
  uint32_t count = 0;
  // Port 0 cannot be connected to; the record of the failed call names the port that was tried.
  EXPECT_EQ(QLX_EnumPortName(T("127.0.0.1:x"), &count, nullptr), QLX_ERR_CONNECT_FAILED);
  EXPECT_TRUE(log.Contains("\"\"\"127.0.0.1\"\"\",0")) << (log.Records().empty() ? "" : log.Records().back());

  // The target below asks for port 70000, and 70000 - 65536 = 4464, so the peer must listen on
  // exactly this port. If another program holds it, the test is skipped, not failed.
  test::TestPeer peer(4464);
  if (!peer.Valid()) GTEST_SKIP() << "port 4464 is in use on this machine";
  // With a null buffer an answered call shows as "too small"; a failed connection would give
  // QLX_ERR_CONNECT_FAILED.
  EXPECT_EQ(QLX_EnumPortName(T("127.0.0.1:70000"), &count, nullptr), QLX_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(peer.Connections(), 1);
}

TEST(NetworkIpv6, ABracketedAddressReachesThePeerOnIpv6AndBadBracketsAreRefused) {
  if (!test::HasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  // Port 0 lets the system choose a free port, which is read back through Port(); the second
  // argument puts the peer on IPv6.
  test::TestPeer peer(0, true);
  ASSERT_TRUE(peer.Valid());
  const std::u16string port = FormatUnsigned(peer.Port());
  uint32_t count = 0;
  // The peer's empty reply comes back as the library reads it over IPv4.
  EXPECT_EQ(QLX_EnumPortName(Q(peer.Target()), &count, nullptr), QLX_ERR_BUFFER_TOO_SMALL);
  // The long spelling of ::1. It must reach the same peer, so the text in the brackets is read as
  // an address and not compared as a string.
  EXPECT_EQ(QLX_EnumPortName(Q(u"[0:0:0:0:0:0:0:1]:" + port), &count, nullptr), QLX_ERR_BUFFER_TOO_SMALL);
  ASSERT_EQ(peer.Requests().size(), 2u);
  EXPECT_EQ(peer.Requests()[0], ExpectedRequest(0x20000004, {}, ""));

  struct Case {
    std::u16string target;
    uint32_t result;
  };
  // Two kinds of failure: targets whose form is refused before a connection is tried, and the last
  // one, whose form is accepted but whose port 0 cannot be reached.
  const Case cases[] = {
      {u"[::1]", QLX_ERR_INVALID_ARGUMENT},                 // no port
      {u"[::1]" + port, QLX_ERR_INVALID_ARGUMENT},          // no ':' after the bracket
      {u"[::1:" + port, QLX_ERR_INVALID_ARGUMENT},          // no closing bracket
      {u"[]:" + port, QLX_ERR_INVALID_ARGUMENT},            // nothing in the brackets
      {u"[localhost]:" + port, QLX_ERR_INVALID_ARGUMENT},   // names are written without brackets
      {u"[127.0.0.1]:" + port, QLX_ERR_INVALID_ARGUMENT},   // so are IPv4 addresses
      {u"[fe80::1%lo]:" + port, QLX_ERR_INVALID_ARGUMENT},  // zones are not taken
      {u"[[::1]]:" + port, QLX_ERR_INVALID_ARGUMENT},
      {u"[::1]:", QLX_ERR_CONNECT_FAILED},  // no digits: port 0, as for a host name
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QLX_EnumPortName(Q(c.target), &count, nullptr), c.result) << Utf16ToUtf8(c.target);
  }
  // Still the two connections from the start of the test, so no target in the table got through to
  // the peer.
  EXPECT_EQ(peer.Connections(), 2);
}

}  // namespace
}  // namespace qlx
