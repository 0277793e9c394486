// CNetworkPortConfig: the back-end for a target "host:port". Every operation is one request to the
// service and its result is the result in the service's reply.
//
// Life: OpenNetworkPortConfig (network/network_backend.h) constructs it and calls Initialize,
// which opens the call's one connection (TCP, or the local pipe for an empty host); the export
// calls one operation; the destructor closes the connection. Nothing is kept between calls and no request is ever sent twice.
//
// Threads: none of its own. The operation runs on the caller's thread, which writes the request
// and then reads frames until the reply to its command has come, for at most 3000 ms. Frames of
// another command are dropped; the peer closing the connection, or announcing a frame over
// 16 MiB, ends the wait at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/port_config.h"
#include "transport/channel.h"

namespace qlx {

struct Request;

class CNetworkPortConfig : public IPortConfig {
 public:
  static constexpr uint32_t kReplyWaitMs = 3000;
  // Longest host part of a target, in UTF-16 units.
  static constexpr size_t kMaxHostLength = 255;

  CNetworkPortConfig();
  ~CNetworkPortConfig() override;
  CNetworkPortConfig(const CNetworkPortConfig&) = delete;
  CNetworkPortConfig& operator=(const CNetworkPortConfig&) = delete;

  // source is the target: the host is the text before the first ':' (empty: the service on this
  // machine through its pipe), the port the text after it read as a wide-string integer (leading
  // white space and a sign accepted, saturated to 32 bits, 0 without digits) and cut to 16 bits.
  // createIfMissing has no meaning here. 0, QLX_ERR_INVALID_ARGUMENT (no target, no ':', a host
  // over 255 units), or the connection's code (QLX_ERR_FAILED, QLX_ERR_CONNECT_FAILED).
  uint32_t Initialize(const char16_t* source, bool createIfMissing) override;
  // The reading of the target that Initialize opens: 0 with the host (empty for the pipe) and the
  // port, or QLX_ERR_INVALID_ARGUMENT as above.
  static uint32_t ReadTarget(const char16_t* source, std::u16string* host, uint16_t* port);

  // The operations: results and values as the reply carries them, QLX_ERR_TIMEOUT when no matching reply came within 3000 ms or the connection was lost
  // meanwhile, QLX_ERR_FAILED for a reply too short for its outputs or a text without its NUL
  // (see network/message.h).
  uint32_t EnumPortCapabilityValue(uint32_t propertyId, std::vector<uint32_t>& values) override;
  uint32_t GetPortCapabilityRange(uint32_t propertyId, uint32_t* minValue, uint32_t* maxValue) override;
  uint32_t GetPortCapabilityDefault(uint32_t propertyId, uint32_t* value) override;
  uint32_t GetPortCapabilityValue(const char16_t* portName, uint32_t capabilityId, uint32_t selector,
                                  uint32_t* value) override;
  uint32_t EnumPortName(Names& names) override;
  // The service adds the port whatever `room` says.
  uint32_t AddPort(uint32_t room, std::u16string& name) override;
  uint32_t DelPort(const char16_t* portName) override;
  uint32_t GetPortConfigNumber(const char16_t* portName, uint32_t propertyId, uint32_t* value) override;
  uint32_t GetPortConfigString(const char16_t* portName, uint32_t propertyId, std::u16string& value) override;
  uint32_t SetPortConfigNumber(const char16_t* portName, uint32_t propertyId, uint32_t value) override;
  uint32_t SetPortConfigString(const char16_t* portName, uint32_t propertyId, const char16_t* value) override;
  uint32_t DelPortConfig(const char16_t* portName, uint32_t propertyId) override;
  uint32_t EnumCustomValue(const char16_t* portName, Names& keys) override;
  uint32_t GetCustomValueNumber(const char16_t* portName, const char16_t* key, uint32_t* value) override;
  uint32_t GetCustomValueString(const char16_t* portName, const char16_t* key, std::u16string& value) override;
  uint32_t GetCustomValueBinary(const char16_t* portName, const char16_t* key, std::vector<uint8_t>& bytes) override;
  uint32_t SetCustomValueNumber(const char16_t* portName, const char16_t* key, uint32_t value) override;
  uint32_t SetCustomValueString(const char16_t* portName, const char16_t* key, const char16_t* value) override;
  uint32_t SetCustomValueBinary(const char16_t* portName, const char16_t* key, uint32_t size,
                                const uint8_t* data) override;
  uint32_t DelCustomValue(const char16_t* portName, const char16_t* key) override;

  // A whole-document request of this project's own (network/protocol.h): waits up to `waitMs`
  // for the reply, which may be as large as kMaxDocumentFrame, and hands back its result and, for
  // result 0, its data. `sent` tells whether the request left: a failure before it did changed
  // nothing on the service.
  uint32_t CallWholeDocument(const Request& request, uint32_t waitMs, std::string& data, bool& sent);

  // Why the connection or the last call failed, beside the code that the call returned (see
  // transport/link_failure.h): a lost connection and a reply that did not come in time both
  // return QLX_ERR_TIMEOUT, and this tells them apart.
  const LinkFault& Fault() const { return channel_.Fault(); }

  // A request whose replies keep coming (WatchConfiguration): SendRaw writes a built request,
  // NextReply reads the next reply to `command` by `deadline`: its result, with the reply data
  // in `data` when it is 0; QLX_ERR_TIMEOUT when none came, with `closed` set when the
  // connection ended.
  uint32_t SendRaw(const std::vector<uint8_t>& message);
  uint32_t NextReply(uint32_t command, uint32_t deadline, uint32_t maxFrame, std::string& data, bool& closed);

 private:
  // Builds the request, sends it, reads frames until the reply to its command (or the end of the
  // wait) and hands the reply to `read`, which returns the result.
  template <typename ReadReply>
  uint32_t Call(const Request& request, ReadReply read, uint32_t waitMs = kReplyWaitMs,
                uint32_t maxFrame = 0, bool* sent = nullptr);

  CChannel channel_;
  bool open_ = false;
};

}  // namespace qlx
