// Building requests and reading replies in memory: the edges of the builder and every way a reply
// can be too short or malformed.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "core/result_codes.h"
#include "network/message.h"
#include "support/test_peer.h"

namespace qlx {
namespace {

// A reply exactly as long as its bytes (the sanitizers see any read beyond it).
Reply Packet(const std::string& bytes) { return Reply(bytes.begin(), bytes.end()); }

// Makes a string of the packet so that one comparison covers both length and content, zero bytes
// included.
std::string Bytes(const std::vector<uint8_t>& p) { return std::string(p.begin(), p.end()); }

TEST(BuildRequest, TheSpecimenMessageOfEnumPortCapabilityValue) {
  std::vector<uint8_t> packet;
  ASSERT_EQ(BuildRequest(Request(kCmdEnumPortCapabilityValue).Number(2), &packet), 0u);
  // Numbers are little-endian: the 2 given to Number() is the last four bytes, 02 00 00 00. The
  // length 36 is passed explicitly below because the zero bytes would otherwise end the string.
  const uint8_t expected[36] = {0x24, 0, 0, 0, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0x20,
                                0x0C, 0, 0, 0, 0x01, 0, 0, 0, 0,    0, 0, 0, 0x02, 0, 0, 0};
  EXPECT_EQ(Bytes(packet), std::string(reinterpret_cast<const char*>(expected), 36));
}

TEST(BuildRequest, RefusesWhatCannotBeEncoded) {
  std::vector<uint8_t> packet;
  EXPECT_EQ(BuildRequest(Request(kCmdDelPort).String(nullptr), &packet), QLX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(BuildRequest(Request(kCmdDelPort).Number(1).Number(2).Number(3), &packet), QLX_ERR_INVALID_ARGUMENT);
  // Null data is refused here because the length, 3, is not zero.
  EXPECT_EQ(BuildRequest(Request(kCmdSetCustomValueBinary).String(u"P").String(u"K").Bytes(nullptr, 3), &packet),
            QLX_ERR_INVALID_ARGUMENT);
  // A length that would not fit 32 bits fails before anything is allocated or read.
  const uint8_t small[1] = {0};
  // Sixteen more bytes already bring 0xFFFFFFF0 to 2^32, and the fields before the data need more
  // than that. The array has one byte, so an attempt to copy the stated length would run far
  // beyond it.
  EXPECT_EQ(BuildRequest(Request(kCmdSetCustomValueBinary).String(u"P").String(u"K").Bytes(small, 0xFFFFFFF0u),
                         &packet),
            QLX_ERR_FAILED);
  EXPECT_TRUE(packet.empty());
}

TEST(ReadReply, EveryFormReadsItsData) {
  uint32_t a = 7, b = 7;
  EXPECT_EQ(ReadReplyNumber(Packet(test::MakeReply(1, 0, test::U32Bytes(42))), &a), 0u);
  EXPECT_EQ(a, 42u);
  EXPECT_EQ(ReadReplyTwoNumbers(Packet(test::MakeReply(1, 0, test::U32Bytes(3) + test::U32Bytes(9))), &a, &b), 0u);
  EXPECT_EQ(a, 3u);
  EXPECT_EQ(b, 9u);

  // The last element is a marker: 14 data bytes hold three whole numbers and two spare bytes, so
  // the count drops from 4 to 3 and the marker must survive.
  uint32_t values[4] = {0, 0, 0, 0xEE};
  uint32_t count = 4;
  // Bytes after the last whole number are ignored.
  const auto list = Packet(test::MakeReply(1, 0, test::U32Bytes(5) + test::U32Bytes(6) + test::U32Bytes(7) + "xy"));
  EXPECT_EQ(ReadReplyNumberList(list, &count, values), 0u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(values[2], 7u);
  EXPECT_EQ(values[3], 0xEEu);

  uint8_t bytes[4] = {0};
  uint32_t size = 4;
  EXPECT_EQ(ReadReplyBytes(Packet(test::MakeReply(1, 0, "\x01\x02\x03")), &size, bytes), 0u);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(bytes[2], 3u);
  EXPECT_EQ(ReadReplyResult(Packet(test::MakeReply(1, 0x2000000B))), 0x2000000Bu);
}

TEST(ReadReply, ShortOrOddRepliesFailWithoutTouchingOutputs) {
  // A reply without data has 28 bytes, the last four being the result, so cutting one byte leaves
  // the result incomplete.
  const std::string result0 = test::MakeReply(1, 0);
  struct Case {
    const char* name;
    std::string reply;
  };
  // The replies are 0, 27, 31 and 35 bytes long, each too short for two numbers, which need 28 + 8
  // = 36.
  const Case cases[] = {
      {"empty", ""},
      {"no result", result0.substr(0, 27)},
      {"a number cut short", test::MakeReply(1, 0, "\x01\x02\x03")},
      {"two numbers cut short", test::MakeReply(1, 0, std::string(7, '\x01'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = Packet(c.reply);
    uint32_t a = 0xA, b = 0xB;
    if (c.reply.size() < 28) {
      EXPECT_EQ(ReadReplyResult(reply), QLX_ERR_FAILED);
      uint32_t count = 5;
      EXPECT_EQ(ReadReplyText(reply, &count, nullptr), QLX_ERR_FAILED);
      EXPECT_EQ(count, 5u);
    }
    EXPECT_EQ(ReadReplyTwoNumbers(reply, &a, &b), QLX_ERR_FAILED);
    // The 35-byte reply is left out because it does hold one whole number; reading it would
    // succeed and overwrite the marker in a.
    if (c.reply.size() < 32) {
      EXPECT_EQ(ReadReplyNumber(reply, &a), QLX_ERR_FAILED);
    }
    EXPECT_EQ(a, 0xAu);
    EXPECT_EQ(b, 0xBu);
  }
  // A failing result needs no outputs, so the short reply is fine then.
  uint32_t a = 0xA;
  EXPECT_EQ(ReadReplyNumber(Packet(test::MakeReply(1, 0x20000008)), &a), 0x20000008u);
  EXPECT_EQ(a, 0xAu);

  char16_t text[8] = {u'z'};
  uint32_t count = 8;
  // Three data bytes are one and a half UTF-16 units, so the text is refused. The explicit length
  // keeps the NUL and the B in the string.
  EXPECT_EQ(ReadReplyText(Packet(test::MakeReply(1, 0, std::string("A\0B", 3))), &count, text), QLX_ERR_FAILED);
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(text[0], u'z');
}

TEST(ReadReply, TextsAndNameListsMustEndInTheirNuls) {
  struct Case {
    const char* name;
    std::u16string units;
    bool list;
    bool accepted;
  };
  // A text must end in a NUL, and a list must be empty or end in two. Explicit lengths keep the
  // NULs that a plain literal would lose. No case exceeds five units, so the buffer of eight never
  // causes the failure.
  const Case cases[] = {
      {"text with its NUL", std::u16string(u"COM1\0", 5), false, true},
      {"text without its NUL", u"COM1", false, false},
      {"empty text without any unit", u"", false, false},
      {"a NUL inside but not at the end", std::u16string(u"A\0B", 3), false, false},
      {"list closed by two NULs", std::u16string(u"A\0B\0\0", 5), true, true},
      {"empty list", u"", true, true},
      {"list whose last name lacks the closing NUL", std::u16string(u"A\0B\0", 4), true, false},
      {"list of one unit", std::u16string(u"\0", 1), true, false},
      {"list without any NUL", u"AB", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = Packet(test::MakeReply(1, 0, test::UnitBytes(c.units)));
    char16_t buffer[8] = {u'#', u'#', u'#', u'#', u'#', u'#', u'#', u'#'};
    uint32_t count = 8;
    const uint32_t rc = c.list ? ReadReplyNameList(reply, &count, buffer) : ReadReplyText(reply, &count, buffer);
    if (c.accepted) {
      EXPECT_EQ(rc, 0u);
      // The count includes the closing NULs: 5 for COM1 and its NUL.
      EXPECT_EQ(count, c.units.size());
      EXPECT_EQ(std::u16string(buffer, c.units.size()), c.units);
    } else {
      EXPECT_EQ(rc, QLX_ERR_FAILED);
      EXPECT_EQ(count, 8u);
      EXPECT_EQ(buffer[0], u'#');
    }
  }
}

TEST(ReadReply, ArbitraryBytesNeverReadPastTheReply) {
  // The sanitizers watch every read: each reply is allocated to its exact size.
  std::mt19937 random(20240601);
  // The generator has a fixed seed, so a failing round comes back in the next run.
  for (int i = 0; i < 2000; ++i) {
    // Lengths from 0 to 63 fall on both sides of the 28 bytes that a complete result needs.
    std::string reply(random() % 64, '\0');
    for (char& c : reply) c = static_cast<char>(random());
    // Four random bytes would almost never be zero, and without a zero result the checks on
    // successful reads below would hardly ever run.
    if (reply.size() >= 28 && random() % 2 == 0) std::memset(&reply[24], 0, 4);  // often a success
    const auto packet = Packet(reply);
    // The count is at most 39 and each buffer has 40 elements, so a reader that respects the count
    // stays inside them.
    uint32_t a, b, count = static_cast<uint32_t>(random() % 40);
    uint32_t values[40];
    char16_t text[40];
    uint8_t bytes[40];
    ReadReplyResult(packet);
    ReadReplyNumber(packet, &a);
    ReadReplyTwoNumbers(packet, &a, &b);
    // Each reader may overwrite its count, so each gets a copy of the same capacity.
    uint32_t c1 = count, c2 = count, c3 = count;
    // A success always describes the reply exactly.
    if (ReadReplyNumberList(packet, &c1, values) == 0) {
      // The division drops an incomplete last number: 39 bytes leave 11 of data, which is two
      // numbers.
      EXPECT_EQ(c1, (reply.size() - 28) / 4);
    }
    if (ReadReplyText(packet, &c2, text) == 0) {
      // An odd number of data bytes can never satisfy this, so such a reply must not be accepted
      // as text.
      EXPECT_EQ(28 + 2 * c2, reply.size());
      // An accepted text has at least its NUL, so c2 is 1 or more and the index is valid.
      EXPECT_EQ(text[c2 - 1], 0);
    }
    if (ReadReplyBytes(packet, &c3, bytes) == 0) {
      EXPECT_EQ(28 + c3, reply.size());
    }
  }
}

}  // namespace
}  // namespace qlx
