// The client's reading of replies: an arbitrary frame offered as the answer to a waiting command,
// then read in the form of that command and handed over as the exports do, with an arbitrary
// capacity (or no buffer).
// Properties: a frame answers the command exactly when it carries its code; nothing is read
// beyond the reply; a reply too short for its form, an odd text, or a text or name list that does
// not end in its NULs is refused with nothing written; a non-zero result comes back unchanged with nothing written;
// the buffer contract holds (needed size stored; on too small a capacity the buffer untouched;
// on success exactly the reply data copied and nothing beyond it).
//
// Input: byte 0 the command (modulo the 20 commands), bytes 1-4 the capacity, byte 5 flags (bit 0:
// no buffer, bit 1: the command field made to match), then the frame.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/buffer_contract.h"
#include "core/result_codes.h"
#include "fuzz_check.h"
#include "network/message.h"
#include "core/little_endian.h"
#include "network/protocol.h"

namespace {

using namespace qlx;

// The form each command's reply is read in comes from the protocol table.
using Form = ReplyForm;

constexpr uint8_t kSentinel = 0xA5;
constexpr uint32_t kMaxCapacity = 8192;

uint32_t U32(const std::vector<uint8_t>& bytes, size_t offset) { return ReadU32LE(bytes.data() + offset); }

bool AllSentinel(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != kSentinel) return false;
  }
  return true;
}

// Reads `reply` in `form`; checks the outcome against the bytes of the frame.
void ReadAndCheck(const Reply& reply, const std::vector<uint8_t>& frame, Form form, uint32_t capacity, bool noBuffer) {
  const size_t size = frame.size();
  const bool hasResult = size >= wire::kReplyMinSize;
  const uint32_t result = hasResult ? U32(frame, wire::kReplyResultOffset) : 0;
  const size_t dataSize = hasResult ? size - wire::kReplyDataOffset : 0;

  if (form == Form::kNone) {
    const uint32_t rc = ReadReplyResult(reply);
    FUZZ_CHECK(rc == (hasResult ? result : QLX_ERR_FAILED));
    return;
  }
  if (form == Form::kNumber || form == Form::kTwoNumbers) {
    uint32_t values[2] = {0x5A5A5A5Au, 0x5A5A5A5Au};
    const uint32_t rc = form == Form::kNumber ? ReadReplyNumber(reply, &values[0])
                                              : ReadReplyTwoNumbers(reply, &values[0], &values[1]);
    const size_t minimum = form == Form::kNumber ? wire::kReplyOneNumberSize : wire::kReplyTwoNumbersSize;
    if (!hasResult || (result == 0 && size < minimum)) {
      FUZZ_CHECK(rc == QLX_ERR_FAILED && values[0] == 0x5A5A5A5Au && values[1] == 0x5A5A5A5Au);
    } else if (result != 0) {
      FUZZ_CHECK(rc == result && values[0] == 0x5A5A5A5Au && values[1] == 0x5A5A5A5Au);
    } else {
      FUZZ_CHECK(rc == 0 && values[0] == U32(frame, 28));
      if (form == Form::kTwoNumbers) FUZZ_CHECK(values[1] == U32(frame, 32));
    }
    return;
  }

  const bool units = form == Form::kText || form == Form::kNameList;
  const size_t unit = form == Form::kNumberList ? 4 : units ? 2 : 1;
  std::vector<uint8_t> storage(static_cast<size_t>(capacity) * unit + 1, kSentinel);
  uint8_t* buffer = noBuffer ? nullptr : storage.data();
  uint32_t count = capacity;
  uint32_t rc = 0;
  // Read as the network back-end reads it, then handed over as the export hands it to its caller.
  switch (form) {
    case Form::kNumberList: {
      std::vector<uint32_t> values;
      rc = ReadReplyNumberList(reply, values);
      if (rc == 0) rc = Deliver(values, &count, reinterpret_cast<uint32_t*>(buffer));
      break;
    }
    case Form::kText: {
      std::u16string text;
      rc = ReadReplyText(reply, text);
      if (rc == 0) rc = Deliver(TextUnits(text), &count, reinterpret_cast<char16_t*>(buffer));
      break;
    }
    case Form::kNameList: {
      std::vector<std::u16string> names;
      rc = ReadReplyNameList(reply, names);
      if (rc == 0) rc = Deliver(NameListUnits(names), &count, reinterpret_cast<char16_t*>(buffer));
      break;
    }
    default: {
      std::vector<uint8_t> bytes;
      rc = ReadReplyBytes(reply, bytes);
      if (rc == 0) rc = Deliver(bytes, &count, buffer);
      break;
    }
  }
  // The NULs that must close a text (one) or a non-empty name list (two).
  bool terminated = true;
  if (units && hasResult && result == 0 && dataSize % 2 == 0) {
    const size_t count16 = dataSize / 2;
    const size_t closing = form == Form::kText ? 1 : count16 == 0 ? 0 : 2;
    terminated = count16 >= closing;
    for (size_t i = count16 - (terminated ? closing : 0); terminated && i < count16; ++i) {
      terminated = frame[wire::kReplyDataOffset + 2 * i] == 0 && frame[wire::kReplyDataOffset + 2 * i + 1] == 0;
    }
  }
  if (!hasResult || (result == 0 && units && (dataSize % 2 != 0 || !terminated))) {
    FUZZ_CHECK(rc == QLX_ERR_FAILED && count == capacity && AllSentinel(storage.data(), storage.size()));
    return;
  }
  if (result != 0) {
    FUZZ_CHECK(rc == result && count == capacity && AllSentinel(storage.data(), storage.size()));
    return;
  }
  const size_t needed = dataSize / unit;
  FUZZ_CHECK(count == needed);
  if (noBuffer || capacity < needed) {
    FUZZ_CHECK(rc == QLX_ERR_BUFFER_TOO_SMALL && AllSentinel(storage.data(), storage.size()));
    return;
  }
  FUZZ_CHECK(rc == 0);
  const size_t copied = needed * unit;
  FUZZ_CHECK(std::memcmp(storage.data(), frame.data() + wire::kReplyDataOffset, copied) == 0);
  FUZZ_CHECK(AllSentinel(storage.data() + copied, storage.size() - copied));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const CommandInfo& command = kCommands[data[0] % kCommandCount];
  const uint32_t capacity = ReadU32LE(data + 1) % (kMaxCapacity + 1);
  const bool noBuffer = (data[5] & 1) != 0;
  std::vector<uint8_t> frame(data + 6, data + size);
  // As the frame parser hands it over: the length field is the frame's size.
  if (frame.size() >= 4) WriteU32LE(frame.data(), static_cast<uint32_t>(frame.size()));
  if ((data[5] & 2) != 0 && frame.size() >= wire::kCommandOffset + 4) {
    WriteU32LE(frame.data() + wire::kCommandOffset, command.code);
  }

  const bool matches =
      frame.size() >= wire::kCommandOffset + 4 && U32(frame, wire::kCommandOffset) == command.code;
  FUZZ_CHECK(AnswersCommand(frame, command.code) == matches);
  if (!matches) return 0;
  ReadAndCheck(frame, frame, command.reply, capacity, noBuffer);
  return 0;
}
