// The service's splitting of request frames, its reply frames, and the frame reassembly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_reader.h"
#include "network/message.h"
#include "request.h"
#include "service_test_util.h"
#include "support/test_peer.h"

namespace qlx::service {
namespace {

using test::Bytes;
using test::RequestFrame;
using test::U32Bytes;

// The byte copy of the frame ends with this call, so whatever the tests read from the request
// afterwards must not point into the frame.
SplitError Split(const std::string& frame, ServiceRequest& request) {
  const std::vector<uint8_t> bytes = Bytes(frame);
  return SplitRequest(bytes.data(), bytes.size(), request);
}

// The frame is written out byte by byte instead of through RequestFrame, so a mistake shared by
// the test's builder and the splitter cannot hide here.
TEST(SplitRequest, ReadsTheExampleCapabilityListRequest) {
  // All fields are little-endian 32-bit values. The length 0x24 is 36: a header of 0x14 = 20 bytes
  // with the command at offset 16, a parameter block of 0x0C = 12 bytes holding its own size, the
  // number count 1 and the data size 0, then 4 bytes for the number 2.
  const uint8_t frame[36] = {0x24, 0, 0, 0, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0x20,
                             0x0C, 0, 0, 0, 0x01, 0, 0, 0, 0,    0, 0, 0, 0x02, 0, 0, 0};
  ServiceRequest r;
  ASSERT_EQ(SplitRequest(frame, sizeof(frame), r), SplitError::kNone);
  EXPECT_EQ(r.command, kCmdEnumPortCapabilityValue);
  // The count is asserted before the element is read, so a wrong count ends the test instead of
  // comparing a number that was not sent.
  ASSERT_EQ(r.numberCount, 1u);
  EXPECT_EQ(r.numbers[0], 2u);
  EXPECT_EQ(r.stringCount, 0u);
}

TEST(SplitRequest, SplitsStringsAtTheirNulsAndKeepsTheBytesAfterThem) {
  ServiceRequest r;
  // The explicit length 3 is needed because the literal has a zero byte in the middle. That byte
  // also shows that the binary tail is not cut at a NUL as the strings are.
  const std::string binary("\x01\x00\x03", 3);
  const std::string frame = RequestFrame(kCmdSetCustomValueBinary, {}, {u"LMVPRT001", u"bin\u00e9"}, binary);
  // 20 bytes of header and 12 of parameter block, then UTF-16 text with its NULs: 10 units are 20
  // bytes and 5 units are 10 bytes. With the 3 binary bytes that makes 65. The tail therefore has
  // an odd length, which must not count against the strings.
  ASSERT_EQ(frame.size(), 65u);
  ASSERT_EQ(Split(frame, r), SplitError::kNone);
  EXPECT_EQ(r.strings[0], u"LMVPRT001");
  EXPECT_EQ(r.strings[1], u"bin\u00e9");
  EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), binary);

  // An empty value is a lone NUL, so the key's NUL and the value's NUL stand side by side.
  ASSERT_EQ(Split(RequestFrame(kCmdSetCustomValueString, {}, {u"P", u"k", u""}), r), SplitError::kNone);
  EXPECT_EQ(r.strings[1], u"k");
  EXPECT_EQ(r.strings[2], u"");

  // Units outside the basic plane and lone surrogates pass as they are.
  const std::u16string odd = u"\U0001F600x\xD800";
  ASSERT_EQ(Split(RequestFrame(kCmdDelPort, {}, {odd}), r), SplitError::kNone);
  EXPECT_EQ(r.strings[0], odd);

  // Two different numbers check their order, and 0xFFFFFFFF checks that the full 32-bit range
  // passes unchanged.
  ASSERT_EQ(Split(RequestFrame(kCmdSetPortConfigNumber, {5, 0xFFFFFFFF}, {u"LMVPRT001"}), r), SplitError::kNone);
  EXPECT_EQ(r.numbers[0], 5u);
  EXPECT_EQ(r.numbers[1], 0xFFFFFFFFu);
}

