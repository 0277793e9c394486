// Building requests and reading replies in memory: the edges of the builder and every way a reply
// can be too short or malformed.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "core/buffer_contract.h"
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

  std::vector<uint32_t> values = {1};
  // Bytes after the last whole number are ignored.
  const auto list = Packet(test::MakeReply(1, 0, test::U32Bytes(5) + test::U32Bytes(6) + test::U32Bytes(7) + "xy"));
  EXPECT_EQ(ReadReplyNumberList(list, values), 0u);
  EXPECT_EQ(values, (std::vector<uint32_t>{5, 6, 7}));

  std::vector<uint8_t> bytes = {1};
  EXPECT_EQ(ReadReplyBytes(Packet(test::MakeReply(1, 0, "\x01\x02\x03")), bytes), 0u);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(ReadReplyBytes(Packet(test::MakeReply(1, 0)), bytes), 0u);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(ReadReplyResult(Packet(test::MakeReply(1, 0x2000000B))), 0x2000000Bu);
}

TEST(ReadReply, ShortOrOddRepliesFailWithoutTouchingOutputs) {
  const std::string result0 = test::MakeReply(1, 0);
  struct Case {
    const char* name;
    std::string reply;
  };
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
      std::u16string text = u"kept";
      EXPECT_EQ(ReadReplyText(reply, text), QLX_ERR_FAILED);
      EXPECT_EQ(text, u"kept");
    }
    EXPECT_EQ(ReadReplyTwoNumbers(reply, &a, &b), QLX_ERR_FAILED);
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

  std::u16string text = u"z";
  EXPECT_EQ(ReadReplyText(Packet(test::MakeReply(1, 0, std::string("A\0B", 3))), text), QLX_ERR_FAILED);
  EXPECT_EQ(text, u"z");
}

TEST(ReadReply, TextsAndNameListsMustEndInTheirNuls) {
  struct Case {
    const char* name;
    std::u16string units;
    bool list;
    bool accepted;
  };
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
      // What a peer may send beyond what this service does: read so that the units come back.
      {"text with a NUL inside", std::u16string(u"A\0B\0", 4), false, true},
      {"list with an empty name", std::u16string(u"A\0\0B\0\0", 6), true, true},
      {"list of one empty name", std::u16string(u"\0\0", 2), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = Packet(test::MakeReply(1, 0, test::UnitBytes(c.units)));
    std::u16string text = u"#";
    std::vector<std::u16string> names = {u"#"};
    const uint32_t rc = c.list ? ReadReplyNameList(reply, names) : ReadReplyText(reply, text);
    if (c.accepted) {
      EXPECT_EQ(rc, 0u);
      // The units the caller of an export is handed are exactly those of the reply.
      EXPECT_EQ(c.list ? NameListUnits(names) : TextUnits(text), c.units);
    } else {
      EXPECT_EQ(rc, QLX_ERR_FAILED);
      EXPECT_EQ(text, u"#");
      EXPECT_EQ(names, std::vector<std::u16string>{u"#"});
    }
  }
  std::vector<std::u16string> names;
  ASSERT_EQ(ReadReplyNameList(Packet(test::MakeReply(1, 0, test::UnitBytes(std::u16string(u"A\0BC\0\0", 6)))), names),
            0u);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A", u"BC"}));
}

TEST(ReadReply, ArbitraryBytesNeverReadPastTheReply) {
  // The sanitizers watch every read: each reply is allocated to its exact size.
  std::mt19937 random(20240601);
  for (int i = 0; i < 2000; ++i) {
    std::string reply(random() % 64, '\0');
    for (char& c : reply) c = static_cast<char>(random());
    if (reply.size() >= 28 && random() % 2 == 0) std::memset(&reply[24], 0, 4);  // often a success
    const auto packet = Packet(reply);
    uint32_t a, b;
    std::vector<uint32_t> values;
    std::u16string text;
    std::vector<uint8_t> bytes;
    ReadReplyResult(packet);
    ReadReplyNumber(packet, &a);
    ReadReplyTwoNumbers(packet, &a, &b);
    // A success always describes the reply exactly.
    if (ReadReplyNumberList(packet, values) == 0) {
      EXPECT_EQ(values.size(), (reply.size() - 28) / 4);
    }
    if (ReadReplyText(packet, text) == 0) {
      EXPECT_EQ(28 + 2 * (text.size() + 1), reply.size());
    }
    if (ReadReplyBytes(packet, bytes) == 0) {
      EXPECT_EQ(28 + bytes.size(), reply.size());
    }
  }
}

}  // namespace
}  // namespace qlx
