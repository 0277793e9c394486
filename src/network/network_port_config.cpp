/*
 * Carries out the port operations by sending each as one request over a channel and waiting for
 * the frame that answers it. Initialize splits the target and opens the channel; until that has
 * succeeded the operations return QLX_ERR_NOT_CONNECTED. An operation packs its arguments into a
 * Request and gives Call a reader from message.h; Call builds, writes and waits, so the operations
 * differ only in command, arguments and reader. SendRaw and NextReply offer the two halves
 * separately, for a caller that keeps its own deadline.
 */
#include "network/network_port_config.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/ip_text.h"
#include "core/result_codes.h"
#include "network/network_backend.h"
#include "core/text.h"
#include "network/message.h"
#include "platform/sync.h"
#include "transport/frame_reader.h"

namespace qlx {

CNetworkPortConfig::CNetworkPortConfig() = default;
CNetworkPortConfig::~CNetworkPortConfig() = default;

// Writes host and port only after the checks have passed, so a refused target leaves both outputs
// as they were. The host limit counts UTF-16 units.
uint32_t CNetworkPortConfig::ReadTarget(const char16_t* source, std::u16string* host, uint16_t* port) {
  if (source == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  const std::u16string_view target(source);
  // "HOST:PORT" splits at the first ':'; "[IPV6]:PORT" names an IPv6 address.
  std::u16string_view hostText;
  std::u16string_view portText;
  if (!SplitTarget(target, &hostText, &portText)) return QLX_ERR_INVALID_ARGUMENT;
  if (hostText.size() > kMaxHostLength) return QLX_ERR_INVALID_ARGUMENT;
  *host = std::u16string(hostText);
  *port = static_cast<uint16_t>(ParseSignedDecimal(portText));
  return 0;
}

uint32_t CNetworkPortConfig::Initialize(const char16_t* source, bool /*createIfMissing*/) {
  std::u16string host;
  uint16_t port = 0;
  const uint32_t read = ReadTarget(source, &host, &port);
  if (read != 0) return read;
  const uint32_t opened = channel_.Open(host, port);
  // A target that ReadTarget refuses has already returned, so the flag changes only when a
  // connection was tried. Call, SendRaw and NextReply test it before they touch the channel.
  open_ = opened == 0;
  return opened;
}

// Sends one request and returns what `read` makes of the first frame that carries the request's
// command. A closed object and a request that BuildRequest refuses both return before anything is
// written, so a null string passed to an operation ends in QLX_ERR_INVALID_ARGUMENT without any
// traffic.
template <typename ReadReply>
uint32_t CNetworkPortConfig::Call(const Request& request, ReadReply read, uint32_t waitMs, uint32_t maxFrame,
                                  bool* sent) {
  if (!open_) return QLX_ERR_NOT_CONNECTED;
  std::vector<uint8_t> message;
  uint32_t rc = BuildRequest(request, &message);
  if (rc != 0) return rc;
  // Set before the write, because a write that fails may already have put out part of the message.
  // Once it is true, a failure code no longer means that nothing was sent.
  if (sent != nullptr) *sent = true;
  rc = channel_.WriteAll(message.data(), message.size());
  if (rc != 0) return rc;
  // Starts after the write and is fixed for the whole wait, so frames dropped below do not extend
  // it. The sum is kept in 32 bits and may wrap: tick 0xFFFFFF00 plus 512 ms gives 0x100.
  const uint32_t deadline = platform::TickCount() + waitMs;
  for (;;) {
    Reply reply;
    // Any read failure becomes QLX_ERR_TIMEOUT, whatever code ReadFrame gave; NextReply is the one
    // that also reports a closed connection. A maxFrame of 0 selects kMaxClientFrameSize.
    if (channel_.ReadFrame(deadline, maxFrame != 0 ? maxFrame : kMaxClientFrameSize, &reply) != 0) {
      return QLX_ERR_TIMEOUT;
    }
    // Any other frame is dropped and the wait goes on.
    if (AnswersCommand(reply, request.command)) return read(reply);
  }
}

uint32_t CNetworkPortConfig::CallWholeDocument(const Request& request, uint32_t waitMs, std::string& data,
                                              bool& sent) {
  // Call only ever sets the flag to true, so it is cleared here for the paths that return before
  // the write.
  sent = false;
  return Call(
      request,
      [&](const Reply& reply) {
        const uint32_t rc = ReadReplyResult(reply);
        // QLX_OK means the frame has at least the minimum reply size, so the data offset lies
        // within it; a reply with nothing after its result gives an empty string. With any other
        // result data keeps its old content.
        if (rc == QLX_OK) data.assign(reply.begin() + wire::kReplyDataOffset, reply.end());
        return rc;
      },
      waitMs, kMaxDocumentFrame, &sent);
}

// Writes the message as given, without BuildRequest's checks and without waiting. The caller
// supplies all of it, length field included, and can collect the answer with NextReply.
uint32_t CNetworkPortConfig::SendRaw(const std::vector<uint8_t>& message) {
  if (!open_) return QLX_ERR_NOT_CONNECTED;
  return channel_.WriteAll(message.data(), message.size());
}

// Takes a point on the tick clock that Call's deadline uses, not a duration, so several calls can
// share one deadline. Frames for other commands are dropped on the way.
uint32_t CNetworkPortConfig::NextReply(uint32_t command, uint32_t deadline, uint32_t maxFrame, std::string& data,
                                       bool& closed) {
  closed = !open_;
  // Unlike SendRaw, this answers QLX_ERR_TIMEOUT on an object that is not open; closed tells that
  // case from a wait that ran out.
  if (closed) return QLX_ERR_TIMEOUT;
  for (;;) {
    Reply reply;
    if (channel_.ReadFrame(deadline, maxFrame, &reply, &closed) != 0) return QLX_ERR_TIMEOUT;
    if (!AnswersCommand(reply, command)) continue;
    const uint32_t rc = ReadReplyResult(reply);
    if (rc == QLX_OK) data.assign(reply.begin() + wire::kReplyDataOffset, reply.end());
    return rc;
  }
}

uint32_t CNetworkPortConfig::EnumPortCapabilityValue(uint32_t propertyId, std::vector<uint32_t>& values) {
  // The temporary Request lives until Call returns. It holds only pointers to the caller's strings
  // and bytes, which BuildRequest copies into the message before the write.
  return Call(Request(kCmdEnumPortCapabilityValue).Number(propertyId),
              [&](const Reply& reply) { return ReadReplyNumberList(reply, values); });
}

uint32_t CNetworkPortConfig::GetPortCapabilityRange(uint32_t propertyId, uint32_t* minValue, uint32_t* maxValue) {
  return Call(Request(kCmdGetPortCapabilityRange).Number(propertyId),
              [&](const Reply& reply) { return ReadReplyTwoNumbers(reply, minValue, maxValue); });
}

uint32_t CNetworkPortConfig::GetPortCapabilityDefault(uint32_t propertyId, uint32_t* value) {
  return Call(Request(kCmdGetPortCapabilityDefault).Number(propertyId),
              [&](const Reply& reply) { return ReadReplyNumber(reply, value); });
}

uint32_t CNetworkPortConfig::GetPortCapabilityValue(const char16_t* portName, uint32_t capabilityId,
                                                    uint32_t selector, uint32_t* value) {
  // Numbers and strings go into separate arrays and the message puts the numbers first, so only
  // the order within each kind matters: capabilityId before selector.
  return Call(Request(kCmdGetPortCapabilityValue).Number(capabilityId).Number(selector).String(portName),
              [&](const Reply& reply) { return ReadReplyNumber(reply, value); });
}

uint32_t CNetworkPortConfig::EnumPortName(Names& names) {
  return Call(Request(kCmdEnumPortName), [&](const Reply& reply) { return ReadReplyNameList(reply, names); });
}

uint32_t CNetworkPortConfig::AddPort(uint32_t /*room*/, std::u16string& name) {
  return Call(Request(kCmdAddPort), [&](const Reply& reply) { return ReadReplyText(reply, name); });
}

uint32_t CNetworkPortConfig::DelPort(const char16_t* portName) {
  return Call(Request(kCmdDelPort).String(portName), [](const Reply& reply) { return ReadReplyResult(reply); });
}

uint32_t CNetworkPortConfig::GetPortConfigNumber(const char16_t* portName, uint32_t propertyId, uint32_t* value) {
  return Call(Request(kCmdGetPortConfigNumber).Number(propertyId).String(portName),
              [&](const Reply& reply) { return ReadReplyNumber(reply, value); });
}

uint32_t CNetworkPortConfig::GetPortConfigString(const char16_t* portName, uint32_t propertyId,
                                                 std::u16string& value) {
  return Call(Request(kCmdGetPortConfigString).Number(propertyId).String(portName),
              [&](const Reply& reply) { return ReadReplyText(reply, value); });
}

uint32_t CNetworkPortConfig::SetPortConfigNumber(const char16_t* portName, uint32_t propertyId, uint32_t value) {
  // propertyId has to come before value: both are plain numbers, so a swap would still pass
  // BuildRequest's count check.
  return Call(Request(kCmdSetPortConfigNumber).Number(propertyId).Number(value).String(portName),
              [](const Reply& reply) { return ReadReplyResult(reply); });
}

uint32_t CNetworkPortConfig::SetPortConfigString(const char16_t* portName, uint32_t propertyId,
                                                 const char16_t* value) {
  // The same holds for the strings: the port name goes before the text.
  return Call(Request(kCmdSetPortConfigString).Number(propertyId).String(portName).String(value),
              [](const Reply& reply) { return ReadReplyResult(reply); });
}

uint32_t CNetworkPortConfig::DelPortConfig(const char16_t* portName, uint32_t propertyId) {
  return Call(Request(kCmdDelPortConfig).Number(propertyId).String(portName),
              [](const Reply& reply) { return ReadReplyResult(reply); });
}

uint32_t CNetworkPortConfig::EnumCustomValue(const char16_t* portName, Names& keys) {
  return Call(Request(kCmdEnumCustomValue).String(portName),
              [&](const Reply& reply) { return ReadReplyNameList(reply, keys); });
}

uint32_t CNetworkPortConfig::GetCustomValueNumber(const char16_t* portName, const char16_t* key, uint32_t* value) {
  return Call(Request(kCmdGetCustomValueNumber).String(portName).String(key),
              [&](const Reply& reply) { return ReadReplyNumber(reply, value); });
}

uint32_t CNetworkPortConfig::GetCustomValueString(const char16_t* portName, const char16_t* key,
                                                  std::u16string& value) {
  return Call(Request(kCmdGetCustomValueString).String(portName).String(key),
              [&](const Reply& reply) { return ReadReplyText(reply, value); });
}

uint32_t CNetworkPortConfig::GetCustomValueBinary(const char16_t* portName, const char16_t* key,
                                                  std::vector<uint8_t>& bytes) {
  // A reply without data bytes is a success with an empty value.
  return Call(Request(kCmdGetCustomValueBinary).String(portName).String(key),
              [&](const Reply& reply) { return ReadReplyBytes(reply, bytes); });
}

uint32_t CNetworkPortConfig::SetCustomValueNumber(const char16_t* portName, const char16_t* key, uint32_t value) {
  return Call(Request(kCmdSetCustomValueNumber).Number(value).String(portName).String(key),
              [](const Reply& reply) { return ReadReplyResult(reply); });
}

uint32_t CNetworkPortConfig::SetCustomValueString(const char16_t* portName, const char16_t* key,
                                                  const char16_t* value) {
  // Uses all three string slots of a Request; a fourth would be counted but not stored, and
  // BuildRequest would refuse the request.
  return Call(Request(kCmdSetCustomValueString).String(portName).String(key).String(value),
              [](const Reply& reply) { return ReadReplyResult(reply); });
}

uint32_t CNetworkPortConfig::SetCustomValueBinary(const char16_t* portName, const char16_t* key, uint32_t size,
                                                  const uint8_t* data) {
  // Size 0 is accepted even with null data; null data with any other size is refused before the
  // write. The bytes get no count of their own: the message's data size covers port name, key and
  // value together.
  return Call(Request(kCmdSetCustomValueBinary).String(portName).String(key).Bytes(data, size),
              [](const Reply& reply) { return ReadReplyResult(reply); });
}

uint32_t CNetworkPortConfig::DelCustomValue(const char16_t* portName, const char16_t* key) {
  return Call(Request(kCmdDelCustomValue).String(portName).String(key),
              [](const Reply& reply) { return ReadReplyResult(reply); });
}

uint32_t OpenNetworkPortConfig(const char16_t* target, IPortConfig** config) {
  // With nothrow, a failed allocation reaches HandOverInitialized as a null pointer instead of
  // leaving this function as an exception.
  return HandOverInitialized(std::unique_ptr<IPortConfig>(new (std::nothrow) CNetworkPortConfig()), target, false,
                             config);
}

}  // namespace qlx
