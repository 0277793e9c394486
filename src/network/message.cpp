/*
 * Turns a Request into the bytes of one message, and picks the result and the value out of a reply
 * frame. BuildRequest checks and measures everything first, then allocates the message and fills
 * it front to back: fixed fields, numbers, strings, bytes. On the reply side the value readers go
 * through ReadReplyResult before they look at the data, because that call also proves the frame
 * long enough for the data helpers. Lists and texts are built aside and swapped into the output at
 * the end. No state is kept between calls.
 */
#include "network/message.h"

#include <cstring>
#include <new>

#include "core/result_codes.h"
#include "core/text.h"
#include "core/little_endian.h"

namespace qlx {

// ---- requests -----------------------------------------------------------------------------

uint32_t BuildRequest(const Request& request, std::vector<uint8_t>* out) {
  if (out == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  // The request must carry what its row of the protocol table says, no more and no less.
  const CommandInfo* command = FindCommand(request.command);
  // Request::Number and String go on counting once their arrays are full but store nothing more,
  // so the limits tested here stop an overfull request before the loops below index past the
  // arrays. The null test on command has to stay ahead of the comparisons that read its row.
  if (request.numberCount > wire::kMaxNumbers || request.stringCount > wire::kMaxStrings || command == nullptr ||
      request.numberCount != command->numbers || request.stringCount != command->strings ||
      (request.byteCount != 0 && !command->bytes)) {
    return QLX_ERR_INVALID_ARGUMENT;
  }
  if (request.byteCount != 0 && request.bytes == nullptr) return QLX_ERR_INVALID_ARGUMENT;

  // Sizes in 64 bits: a caller's binary value of nearly 4 GiB must not wrap the length.
  size_t units[wire::kMaxStrings] = {};
  uint64_t dataSize = request.byteCount;
  for (uint32_t i = 0; i < request.stringCount; ++i) {
    if (request.strings[i] == nullptr) return QLX_ERR_INVALID_ARGUMENT;
    // The NUL is counted too: "LMVPRT001" takes 10 units, so 20 bytes of data.
    units[i] = Length16(request.strings[i]) + 1;
    dataSize += 2 * static_cast<uint64_t>(units[i]);
  }
  const uint64_t numbersSize = 4 * static_cast<uint64_t>(request.numberCount);
  const uint64_t length = wire::kRequestFixedSize + numbersSize + dataSize;
  // With 0xFFFFFFF0 value bytes and one 20-byte name the data alone comes to 0x100000004, which 32
  // bits would have cut to 4.
  if (length > 0xFFFFFFFFu) return QLX_ERR_FAILED;

  try {
    out->assign(static_cast<size_t>(length), 0);
  } catch (const std::bad_alloc&) {
    return QLX_ERR_FAILED;
  }
  uint8_t* message = out->data();
  WriteU32LE(message + wire::kLengthOffset, static_cast<uint32_t>(length));
  WriteU32LE(message + wire::kHeaderSizeOffset, wire::kHeaderSize);
  WriteU32LE(message + wire::kCommandOffset, request.command);
  WriteU32LE(message + wire::kParameterBlockSizeOffset, wire::kParameterBlockSize);
  WriteU32LE(message + wire::kNumberCountOffset, request.numberCount);
  // The data size covers the strings and the bytes but not the numbers, which have their own
  // count; the length field covers everything.
  WriteU32LE(message + wire::kDataSizeOffset, static_cast<uint32_t>(dataSize));
  uint8_t* p = message + wire::kNumbersOffset;
  for (uint32_t i = 0; i < request.numberCount; ++i, p += 4) WriteU32LE(p, request.numbers[i]);
  for (uint32_t i = 0; i < request.stringCount; ++i) {
    // The NUL unit is already there: the message is zero-filled.
    for (size_t u = 0; u + 1 < units[i]; ++u, p += 2) {
      const char16_t c = request.strings[i][u];
      p[0] = static_cast<uint8_t>(c);
      p[1] = static_cast<uint8_t>(c >> 8);
    }
    p += 2;
  }
  // p now stands just after the last string's NUL. The test keeps a null pointer, which is allowed
  // when there are no bytes, away from memcpy.
  if (request.byteCount != 0) std::memcpy(p, request.bytes, request.byteCount);
  return 0;
}

// ---- replies ------------------------------------------------------------------------------

namespace {

// QLX_ERR_FAILED when `read` runs out of memory, 0 otherwise.
template <typename Read>
uint32_t AllocationFailed(Read&& read) {
  try {
    read();
  } catch (const std::bad_alloc&) {
    return QLX_ERR_FAILED;
  }
  return 0;
}

// The reply's result; false when it has none (too short).
bool ReplyResult(const Reply& reply, uint32_t* result) {
  if (reply.size() < wire::kReplyMinSize) return false;
  *result = ReadU32LE(reply.data() + wire::kReplyResultOffset);
  return true;
}

// Valid only after ReadReplyResult has returned 0: for a frame shorter than the data offset the
// subtraction would wrap to a huge size.
uint32_t DataSize(const Reply& reply) { return static_cast<uint32_t>(reply.size() - wire::kReplyDataOffset); }

const uint8_t* Data(const Reply& reply) { return reply.data() + wire::kReplyDataOffset; }

// Low byte first on any machine: the bytes 34 12 give 0x1234.
char16_t UnitAt(const uint8_t* p) { return static_cast<char16_t>(p[0] | (static_cast<uint32_t>(p[1]) << 8)); }

// The units of a text (closingNuls 1) or a name list (2), which end in that many NULs; an empty
// list (no units at all) is allowed, an empty text is not.
uint32_t ReadUnits(const Reply& reply, std::u16string& units, uint32_t closingNuls) {
  if (const uint32_t rc = ReadReplyResult(reply)) return rc;
  if (DataSize(reply) % 2 != 0) return QLX_ERR_FAILED;
  const uint32_t count = DataSize(reply) / 2;
  const uint8_t* data = Data(reply);
  const bool emptyList = closingNuls == 2 && count == 0;
  if (!emptyList) {
    // Has to come before the loop, where count - closingNuls would wrap if there were fewer units
    // than NULs. An empty text is refused here, and so is a list of a single unit.
    if (count < closingNuls) return QLX_ERR_FAILED;
    for (uint32_t i = count - closingNuls; i < count; ++i) {
      if (UnitAt(data + 2 * i) != 0) return QLX_ERR_FAILED;
    }
  }
  return AllocationFailed([&] {
    // Filled aside and swapped in, so that units keeps its old content when the memory cannot be
    // had.
    std::u16string read(count, u'\0');
    for (uint32_t i = 0; i < count; ++i) read[i] = UnitAt(data + 2 * i);
    units.swap(read);
  });
}

}  // namespace

bool AnswersCommand(const Reply& frame, uint32_t command) {
  return frame.size() >= wire::kCommandOffset + 4 && ReadU32LE(frame.data() + wire::kCommandOffset) == command;
}

// A reply too short to hold a result and a reply whose result is QLX_ERR_FAILED look the same to
// the caller.
uint32_t ReadReplyResult(const Reply& reply) {
  uint32_t result = 0;
  return ReplyResult(reply, &result) ? result : QLX_ERR_FAILED;
}

uint32_t ReadReplyNumber(const Reply& reply, uint32_t* value) {
  if (const uint32_t rc = ReadReplyResult(reply)) return rc;
  if (reply.size() < wire::kReplyOneNumberSize) return QLX_ERR_FAILED;
  // A null pointer is accepted: the caller then learns only the result code.
  if (value != nullptr) *value = ReadU32LE(Data(reply));
  return 0;
}

uint32_t ReadReplyTwoNumbers(const Reply& reply, uint32_t* first, uint32_t* second) {
  if (const uint32_t rc = ReadReplyResult(reply)) return rc;
  if (reply.size() < wire::kReplyTwoNumbersSize) return QLX_ERR_FAILED;
  if (first != nullptr) *first = ReadU32LE(Data(reply));
  if (second != nullptr) *second = ReadU32LE(Data(reply) + 4);
  return 0;
}

uint32_t ReadReplyNumberList(const Reply& reply, std::vector<uint32_t>& values) {
  if (const uint32_t rc = ReadReplyResult(reply)) return rc;
  return AllocationFailed([&] {
    // The division drops a partial number: 10 data bytes give 2 numbers.
    std::vector<uint32_t> read(DataSize(reply) / 4);
    for (size_t i = 0; i < read.size(); ++i) read[i] = ReadU32LE(Data(reply) + 4 * i);
    values.swap(read);
  });
}

uint32_t ReadReplyText(const Reply& reply, std::u16string& text) {
  std::u16string units;
  const uint32_t rc = ReadUnits(reply, units, 1);
  if (rc != 0) return rc;
  // ReadUnits has checked that a last unit exists and is NUL, so the string is not empty here.
  units.pop_back();
  text.swap(units);
  return 0;
}

uint32_t ReadReplyNameList(const Reply& reply, std::vector<std::u16string>& names) {
  std::u16string units;
  const uint32_t rc = ReadUnits(reply, units, 2);
  if (rc != 0) return rc;
  return AllocationFailed([&] {
    // For the units A, NUL, B, NUL, NUL the first pass finds its end at 1 and the second, starting
    // at 2, at 3; at 4 only the closing NUL is left and the loop stops with two names. Two NULs
    // alone give one empty name.
    std::vector<std::u16string> read;
    // Without the closing NUL, every name ends in its own.
    for (size_t at = 0; at + 1 < units.size();) {
      // Always finds a NUL, because ReadUnits has made sure that the last unit is one.
      const size_t end = units.find(u'\0', at);
      read.emplace_back(units, at, end - at);
      at = end + 1;
    }
    names.swap(read);
  });
}

uint32_t ReadReplyBytes(const Reply& reply, std::vector<uint8_t>& bytes) {
  if (const uint32_t rc = ReadReplyResult(reply)) return rc;
  return AllocationFailed([&] { bytes.assign(Data(reply), Data(reply) + DataSize(reply)); });
}

}  // namespace qlx
