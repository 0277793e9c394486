#include "request.h"

#include <cstring>

namespace qlx::service {

namespace {

// Numbers and strings in the order the operations take them (see the command codes).
constexpr CommandLayout kCommands[] = {
    {kEnumPortCapabilityValue, 1, 0, false},   // propertyId
    {kGetPortCapabilityRange, 1, 0, false},    // propertyId
    {kGetPortCapabilityDefault, 1, 0, false},  // propertyId
    {kEnumPortName, 0, 0, false},
    {kAddPort, 0, 0, false},
    {kDelPort, 0, 1, false},                 // portName
    {kGetPortConfigNumber, 1, 1, false},     // propertyId; portName
    {kGetPortConfigString, 1, 1, false},     // propertyId; portName
    {kSetPortConfigNumber, 2, 1, false},     // propertyId, value; portName
    {kSetPortConfigString, 1, 2, false},     // propertyId; portName, value
    {kDelPortConfig, 1, 1, false},           // propertyId; portName
    {kEnumCustomValue, 0, 1, false},         // portName
    {kGetCustomValueNumber, 0, 2, false},    // portName, key
    {kGetCustomValueString, 0, 2, false},    // portName, key
    {kGetCustomValueBinary, 0, 2, false},    // portName, key
    {kSetCustomValueNumber, 1, 2, false},    // value; portName, key
    {kSetCustomValueString, 0, 3, false},    // portName, key, value
    {kSetCustomValueBinary, 0, 2, true},     // portName, key, then the bytes
    {kDelCustomValue, 0, 2, false},          // portName, key
    {kGetPortCapabilityValue, 2, 1, false},  // capabilityId, selector; portName
};

}  // namespace

uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void WriteU32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

const CommandLayout* FindCommand(uint32_t command) {
  for (const CommandLayout& layout : kCommands) {
    if (layout.command == command) return &layout;
  }
  return nullptr;
}

SplitError SplitRequest(const uint8_t* frame, size_t size, ServiceRequest& request) {
  request = ServiceRequest();
  if (frame == nullptr || size < kCommandOffset + 4) return SplitError::kTooShort;
  request.command = ReadU32(frame + kCommandOffset);
  if (size < kRequestFixedSize) return SplitError::kTooShort;
  if (ReadU32(frame + kLengthOffset) != size) return SplitError::kLengthMismatch;
  if (ReadU32(frame + kHeaderSizeOffset) != kHeaderSize ||
      ReadU32(frame + kParameterSizeOffset) != kParameterBlockSize) {
    return SplitError::kBadHeader;
  }
  const CommandLayout* layout = FindCommand(request.command);
  if (layout == nullptr) return SplitError::kUnknownCommand;
  const uint32_t n = ReadU32(frame + kNumberCountOffset);
  if (n != layout->numbers) return SplitError::kNumberCount;
  const uint64_t d = ReadU32(frame + kDataSizeOffset);
  if (kRequestFixedSize + 4ull * n + d != size) return SplitError::kDataSize;

  request.numberCount = n;
  for (uint32_t i = 0; i < n; ++i) request.numbers[i] = ReadU32(frame + kNumbersOffset + 4 * i);

  const uint8_t* data = frame + kNumbersOffset + 4 * n;
  size_t at = 0;
  for (uint32_t s = 0; s < layout->strings; ++s) {
    std::u16string& text = request.strings[s];
    for (;;) {
      if (at + 2 > d) return SplitError::kMissingNul;
      const char16_t unit = static_cast<char16_t>(data[at] | (data[at + 1] << 8));
      at += 2;
      if (unit == u'\0') break;
      text.push_back(unit);
    }
  }
  request.stringCount = layout->strings;
  if (layout->bytes) {
    if (at == d) return SplitError::kNoBytes;
    request.bytes.assign(data + at, data + d);
  } else if (at != d) {
    return SplitError::kTrailingBytes;
  }
  return SplitError::kNone;
}

const char* SplitErrorText(SplitError error) {
  switch (error) {
    case SplitError::kNone:
      return "split";
    case SplitError::kTooShort:
      return "frame too short";
    case SplitError::kLengthMismatch:
      return "length field differs from the frame";
    case SplitError::kBadHeader:
      return "header or parameter block size wrong";
    case SplitError::kUnknownCommand:
      return "unknown command";
    case SplitError::kNumberCount:
      return "wrong count of numbers";
    case SplitError::kDataSize:
      return "data size disagrees with the length";
    case SplitError::kMissingNul:
      return "string without its NUL";
    case SplitError::kTrailingBytes:
      return "bytes after the last string";
    case SplitError::kNoBytes:
      return "binary value without bytes";
  }
  return "unknown error";
}

std::vector<uint8_t> BuildReply(uint32_t command, uint32_t result, const void* data, size_t size) {
  if (result != 0 || data == nullptr) size = 0;
  std::vector<uint8_t> reply(kReplyFixedSize + size, 0);
  WriteU32(reply.data() + kLengthOffset, static_cast<uint32_t>(reply.size()));
  WriteU32(reply.data() + kHeaderSizeOffset, kHeaderSize);
  WriteU32(reply.data() + kCommandOffset, command);
  WriteU32(reply.data() + kResultOffset, result);
  if (size > 0) std::memcpy(reply.data() + kReplyDataOffset, data, size);
  return reply;
}

}  // namespace qlx::service
