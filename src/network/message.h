// Building the request of a command and reading its reply (layouts in protocol.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "network/protocol.h"

namespace qlx {

// What a request carries, in the order of the command: up to two numbers, up to three strings
// and, for SetCustomValueBinary, bytes after the strings.
struct Request {
  explicit Request(uint32_t commandCode) : command(commandCode) {}
  Request& Number(uint32_t value) {
    if (numberCount < wire::kMaxNumbers) numbers[numberCount] = value;
    ++numberCount;
    return *this;
  }
  Request& String(const char16_t* text) {
    if (stringCount < wire::kMaxStrings) strings[stringCount] = text;
    ++stringCount;
    return *this;
  }
  Request& Bytes(const uint8_t* data, uint32_t size) {
    bytes = data;
    byteCount = size;
    return *this;
  }

  uint32_t command;
  uint32_t numbers[wire::kMaxNumbers] = {};
  uint32_t numberCount = 0;
  const char16_t* strings[wire::kMaxStrings] = {};
  uint32_t stringCount = 0;
  const uint8_t* bytes = nullptr;
  uint32_t byteCount = 0;
};

// Builds the message of a request, length field included, into *message.
// 0; QLX_ERR_FAILED when the memory for the message could not be obtained or the message would
// not fit its 32-bit length; QLX_ERR_INVALID_ARGUMENT for a missing string, missing bytes or too
// many numbers or strings. Nothing is sent either way.
uint32_t BuildRequest(const Request& request, std::vector<uint8_t>* message);

// Reading a reply (a whole frame, length field included) that answers the pending command. Every
// reader returns the reply's result when it is not 0, leaving the outputs untouched; 0 after
// writing the whole value to the outputs; or QLX_ERR_FAILED without touching anything when the
// reply is too short for what it must carry (under 28 bytes for any reply, 32 for one number, 36
// for two), when a text or name list has an odd number of bytes (a text cannot end in half a
// unit, so such a reply is refused rather than cut), or when a text does not end in its NUL unit,
// or a non-empty name list not in the two NUL units that close its last name and the list (a
// caller reading it as a C string would run past the buffer), and when no memory could be had
// for the value.
using Reply = std::vector<uint8_t>;

// true when the frame answers `command`: one request is outstanding per connection, so the
// command field alone pairs a reply with it. A frame too short to carry a command answers none.
bool AnswersCommand(const Reply& frame, uint32_t command);

// No reply data.
uint32_t ReadReplyResult(const Reply& reply);
// One number at offset 28.
uint32_t ReadReplyNumber(const Reply& reply, uint32_t* value);
// Two numbers at offsets 28 and 32.
uint32_t ReadReplyTwoNumbers(const Reply& reply, uint32_t* first, uint32_t* second);
// A list of numbers: (length - 28) / 4 of them; bytes after the last whole one are ignored.
uint32_t ReadReplyNumberList(const Reply& reply, std::vector<uint32_t>& values);
// A text: the (length - 28) / 2 units but its closing NUL, unit for unit (a NUL among them too).
uint32_t ReadReplyText(const Reply& reply, std::u16string& text);
// A name list: the names, each ended by its NUL; no units, no names. TextUnits and NameListUnits
// (core/buffer_contract.h) give back exactly the units read.
uint32_t ReadReplyNameList(const Reply& reply, std::vector<std::u16string>& names);
// Bytes: the length - 28 of them, unchanged.
uint32_t ReadReplyBytes(const Reply& reply, std::vector<uint8_t>& bytes);

}  // namespace qlx
