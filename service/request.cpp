/*
 * Turns a received frame into a ServiceRequest and builds the frame that answers it. Splitting
 * checks sizes and counts first and copies numbers, strings and bytes afterwards, so the copying
 * loops can rely on those checks. The functions keep no state between calls, and failures come
 * back as a SplitError whose phrase goes to the log.
 */
#include "request.h"

#include <cstring>

namespace qlx::service {

SplitError SplitRequest(const uint8_t* frame, size_t size, ServiceRequest& request) {
  // The reset matters for a reused object, because the string loop appends to whatever text is
  // there.
  request = ServiceRequest();
  if (frame == nullptr || size < kCommandOffset + 4) return SplitError::kTooShort;
  // Read before the remaining checks, so that a frame rejected by them can still be answered under
  // its own command.
  request.command = ReadU32LE(frame + wire::kCommandOffset);
  if (size < wire::kRequestFixedSize) return SplitError::kTooShort;
  if (ReadU32LE(frame + wire::kLengthOffset) != size) return SplitError::kLengthMismatch;
  if (ReadU32LE(frame + wire::kHeaderSizeOffset) != wire::kHeaderSize ||
      ReadU32LE(frame + wire::kParameterBlockSizeOffset) != wire::kParameterBlockSize) {
    return SplitError::kBadHeader;
  }
  const CommandInfo* layout = FindCommand(request.command);
  if (layout == nullptr) return SplitError::kUnknownCommand;
  const uint32_t n = ReadU32LE(frame + wire::kNumberCountOffset);
  // Equality with the table also bounds n: numbers has two places, so no row may ask for more.
  if (n != layout->numbers) return SplitError::kNumberCount;
  const uint64_t d = ReadU32LE(frame + wire::kDataSizeOffset);
  // 4ull makes the sum 64-bit, so a data size near 2^32 cannot wrap round to match. With n = 2 and
  // d = 10, the frame must be 18 bytes longer than the fixed part.
  if (wire::kRequestFixedSize + 4ull * n + d != size) return SplitError::kDataSize;

  request.numberCount = n;
  for (uint32_t i = 0; i < n; ++i) request.numbers[i] = ReadU32LE(frame + wire::kNumbersOffset + 4 * i);

  const uint8_t* data = frame + wire::kNumbersOffset + 4 * n;
  size_t at = 0;
  for (uint32_t s = 0; s < layout->strings; ++s) {
    std::u16string& text = request.strings[s];
    for (;;) {
      // Needs both bytes of a unit: with d = 5 and at = 4, the odd last byte ends in kMissingNul.
      // A lone NUL gives an empty string.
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
    // The value has no terminator or count of its own; it is whatever follows the last string.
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
  // An error reply carries no data, even if the caller passed some.
  if (result != 0 || data == nullptr) size = 0;
  std::vector<uint8_t> reply(kReplyFixedSize + size, 0);
  // The length counts its own field too, as SplitRequest demands of requests.
  WriteU32LE(reply.data() + wire::kLengthOffset, static_cast<uint32_t>(reply.size()));
  WriteU32LE(reply.data() + wire::kHeaderSizeOffset, wire::kHeaderSize);
  WriteU32LE(reply.data() + kCommandOffset, command);
  WriteU32LE(reply.data() + wire::kReplyResultOffset, result);
  if (size > 0) std::memcpy(reply.data() + kReplyDataOffset, data, size);
  return reply;
}

}  // namespace qlx::service
