// The request and reply messages of the service protocol.
//
// All integers are unsigned 32-bit little-endian; text is UTF-16LE, each string followed by one
// NUL unit (2 x (characters + 1) bytes); no alignment, no padding. A message travels as one frame
// whose first 4 bytes are its total length (see transport/frame_reader.h).
//
// Request:
//   0   length                32 + 4 x n + d, this field included
//   4   header size           20 (offsets 0 to 19)
//   8   reserved              0
//   12  reserved              0
//   16  command               ServiceCommand
//   20  parameter block size  12 (offsets 20 to 31)
//   24  number count          n (0, 1 or 2)
//   28  data size             d
//   32  numbers               n values, in the order of the command
//   32 + 4n  data area        the strings in the order of the command, each with its NUL, one
//                             after the other; for SetCustomValueBinary the caller's bytes follow
//                             the two strings unchanged (d minus the strings is their count)
//
// Reply, as the client reads it:
//   0   length                the whole reply, this field included
//   4   (12 bytes)            not read
//   16  command               must be the command of the pending request
//   20  (4 bytes)             not read
//   24  result                0 or a result code, returned to the caller unchanged
//   28  reply data            read only when result is 0: one number (28), two numbers (28, 32),
//                             a list of numbers, a text or a name list (UTF-16 units with their
//                             NULs), or bytes, up to the end of the reply
//
// Command codes and result codes are separate number spaces even where their values coincide:
// offset 16 always holds a command, offset 24 of a reply always a result.
#pragma once

#include <cstdint>

namespace qlx {

enum ServiceCommand : uint32_t {
  kCmdEnumPortCapabilityValue = 0x20000001,
  kCmdGetPortCapabilityRange = 0x20000002,
  kCmdGetPortCapabilityDefault = 0x20000003,
  kCmdEnumPortName = 0x20000004,
  kCmdAddPort = 0x20000005,
  kCmdDelPort = 0x20000006,
  kCmdGetPortConfigNumber = 0x20000007,
  kCmdGetPortConfigString = 0x20000008,
  kCmdSetPortConfigNumber = 0x20000009,
  kCmdSetPortConfigString = 0x2000000A,
  kCmdDelPortConfig = 0x2000000B,
  kCmdEnumCustomValue = 0x2000000C,
  kCmdGetCustomValueNumber = 0x2000000D,
  kCmdGetCustomValueString = 0x2000000E,
  kCmdGetCustomValueBinary = 0x2000000F,
  kCmdSetCustomValueNumber = 0x20000010,
  kCmdSetCustomValueString = 0x20000011,
  kCmdSetCustomValueBinary = 0x20000012,
  kCmdDelCustomValue = 0x20000013,
  // Slot 5 of the back-end interface, but the last code.
  kCmdGetPortCapabilityValue = 0x20000014,
};

namespace wire {

// Request.
constexpr uint32_t kLengthOffset = 0;
constexpr uint32_t kHeaderSizeOffset = 4;
constexpr uint32_t kReserved1Offset = 8;
constexpr uint32_t kReserved2Offset = 12;
constexpr uint32_t kCommandOffset = 16;
constexpr uint32_t kParameterBlockSizeOffset = 20;
constexpr uint32_t kNumberCountOffset = 24;
constexpr uint32_t kDataSizeOffset = 28;
constexpr uint32_t kNumbersOffset = 32;

constexpr uint32_t kHeaderSize = 20;
constexpr uint32_t kParameterBlockSize = 12;
constexpr uint32_t kRequestFixedSize = kHeaderSize + kParameterBlockSize;
constexpr uint32_t kMaxNumbers = 2;
constexpr uint32_t kMaxStrings = 3;

// Reply.
constexpr uint32_t kReplyResultOffset = 24;
constexpr uint32_t kReplyDataOffset = 28;
// Shortest replies: one that carries a result, and the fixed outputs of the number forms.
constexpr uint32_t kReplyMinSize = kReplyDataOffset;
constexpr uint32_t kReplyOneNumberSize = kReplyDataOffset + 4;
constexpr uint32_t kReplyTwoNumbersSize = kReplyDataOffset + 8;

static_assert(kHeaderSizeOffset == kLengthOffset + 4 && kReserved1Offset == kHeaderSizeOffset + 4 &&
                  kReserved2Offset == kReserved1Offset + 4 && kCommandOffset == kReserved2Offset + 4,
              "request header fields are consecutive u32 values");
static_assert(kCommandOffset + 4 == kHeaderSize, "the header ends after the command");
static_assert(kParameterBlockSizeOffset == kHeaderSize && kNumberCountOffset == kParameterBlockSizeOffset + 4 &&
                  kDataSizeOffset == kNumberCountOffset + 4,
              "the parameter block follows the header");
static_assert(kNumbersOffset == kHeaderSize + kParameterBlockSize, "numbers follow the parameter block");
static_assert(kReplyResultOffset + 4 == kReplyDataOffset, "reply data follow the result");
static_assert(kReplyMinSize == 28 && kReplyOneNumberSize == 32 && kReplyTwoNumbersSize == 36,
              "reply sizes of the number forms");

}  // namespace wire

}  // namespace qlx
