// CNetworkPortConfig: the back-end for a target "host:port". Every operation is one request to the
// service and its result is the result in the service's reply.
//
// Life: the factory constructs it with a new connection manager and reply receiver (both owned from
// then on) and calls Initialize; the export calls one operation; the destructor terminates the
// manager (closing the connection and stopping its threads) and destroys both. Nothing is kept
// between calls and no request is ever sent twice.
//
// Threads: the operation runs on the caller's thread, which writes the request itself and then
// waits at most 3000 ms for the reply event or the connection event; the reply arrives on the
// manager's receive thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/port_config.h"

namespace qlx {

class CConnectionManager;
class CPacket;
class CReceive;
struct Request;

class CNetworkPortConfig : public IPortConfig {
 public:
  static constexpr uint32_t kReplyWaitMs = 3000;
  // Longest host part of a target, in UTF-16 units.
  static constexpr size_t kMaxHostLength = 255;

  // Takes ownership of both (either may be null: Initialize then fails with QLX_ERR_FAILED).
  CNetworkPortConfig(CConnectionManager* manager, CReceive* receiver);
  ~CNetworkPortConfig() override;
  CNetworkPortConfig(const CNetworkPortConfig&) = delete;
  CNetworkPortConfig& operator=(const CNetworkPortConfig&) = delete;

  // source is the target: the host is the text before the first ':' (empty: the service on this
  // machine through its pipe), the port the text after it read as a wide-string integer (leading
  // white space and a sign accepted, saturated to 32 bits, 0 without digits) and cut to 16 bits.
  // createIfMissing has no meaning here. 0, QLX_ERR_INVALID_ARGUMENT (no target, no ':', a host
  // over 255 units), or the manager's code (QLX_ERR_FAILED, QLX_ERR_CONNECT_FAILED).
  uint32_t Initialize(const char16_t* source, bool createIfMissing) override;

  // The operations: results as the reply carries them, the buffer contract for data of variable
  // size, QLX_ERR_TIMEOUT when no matching reply came within 3000 ms or the connection reported an
  // event meanwhile, QLX_ERR_FAILED for a reply too short for its outputs (see network/message.h).
  uint32_t EnumPortCapabilityValue(uint32_t propertyId, uint32_t* count, uint32_t* values) override;
  uint32_t GetPortCapabilityRange(uint32_t propertyId, uint32_t* minValue, uint32_t* maxValue) override;
  uint32_t GetPortCapabilityDefault(uint32_t propertyId, uint32_t* value) override;
  uint32_t GetPortCapabilityValue(const char16_t* portName, uint32_t capabilityId, uint32_t selector,
                                  uint32_t* value) override;
  uint32_t EnumPortName(uint32_t* count, char16_t* buffer) override;
  uint32_t AddPort(uint32_t* count, char16_t* buffer) override;
  uint32_t DelPort(const char16_t* portName) override;
  uint32_t GetPortConfigNumber(const char16_t* portName, uint32_t propertyId, uint32_t* value) override;
  uint32_t GetPortConfigString(const char16_t* portName, uint32_t propertyId, uint32_t* count,
                               char16_t* buffer) override;
  uint32_t SetPortConfigNumber(const char16_t* portName, uint32_t propertyId, uint32_t value) override;
  uint32_t SetPortConfigString(const char16_t* portName, uint32_t propertyId, const char16_t* value) override;
  uint32_t DelPortConfig(const char16_t* portName, uint32_t propertyId) override;
  uint32_t EnumCustomValue(const char16_t* portName, uint32_t* count, char16_t* buffer) override;
  uint32_t GetCustomValueNumber(const char16_t* portName, const char16_t* key, uint32_t* value) override;
  uint32_t GetCustomValueString(const char16_t* portName, const char16_t* key, uint32_t* count,
                                char16_t* buffer) override;
  uint32_t GetCustomValueBinary(const char16_t* portName, const char16_t* key, uint32_t* size,
                                uint8_t* buffer) override;
  uint32_t SetCustomValueNumber(const char16_t* portName, const char16_t* key, uint32_t value) override;
  uint32_t SetCustomValueString(const char16_t* portName, const char16_t* key, const char16_t* value) override;
  uint32_t SetCustomValueBinary(const char16_t* portName, const char16_t* key, uint32_t size,
                                const uint8_t* data) override;
  uint32_t DelCustomValue(const char16_t* portName, const char16_t* key) override;

 private:
  // Sends the request on the calling thread and waits for its reply: 0 (the reply is stored in the
  // receiver), the manager's send result, or QLX_ERR_TIMEOUT. The packet stays the caller's.
  uint32_t SendAndWait(uint32_t command, CPacket* packet);
  // Builds the request, sends it, waits, and hands the reply to `read` (which returns the result).
  template <typename ReadReply>
  uint32_t Call(const Request& request, ReadReply read);

  CConnectionManager* manager_;
  CReceive* receiver_;
  uint32_t connectionId_ = 0;
};

}  // namespace qlx
