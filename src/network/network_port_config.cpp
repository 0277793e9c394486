#include "network/network_port_config.h"

#include <string>

#include "core/result_codes.h"
#include "core/text.h"
#include "log/log_wrapper.h"
#include "network/message.h"
#include "network/receive.h"
#include "network/wire_format.h"
#include "transport/connection_manager.h"
#include "transport/event.h"
#include "transport/packet.h"

namespace qlx {

CNetworkPortConfig::CNetworkPortConfig(CConnectionManager* manager, CReceive* receiver)
    : manager_(manager), receiver_(receiver) {}

CNetworkPortConfig::~CNetworkPortConfig() {
  if (manager_ != nullptr) manager_->Terminate();
  // The manager first: once it is gone no callback can reach the receiver.
  delete manager_;
  manager_ = nullptr;
  delete receiver_;
  receiver_ = nullptr;
}

uint32_t CNetworkPortConfig::Initialize(const char16_t* source, bool /*createIfMissing*/) {
  if (source == nullptr) return QLX_ERR_INVALID_ARGUMENT;
  const std::u16string_view target(source);
  const size_t colon = target.find(u':');
  if (colon == std::u16string_view::npos) return QLX_ERR_INVALID_ARGUMENT;
  if (colon > kMaxHostLength) return QLX_ERR_INVALID_ARGUMENT;
  if (manager_ == nullptr || receiver_ == nullptr) return QLX_ERR_FAILED;
  const std::u16string host(target.substr(0, colon));
  const uint16_t port = static_cast<uint16_t>(ParseSignedDecimal(target.substr(colon + 1)));

  const uint32_t rc = manager_->Initialize();
  if (rc != 0) return rc;
  return manager_->Connect(host.c_str(), port, receiver_, receiver_, &connectionId_, kNoLogId);
}

uint32_t CNetworkPortConfig::SendAndWait(uint32_t command, CPacket* packet) {
  CEvent replyEvent(true, false);
  CEvent connectionEvent(true, false);
  receiver_->BeginWait(&replyEvent, &connectionEvent, command);
  uint32_t rc = manager_->Send(connectionId_, packet, true);
  if (rc == 0) {
    CEvent* events[2] = {&replyEvent, &connectionEvent};
    // Only the reply ends the wait well; a connection event, the time-out or a failed wait do not.
    rc = WaitForAnyEvent(events, 2, kReplyWaitMs) == 0 ? 0 : QLX_ERR_TIMEOUT;
  }
  // From here on a late reply or connection event leaves the two events alone.
  receiver_->EndWait();
  return rc;
}

template <typename ReadReply>
uint32_t CNetworkPortConfig::Call(const Request& request, ReadReply read) {
  if (manager_ == nullptr || receiver_ == nullptr) return QLX_ERR_FAILED;
  CPacket* packet = nullptr;
  uint32_t rc = BuildRequest(request, &packet);
  if (rc != 0) return rc;
  // Without a packet object the manager refuses the send (QLX_ERR_INVALID_ARGUMENT).
  rc = SendAndWait(request.command, packet);
  if (rc == 0) {
    CPacket* reply = receiver_->TakeReply();
    rc = read(reply);
    delete reply;
  }
  delete packet;
  return rc;
}

uint32_t CNetworkPortConfig::EnumPortCapabilityValue(uint32_t propertyId, uint32_t* count, uint32_t* values) {
  return Call(Request(kCmdEnumPortCapabilityValue).Number(propertyId),
              [&](const CPacket* reply) { return ReadReplyNumberList(reply, count, values); });
}

uint32_t CNetworkPortConfig::GetPortCapabilityRange(uint32_t propertyId, uint32_t* minValue, uint32_t* maxValue) {
  return Call(Request(kCmdGetPortCapabilityRange).Number(propertyId),
              [&](const CPacket* reply) { return ReadReplyTwoNumbers(reply, minValue, maxValue); });
}

uint32_t CNetworkPortConfig::GetPortCapabilityDefault(uint32_t propertyId, uint32_t* value) {
  return Call(Request(kCmdGetPortCapabilityDefault).Number(propertyId),
              [&](const CPacket* reply) { return ReadReplyNumber(reply, value); });
}

uint32_t CNetworkPortConfig::GetPortCapabilityValue(const char16_t* portName, uint32_t capabilityId,
                                                    uint32_t selector, uint32_t* value) {
  return Call(Request(kCmdGetPortCapabilityValue).Number(capabilityId).Number(selector).String(portName),
              [&](const CPacket* reply) { return ReadReplyNumber(reply, value); });
}

uint32_t CNetworkPortConfig::EnumPortName(uint32_t* count, char16_t* buffer) {
  return Call(Request(kCmdEnumPortName), [&](const CPacket* reply) { return ReadReplyText(reply, count, buffer); });
}

uint32_t CNetworkPortConfig::AddPort(uint32_t* count, char16_t* buffer) {
  return Call(Request(kCmdAddPort), [&](const CPacket* reply) { return ReadReplyText(reply, count, buffer); });
}

uint32_t CNetworkPortConfig::DelPort(const char16_t* portName) {
  return Call(Request(kCmdDelPort).String(portName), [](const CPacket* reply) { return ReadReplyResult(reply); });
}

uint32_t CNetworkPortConfig::GetPortConfigNumber(const char16_t* portName, uint32_t propertyId, uint32_t* value) {
  return Call(Request(kCmdGetPortConfigNumber).Number(propertyId).String(portName),
              [&](const CPacket* reply) { return ReadReplyNumber(reply, value); });
}

uint32_t CNetworkPortConfig::GetPortConfigString(const char16_t* portName, uint32_t propertyId, uint32_t* count,
                                                 char16_t* buffer) {
  return Call(Request(kCmdGetPortConfigString).Number(propertyId).String(portName),
              [&](const CPacket* reply) { return ReadReplyText(reply, count, buffer); });
}

uint32_t CNetworkPortConfig::SetPortConfigNumber(const char16_t* portName, uint32_t propertyId, uint32_t value) {
  return Call(Request(kCmdSetPortConfigNumber).Number(propertyId).Number(value).String(portName),
              [](const CPacket* reply) { return ReadReplyResult(reply); });
}

uint32_t CNetworkPortConfig::SetPortConfigString(const char16_t* portName, uint32_t propertyId,
                                                 const char16_t* value) {
  return Call(Request(kCmdSetPortConfigString).Number(propertyId).String(portName).String(value),
              [](const CPacket* reply) { return ReadReplyResult(reply); });
}

uint32_t CNetworkPortConfig::DelPortConfig(const char16_t* portName, uint32_t propertyId) {
  return Call(Request(kCmdDelPortConfig).Number(propertyId).String(portName),
              [](const CPacket* reply) { return ReadReplyResult(reply); });
}

uint32_t CNetworkPortConfig::EnumCustomValue(const char16_t* portName, uint32_t* count, char16_t* buffer) {
  return Call(Request(kCmdEnumCustomValue).String(portName),
              [&](const CPacket* reply) { return ReadReplyText(reply, count, buffer); });
}

uint32_t CNetworkPortConfig::GetCustomValueNumber(const char16_t* portName, const char16_t* key, uint32_t* value) {
  return Call(Request(kCmdGetCustomValueNumber).String(portName).String(key),
              [&](const CPacket* reply) { return ReadReplyNumber(reply, value); });
}

uint32_t CNetworkPortConfig::GetCustomValueString(const char16_t* portName, const char16_t* key, uint32_t* count,
                                                  char16_t* buffer) {
  return Call(Request(kCmdGetCustomValueString).String(portName).String(key),
              [&](const CPacket* reply) { return ReadReplyText(reply, count, buffer); });
}

uint32_t CNetworkPortConfig::GetCustomValueBinary(const char16_t* portName, const char16_t* key, uint32_t* size,
                                                  uint8_t* buffer) {
  return Call(Request(kCmdGetCustomValueBinary).String(portName).String(key),
              [&](const CPacket* reply) { return ReadReplyBytes(reply, size, buffer); });
}

uint32_t CNetworkPortConfig::SetCustomValueNumber(const char16_t* portName, const char16_t* key, uint32_t value) {
  return Call(Request(kCmdSetCustomValueNumber).Number(value).String(portName).String(key),
              [](const CPacket* reply) { return ReadReplyResult(reply); });
}

uint32_t CNetworkPortConfig::SetCustomValueString(const char16_t* portName, const char16_t* key,
                                                  const char16_t* value) {
  return Call(Request(kCmdSetCustomValueString).String(portName).String(key).String(value),
              [](const CPacket* reply) { return ReadReplyResult(reply); });
}

uint32_t CNetworkPortConfig::SetCustomValueBinary(const char16_t* portName, const char16_t* key, uint32_t size,
                                                  const uint8_t* data) {
  return Call(Request(kCmdSetCustomValueBinary).String(portName).String(key).Bytes(data, size),
              [](const CPacket* reply) { return ReadReplyResult(reply); });
}

uint32_t CNetworkPortConfig::DelCustomValue(const char16_t* portName, const char16_t* key) {
  return Call(Request(kCmdDelCustomValue).String(portName).String(key),
              [](const CPacket* reply) { return ReadReplyResult(reply); });
}

}  // namespace qlx
