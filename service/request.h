// The service's side of the protocol (network/protocol.h, where the layouts and the command
// table stand): splitting a request frame into its command, numbers, strings and bytes by the
// command's row of the table, and building the reply frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/little_endian.h"
#include "network/protocol.h"

namespace qlx::service {

using wire::kCommandOffset;
using wire::kReplyDataOffset;
constexpr size_t kReplyFixedSize = wire::kReplyDataOffset;

// The largest frame that the service reads. The largest real request is a binary custom value,
// which the property files cannot hand back beyond 4092 bytes; a longer announced length is not
// a request.
constexpr uint32_t kMaxRequestSize = 1u << 20;

// One request, split. Strings are in the order of the command (port name, key, value).
struct ServiceRequest {
  uint32_t command = 0;
  uint32_t numberCount = 0;
  uint32_t numbers[2] = {0, 0};
  uint32_t stringCount = 0;
  std::u16string strings[3];
  std::vector<uint8_t> bytes;
  // When the service read the frame (milliseconds of std::chrono::steady_clock); 0: not known.
  uint64_t receivedMs = 0;
};

enum class SplitError {
  kNone,
  kTooShort,        // shorter than the fixed part
  kLengthMismatch,  // the length field differs from the frame's size
  kBadHeader,       // header size or parameter block size not as above
  kUnknownCommand,
  kNumberCount,    // not the count of numbers that the command carries
  kDataSize,       // the data size disagrees with the frame's length
  kMissingNul,     // a string runs to the end of the data area without its NUL
  kTrailingBytes,  // bytes after the last string of a command without bytes
  kNoBytes,        // SetCustomValueBinary without any byte of value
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

}  // namespace qlx::service