// Every request the library's network back-end builds splits into what it was built from.
TEST(SplitRequest, SplitsEveryRequestTheClientBuilds) {
  // Five bytes, so that the value is not a whole number of UTF-16 units.
  const uint8_t data[] = {9, 8, 7, 6, 5};
  struct Case {
    Request request;
    // The strings expected back, in the order they were added. Command and numbers need no such
    // list, as they are compared with the fields of the request itself.
    std::vector<std::u16string> strings;
  };
  const char16_t* port = u"LMVPRT007";
  const char16_t* key = u"PortConnector";
  std::vector<Case> cases = {
      {Request(kCmdEnumPortCapabilityValue).Number(2), {}},
      {Request(kCmdGetPortCapabilityRange).Number(5), {}},
      {Request(kCmdGetPortCapabilityDefault).Number(27), {}},
      {Request(kCmdEnumPortName), {}},
      {Request(kCmdAddPort), {}},
      {Request(kCmdDelPort).String(port), {port}},
      {Request(kCmdGetPortConfigNumber).Number(5).String(port), {port}},
      {Request(kCmdGetPortConfigString).Number(4).String(port), {port}},
      {Request(kCmdSetPortConfigNumber).Number(5).Number(9600).String(port), {port}},
      {Request(kCmdSetPortConfigString).Number(4).String(port).String(u"Mod42"), {port, u"Mod42"}},
      {Request(kCmdDelPortConfig).Number(5).String(port), {port}},
      {Request(kCmdEnumCustomValue).String(port), {port}},
      {Request(kCmdGetCustomValueNumber).String(port).String(key), {port, key}},
      {Request(kCmdGetCustomValueString).String(port).String(key), {port, key}},
      {Request(kCmdGetCustomValueBinary).String(port).String(key), {port, key}},
      {Request(kCmdSetCustomValueNumber).Number(7).String(port).String(key), {port, key}},
      {Request(kCmdSetCustomValueString).String(port).String(key).String(u""), {port, key, u""}},
      {Request(kCmdSetCustomValueBinary).String(port).String(key).Bytes(data, sizeof(data)), {port, key}},
      {Request(kCmdDelCustomValue).String(port).String(key), {port, key}},
      {Request(kCmdGetPortCapabilityValue).Number(21).Number(2).String(port), {port}},
  };
  for (const Case& c : cases) {
    // The loop runs many commands through the same checks, so the trace puts the command into the
    // failure message. A failed ASSERT ends the whole test, not just this case.
    SCOPED_TRACE(c.request.command);
    std::vector<uint8_t> packet;
    ASSERT_EQ(BuildRequest(c.request, &packet), 0u);
    // A fresh object for each case, so nothing left from the previous command can satisfy a check.
    ServiceRequest r;
    ASSERT_EQ(SplitRequest(packet.data(), packet.size(), r), SplitError::kNone);
    EXPECT_EQ(r.command, c.request.command);
    // Both counts are asserted before their loops, which use them as bounds for indexing the two
    // sides.
    ASSERT_EQ(r.numberCount, c.request.numberCount);
    for (uint32_t i = 0; i < r.numberCount; ++i) EXPECT_EQ(r.numbers[i], c.request.numbers[i]);
    ASSERT_EQ(r.stringCount, c.strings.size());
    for (size_t i = 0; i < c.strings.size(); ++i) EXPECT_EQ(r.strings[i], c.strings[i]);
    if (c.request.command == kCmdSetCustomValueBinary) {
      EXPECT_EQ(r.bytes, std::vector<uint8_t>(data, data + sizeof(data)));
    } else {
      // For the other commands nothing may be left over once the strings are split off, so an
      // unexpected tail shows up here.
      EXPECT_TRUE(r.bytes.empty());
    }
  }
}

