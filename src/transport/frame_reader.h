// The frame of the service protocol and its reassembly, shared by the library and the service.
//
// Frame (both directions, every transport):
//   offset 0, 4 bytes  total length of the frame in bytes, these 4 included, u32 little-endian
//   offset 4           the message (its layout is the protocol's, see network/protocol.h)
// A frame of length 4 carries nothing: it is the keep-alive. A reader consumes a length field of
// 4 or less and skips it; no frame results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qlx {

constexpr uint32_t kFrameLengthSize = 4;
constexpr uint32_t kKeepAliveFrameLength = 4;
// The largest frame the library accepts (16 MiB): a longer announced length is a broken peer
// rather than something to allocate.
constexpr uint32_t kMaxClientFrameSize = 16u * 1024u * 1024u;

// Collects the bytes of one stream into whole frames, whatever pieces they arrive in.
class CFrameReader {
 public:
  explicit CFrameReader(uint32_t maxFrameSize) : maxFrameSize_(maxFrameSize) {}

  enum class Status {
    kNeedMore,  // every byte was consumed and no frame is complete
    kFrame,     // a frame is complete (TakeFrame); bytes after it are not yet consumed
    kTooLarge,  // the length field announces more than the maximum: the stream cannot go on
  };

  // Consumes bytes up to the end of the next complete frame; *consumed says how many. The memory
  // of a frame is reserved when its length field is complete (std::bad_alloc escapes).
  Status Feed(const uint8_t* data, size_t size, size_t* consumed);
  // The completed frame, length field included; the reader starts on the next one.
  std::vector<uint8_t> TakeFrame();
  // true while a frame (or its length field) has begun but is not complete.
  bool InFrame() const { return prefixBytes_ > 0 || !frame_.empty(); }
  // The length announced by the last complete length field (the one that was too large).
  uint32_t AnnouncedLength() const { return length_; }
  uint32_t MaxFrameSize() const { return maxFrameSize_; }

  // Lets frames of up to `largeSize` through when the command at offset 16 (a request's, or the
  // one a reply answers) is one that `allowsLarge` names: the memory of such a frame grows with
  // what arrives, from maxFrameSize, and a frame of any other command over maxFrameSize is still
  // refused once its command has come (kTooLarge).
  void AllowLargeFrames(uint32_t largeSize, bool (*allowsLarge)(uint32_t command)) {
    largeSize_ = largeSize;
    allowsLarge_ = allowsLarge;
  }

 private:
  static constexpr size_t kCommandEnd = 20;  // the command field ends at offset 20
  uint32_t maxFrameSize_;
  uint32_t largeSize_ = 0;
  bool (*allowsLarge_)(uint32_t command) = nullptr;
  bool large_ = false;  // the frame being read is over maxFrameSize_, its command not yet checked
  uint8_t prefix_[4] = {0, 0, 0, 0};
  uint32_t prefixBytes_ = 0;
  uint32_t length_ = 0;
  std::vector<uint8_t> frame_;
  bool complete_ = false;
};

}  // namespace qlx
