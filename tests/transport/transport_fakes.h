// Test doubles of the transport: a connection over a byte string, and sinks that record.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/result_codes.h"
#include "transport/connection.h"
#include "transport/packet.h"
#include "transport/receive_events.h"

namespace qlx::test {

// Bytes "arrive" when the test feeds them; sends are recorded or fail on request.
class FakeConnection : public CConnection {
 public:
  // The optional counter goes up when the object is destroyed, so a test can check that its owner
  // really deleted it. The counter must outlive the connection.
  explicit FakeConnection(std::atomic<int>* deleted = nullptr) : deleted_(deleted) {}
  ~FakeConnection() override {
    if (deleted_ != nullptr) deleted_->fetch_add(1);
  }

  void Feed(const std::string& bytes) {
    std::lock_guard<std::mutex> guard(mutex);
    incoming += bytes;
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> guard(mutex);
    return sent;
  }

  uint32_t Connect() override {
    SetState(kStateConnected);
    return connectResult;
  }
  void Attach(uintptr_t) override { SetState(kStateConnected); }
  void Close() override {
    closes.fetch_add(1);
    SetState(kStateClosed);
    CConnection::Close();
  }
  void SetWakeEvent(CEvent*) override {}
  uint32_t SendInternal(CPacket* packet, bool) override {
    // A forced error returns before anything is recorded, so Sent() holds only the packets that
    // were accepted.
    if (sendResult.load() != 0) return sendResult.load();
    std::lock_guard<std::mutex> guard(mutex);
    // Only the first part of a packet is copied; a second part would not show up in Sent().
    sent.emplace_back(reinterpret_cast<const char*>(packet->First()), packet->FirstSize());
    return 0;
  }
  // Having nothing to read is a success with 0 bytes, not an error. Fed bytes stay in the string
  // while readPos moves on: after feeding 10 bytes, reads of size 4 give 4, 4, 2 and then 0.
  uint32_t ReceiveInternal(uint8_t* buffer, uint32_t size, uint32_t* received) override {
    if (receiveResult.load() != 0) return receiveResult.load();
    std::lock_guard<std::mutex> guard(mutex);
    const size_t n = std::min<size_t>(size, incoming.size() - readPos);
    if (n > 0) std::memcpy(buffer, incoming.data() + readPos, n);
    readPos += n;
    *received = static_cast<uint32_t>(n);
    return 0;
  }
  uint32_t GetMaxReceiveSize() override { return maxReceive; }

  using CConnection::SetState;

  uint32_t connectResult = 0;
  std::atomic<uint32_t> sendResult{0};
  std::atomic<uint32_t> receiveResult{0};
  // The largest 32-bit value, so no frame is too long unless a test lowers it.
  uint32_t maxReceive = 0xFFFFFFFFu;
  std::atomic<int> closes{0};

 private:
  std::atomic<int>* deleted_;
  std::mutex mutex;
  std::string incoming;
  size_t readPos = 0;
  std::vector<std::string> sent;
};

// One object serves as both sinks. The getters return copies made under the lock, so a test can
// look at them while another thread still delivers.
class RecordingSink : public IReceiveEvent, public IConnectionEvent {
 public:
  uint32_t OnReceive(uint32_t, CPacket* packet) override {
    std::lock_guard<std::mutex> guard(mutex);
    packets.emplace_back(reinterpret_cast<const char*>(packet->First()), packet->FirstSize());
    // The sink owns the packet it is given; the caller must not touch it after OnReceive.
    delete packet;
    return receiveAnswer;
  }
  uint32_t OnConnectionEvent(uint32_t, uint32_t event) override {
    std::lock_guard<std::mutex> guard(mutex);
    events.push_back(event);
    // Only a loss gets the configurable answer; other events are answered with 0.
    return event == kConnectionLost ? lostAnswer : 0;
  }
  std::vector<std::string> Packets() {
    std::lock_guard<std::mutex> guard(mutex);
    return packets;
  }
  std::vector<uint32_t> Events() {
    std::lock_guard<std::mutex> guard(mutex);
    return events;
  }

  uint32_t receiveAnswer = 0;
  uint32_t lostAnswer = 0;

 private:
  std::mutex mutex;
  std::vector<std::string> packets;
  std::vector<uint32_t> events;
};

// A packet that owns a copy of the bytes.
inline CPacket* PacketOf(const std::string& bytes) {
  // The caller receives a raw pointer and has to pass the packet on or delete it.
  uint8_t* data = CPacket::AllocateBytes(bytes.size());
  std::memcpy(data, bytes.data(), bytes.size());
  return new CPacket(data, static_cast<uint32_t>(bytes.size()), nullptr, 0, true);
}

}  // namespace qlx::test
