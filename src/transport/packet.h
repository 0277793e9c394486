// CPacket, one whole message in memory, and the frame that carries it on the wire.
//
// Frame (both directions, every transport):
//   offset 0, 4 bytes  total length of the frame in bytes, these 4 included, u32 little-endian
//   offset 4           the message (its layout is the protocol's, not the transport's)
// A frame of length 4 carries nothing: the TCP transport sends it as its keep-alive, and a
// receiver skips every frame of length 4 or less after its 4 length bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qlx {

constexpr uint32_t kFrameLengthSize = 4;
constexpr uint32_t kKeepAliveFrameLength = 4;
// The largest frame a client accepts (16 MiB): a longer announced length is treated as a broken
// peer rather than allocated.
constexpr uint32_t kMaxClientFrameSize = 16u * 1024u * 1024u;

inline uint32_t ReadU32LE(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

inline void WriteU32LE(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

// A message as one or two byte ranges sent one after the other. Every packet this library builds
// or receives owns a single range holding the whole frame, length field included; the second
// range stays empty (nullptr, 0).
//
// Ownership: with `owns` set the packet frees both ranges (which must come from AllocateBytes)
// when it is destroyed. Who owns the packet itself passes explicitly: a packet sent immediately
// stays the sender's, a queued one belongs to the connection, a delivered one to the sink.
class CPacket {
 public:
  CPacket(uint8_t* first, uint32_t firstSize, uint8_t* second, uint32_t secondSize, bool owns)
      : first_(first), firstSize_(firstSize), second_(second), secondSize_(secondSize), owns_(owns) {}
  virtual ~CPacket();
  CPacket(const CPacket&) = delete;
  CPacket& operator=(const CPacket&) = delete;

  const uint8_t* First() const { return first_; }
  uint8_t* First() { return first_; }
  uint32_t FirstSize() const { return firstSize_; }
  const uint8_t* Second() const { return second_; }
  uint32_t SecondSize() const { return secondSize_; }
  bool Owns() const { return owns_; }

  // Zero-filled bytes for a range (nullptr when memory is short or size is 0), and their release.
  static uint8_t* AllocateBytes(size_t size);
  static void FreeBytes(uint8_t* bytes);

 private:
  uint8_t* first_;
  uint32_t firstSize_;
  uint8_t* second_;
  uint32_t secondSize_;
  bool owns_;
};

}  // namespace qlx
