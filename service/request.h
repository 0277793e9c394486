// The service's side of the wire format: splitting a request frame into its command, numbers,
// strings and bytes, and building the reply frame.
//
// Request frame (every integer unsigned 32-bit little-endian, no padding):
//
//   offset  size   field
//   0       4      length of the whole frame, this field included: 32 + 4 * n + d
//   4       4      header size, 20
//   8       8      reserved
//   16      4      command (ServiceCommand)
//   20      4      parameter block size, 12
//   24      4      n, the count of numbers (as the command requires: 0, 1 or 2)
//   28      4      d, the size of the data area in bytes
//   32      4 * n  the numbers
//   32+4n   d      the strings, UTF-16LE, each ending in its NUL unit, one after the other; for
//                  SetCustomValueBinary the bytes of the value follow the two strings
//
// Reply frame:
//
//   0       4      length of the whole frame: 28 + size of the reply data
//   4       4      header size, 20
//   8       8      reserved, 0
//   16      4      the command of the request answered
//   20      4      reserved, 0
//   24      4      result code
//   28      ...    reply data, only with result 0: numbers, or text and name lists in UTF-16LE
//                  with their terminating NULs, or bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qlx::service {

// Offsets and sizes of the request and reply frames.
constexpr size_t kLengthOffset = 0;
constexpr size_t kHeaderSizeOffset = 4;
constexpr size_t kCommandOffset = 16;
constexpr size_t kParameterSizeOffset = 20;
constexpr size_t kNumberCountOffset = 24;
constexpr size_t kDataSizeOffset = 28;
constexpr size_t kNumbersOffset = 32;
constexpr size_t kResultOffset = 24;
constexpr size_t kReplyDataOffset = 28;

constexpr uint32_t kHeaderSize = 20;
constexpr uint32_t kParameterBlockSize = 12;
constexpr size_t kRequestFixedSize = 32;
constexpr size_t kReplyFixedSize = 28;

static_assert(kHeaderSize == kCommandOffset + 4, "the header ends with the command");
static_assert(kCommandOffset + 4 + kParameterBlockSize == kNumbersOffset, "the parameter block ends at the numbers");
static_assert(kResultOffset + 4 == kReplyDataOffset, "the reply data follow the result");
static_assert(kReplyFixedSize == kReplyDataOffset && kRequestFixedSize == kNumbersOffset, "fixed parts");

// The largest frame that the service reads. The largest real request is a binary custom value,
// which the property files cannot hand back beyond 4092 bytes; a longer announced length is not
// a request.
constexpr uint32_t kMaxRequestSize = 1u << 20;

// The command codes, named after the operation each one asks for.
enum ServiceCommand : uint32_t {
  kEnumPortCapabilityValue = 0x20000001,
  kGetPortCapabilityRange = 0x20000002,
  kGetPortCapabilityDefault = 0x20000003,
  kEnumPortName = 0x20000004,
  kAddPort = 0x20000005,
  kDelPort = 0x20000006,
  kGetPortConfigNumber = 0x20000007,
  kGetPortConfigString = 0x20000008,
  kSetPortConfigNumber = 0x20000009,
  kSetPortConfigString = 0x2000000A,
  kDelPortConfig = 0x2000000B,
  kEnumCustomValue = 0x2000000C,
  kGetCustomValueNumber = 0x2000000D,
  kGetCustomValueString = 0x2000000E,
  kGetCustomValueBinary = 0x2000000F,
  kSetCustomValueNumber = 0x20000010,
  kSetCustomValueString = 0x20000011,
  kSetCustomValueBinary = 0x20000012,
  kDelCustomValue = 0x20000013,
  kGetPortCapabilityValue = 0x20000014,
};

// What a command carries: its numbers, its strings, and whether bytes follow the strings.
struct CommandLayout {
  uint32_t command;
  uint32_t numbers;
  uint32_t strings;
  bool bytes;
};
// The layout of a known command, or nullptr.
const CommandLayout* FindCommand(uint32_t command);

// One request, split. Strings are in the order of the command (port name, key, value).
struct ServiceRequest {
  uint32_t command = 0;
  uint32_t numberCount = 0;
  uint32_t numbers[2] = {0, 0};
  uint32_t stringCount = 0;
  std::u16string strings[3];
  std::vector<uint8_t> bytes;
};

enum class SplitError {
  kNone,
  kTooShort,        // shorter than the fixed part
  kLengthMismatch,  // the length field differs from the frame's size
  kBadHeader,       // header size or parameter block size not as above
  kUnknownCommand,
  kNumberCount,     // not the count of numbers that the command carries
  kDataSize,        // the data size disagrees with the frame's length
  kMissingNul,      // a string runs to the end of the data area without its NUL
  kTrailingBytes,   // bytes after the last string of a command without bytes
  kNoBytes,         // SetCustomValueBinary without any byte of value
};

// Splits a whole frame (length field included). On kNone `request` holds the parts; otherwise
// `request.command` holds the command when the frame was long enough to carry one (0 if not).
SplitError SplitRequest(const uint8_t* frame, size_t size, ServiceRequest& request);
// A short English phrase for a split error, for the service's log.
const char* SplitErrorText(SplitError error);

// true when a reply can be sent for a frame that did not split: it carries a command field.
inline bool CanAnswer(size_t frameSize) { return frameSize >= kCommandOffset + 4; }

// The reply frame for `command` with `result` and, for result 0, the reply data.
std::vector<uint8_t> BuildReply(uint32_t command, uint32_t result, const void* data = nullptr, size_t size = 0);

// Little-endian reading and writing at any alignment.
uint32_t ReadU32(const uint8_t* p);
void WriteU32(uint8_t* p, uint32_t value);

}  // namespace qlx::service