TEST(SplitRequest, RefusesEveryFrameThatDoesNotFitItsCommand) {
  // A valid frame of 56 bytes: 20 of header, 12 of parameter block, 4 for the number and 20 for
  // the string. The three copies below each change a single byte of it, so the error reported can
  // come from that byte alone.
  const std::string good = RequestFrame(kCmdGetPortConfigNumber, {5}, {u"LMVPRT001"});
  std::string wrongHeader = good;
  // Offset 4 is the lowest byte of the header size, which becomes 21 instead of 20.
  wrongHeader[4] = 21;
  std::string wrongBlock = good;
  // Offset 20 is the first byte after the header, the low byte of the parameter block size: 13
  // instead of 12.
  wrongBlock[20] = 13;
  std::string noNul = good;
  // The last byte is the high half of the closing NUL unit. With 'x' there the unit reads 0x7800,
  // so the string has no end although every size still fits.
  noNul[noNul.size() - 1] = 'x';
  struct Case {
    const char* what;
    std::string frame;
    SplitError error;
    uint32_t command;  // what the refused frame still tells
  };
  // The sizes sit right beside the valid ones. An empty request has 32 bytes, so a length of 33 is
  // one too many. "P" with its NUL takes 4 bytes, so 6 and 2 lie on either side. 0xFFFFFFF0 plus
  // the 32 bytes before the data would wrap to 16 in 32-bit arithmetic and must still be refused.
  // Three data bytes hold 'P' and half a NUL, which counts as a missing NUL, while two zero bytes
  // after a complete string are trailing bytes and not an empty second string.
  const std::vector<Case> cases = {
      {"nothing but a length", U32Bytes(8) + U32Bytes(0), SplitError::kTooShort, 0},
      {"a command but no parameter block", good.substr(0, 24), SplitError::kTooShort, kCmdGetPortConfigNumber},
      {"length field larger than the frame", RequestFrame(kCmdEnumPortName, {}, {}, "", ~0u, 33), SplitError::kLengthMismatch,
       kCmdEnumPortName},
      {"header size", wrongHeader, SplitError::kBadHeader, kCmdGetPortConfigNumber},
      {"parameter block size", wrongBlock, SplitError::kBadHeader, kCmdGetPortConfigNumber},
      {"unknown command", RequestFrame(0x20000015, {}, {}), SplitError::kUnknownCommand, 0x20000015},
      {"command zero", RequestFrame(0, {}, {}), SplitError::kUnknownCommand, 0},
      {"number missing", RequestFrame(kCmdGetPortConfigNumber, {}, {u"LMVPRT001"}), SplitError::kNumberCount,
       kCmdGetPortConfigNumber},
      {"number too many", RequestFrame(kCmdEnumPortName, {1}, {}), SplitError::kNumberCount, kCmdEnumPortName},
      {"data size too large", RequestFrame(kCmdDelPort, {}, {u"P"}, "", 6), SplitError::kDataSize, kCmdDelPort},
      {"data size too small", RequestFrame(kCmdDelPort, {}, {u"P"}, "", 2), SplitError::kDataSize, kCmdDelPort},
      {"data size beyond 32 bits of length", RequestFrame(kCmdDelPort, {}, {u"P"}, "", 0xFFFFFFF0), SplitError::kDataSize,
       kCmdDelPort},
      {"last string without NUL", noNul, SplitError::kMissingNul, kCmdGetPortConfigNumber},
      {"second string missing", RequestFrame(kCmdGetCustomValueNumber, {}, {u"P"}), SplitError::kMissingNul,
       kCmdGetCustomValueNumber},
      {"odd data size", RequestFrame(kCmdDelPort, {}, {}, std::string("P\0\0", 3)), SplitError::kMissingNul, kCmdDelPort},
      {"bytes after the strings", RequestFrame(kCmdDelPort, {}, {u"P"}, std::string("\0\0", 2)),
       SplitError::kTrailingBytes, kCmdDelPort},
      {"binary value of no bytes", RequestFrame(kCmdSetCustomValueBinary, {}, {u"P", u"k"}), SplitError::kNoBytes,
       kCmdSetCustomValueBinary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceRequest r;
    EXPECT_EQ(Split(c.frame, r), c.error);
    // The command is filled in even when the frame is refused, as long as the frame reaches past
    // it. The 8-byte frame ends before offset 16 and leaves it 0.
    EXPECT_EQ(r.command, c.command);
  }
  // The command occupies bytes 16 to 19, so 20 is the smallest size that contains all of it and 19
  // cuts off its last byte.
  EXPECT_FALSE(CanAnswer(19));
  EXPECT_TRUE(CanAnswer(20));
}

TEST(BuildReply, PutsCommandResultAndDataAtTheirOffsets) {
  const std::string name = test::UnitBytes(std::u16string(u"LMVPRT001") + u'\0');
  const std::vector<uint8_t> reply = BuildReply(kCmdAddPort, 0, name.data(), name.size());
  // Seven 32-bit fields make 28 bytes before the data, and the name with its NUL adds 10 units of
  // 2 bytes, so the length field says 48. The second field stays 20, the same header size that
  // requests carry.
  EXPECT_EQ(test::Str(reply), U32Bytes(48) + U32Bytes(20) + U32Bytes(0) + U32Bytes(0) + U32Bytes(kCmdAddPort) +
                                  U32Bytes(0) + U32Bytes(0) + name);

  // A failed operation carries its result and no data, whatever data were offered.
  const std::vector<uint8_t> failed = BuildReply(kCmdGetPortConfigNumber, 0x2000000B, name.data(), name.size());
  // Asserted first because the reads below go up to offset 24 plus 4 bytes, exactly the end of a
  // reply without data.
  ASSERT_EQ(failed.size(), 28u);
  EXPECT_EQ(ReadU32LE(failed.data()), 28u);
  EXPECT_EQ(ReadU32LE(failed.data() + 16), kCmdGetPortConfigNumber);
  EXPECT_EQ(ReadU32LE(failed.data() + 24), 0x2000000Bu);
}

TEST(FrameReader, ReassemblesFramesFromSingleBytesAndSkipsEmptyFrames) {
  const std::string first = RequestFrame(kCmdEnumPortName, {}, {});
  const std::string second = RequestFrame(kCmdDelPort, {}, {u"LMVPRT001"});
  // A keep-alive, length fields with nothing behind them, a frame of 5 bytes, then two requests.
  const std::string stream = test::KeepAliveFrame() + U32Bytes(0) + U32Bytes(3) + U32Bytes(5) + "Z" + first + second;
  CFrameReader reader(kMaxRequestSize);
  std::vector<std::string> frames;
  for (char c : stream) {
    const uint8_t byte = static_cast<uint8_t>(c);
    size_t consumed = 0;
    const CFrameReader::Status status = reader.Feed(&byte, 1, &consumed);
    // Even a byte that completes nothing has to be reported as consumed, because a caller advances
    // by this count.
    ASSERT_EQ(consumed, 1u);
    ASSERT_NE(status, CFrameReader::Status::kTooLarge);
    // The finished frame is taken before the next Feed, so the reader can start on the following
    // one.
    if (status == CFrameReader::Status::kFrame) frames.push_back(test::Str(reader.TakeFrame()));
  }
  // Of the six items in the stream three are real frames: the keep-alive and the two bare length
  // fields must not appear.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], U32Bytes(5) + "Z");
  EXPECT_EQ(frames[1], first);
  EXPECT_EQ(frames[2], second);
  // The stream ends on a frame boundary, so no partly read frame may remain.
  EXPECT_FALSE(reader.InFrame());

  // The same stream in one piece: each Feed stops at the end of a frame.
  const std::vector<uint8_t> bytes = Bytes(stream);
  size_t at = 0;
  std::vector<std::string> again;
  while (at < bytes.size()) {
    size_t consumed = 0;
    if (reader.Feed(bytes.data() + at, bytes.size() - at, &consumed) == CFrameReader::Status::kFrame) {
      again.push_back(test::Str(reader.TakeFrame()));
    }
    // Consumed can be less than what was offered, and the rest is offered again from here. The
    // loop ends because every Feed takes at least one byte.
    at += consumed;
  }
  EXPECT_EQ(again, frames);
}

TEST(FrameReader, StopsAtALengthBeyondTheLimit) {
  CFrameReader reader(1000);
  // Only the length and 4 more bytes are there, so the refusal has to come from the announced
  // length and not from the amount received.
  const std::vector<uint8_t> big = Bytes(U32Bytes(1001) + "rest");
  size_t consumed = 0;
  EXPECT_EQ(reader.Feed(big.data(), big.size(), &consumed), CFrameReader::Status::kTooLarge);
  EXPECT_EQ(reader.AnnouncedLength(), 1001u);
  // The limit itself is allowed: 1000 is accepted, and the reader waits for the remaining 996
  // bytes.
  const std::vector<uint8_t> limit = Bytes(U32Bytes(1000));
  CFrameReader exact(1000);
  EXPECT_EQ(exact.Feed(limit.data(), limit.size(), &consumed), CFrameReader::Status::kNeedMore);
  EXPECT_TRUE(exact.InFrame());
}

// The whole-document requests may be as large as a document; every other command stays under the
// request limit, and is refused as soon as its command field shows it is not one of them.
TEST(FrameReader, LetsOnlyWholeDocumentRequestsPastTheRequestLimit) {
  struct Case {
    const char* name;
    uint32_t length;
    uint32_t command;
    CFrameReader::Status status;
  };
  // The first and last case announce the same 2 MiB and differ only in the command, so the command
  // decides. The middle two are one byte apart and show that the document limit is inclusive.
  const std::vector<Case> cases = {
      {"an apply of 2 MiB", 2u << 20, kCmdApplyConfiguration, CFrameReader::Status::kNeedMore},
      {"an apply at the document limit", kMaxDocumentFrame, kCmdApplyConfiguration, CFrameReader::Status::kNeedMore},
      {"an apply beyond it", kMaxDocumentFrame + 1, kCmdApplyConfiguration, CFrameReader::Status::kTooLarge},
      {"a binary value of 2 MiB", 2u << 20, kCmdSetCustomValueBinary, CFrameReader::Status::kTooLarge},
  };
  for (const Case& c : cases) {
    CFrameReader reader(kMaxRequestSize);
    reader.AllowLargeFrames(kMaxDocumentFrame, IsOwnCommand);
    // Length, 12 zero bytes, then the command at offset 16 and 4 bytes of content: 24 bytes in
    // all. That is just enough to pass the command field, so a large frame can be judged without
    // sending megabytes.
    const std::vector<uint8_t> start = Bytes(U32Bytes(c.length) + std::string(12, '\0') + U32Bytes(c.command) + "more");
    size_t consumed = 0;
    EXPECT_EQ(reader.Feed(start.data(), start.size(), &consumed), c.status) << c.name;
    if (c.status == CFrameReader::Status::kNeedMore) {
      // An accepted start is taken in whole. For a refused frame the count is left unchecked.
      EXPECT_EQ(consumed, start.size()) << c.name;
    }
  }
}

}  // namespace
}  // namespace qlx::service
