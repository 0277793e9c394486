// Reassembles frames from the bytes of one connection, by the length field that opens each frame.
// A length of 4 or less (a keep-alive, or a field with nothing behind it) is consumed and skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qlx::service {

class CFrameReader {
 public:
  explicit CFrameReader(uint32_t maxFrameSize) : maxFrameSize_(maxFrameSize) {}

  enum class Status {
    kNeedMore,  // every byte was consumed and no frame is complete
    kFrame,     // a frame is complete (TakeFrame); bytes after it are not yet consumed
    kTooLarge,  // the length field announces more than the maximum: the stream cannot go on
  };

  // Consumes bytes up to the end of the next complete frame; *consumed says how many.
  Status Feed(const uint8_t* data, size_t size, size_t* consumed);
  // The completed frame, length field included; the reader starts on the next one.
  std::vector<uint8_t> TakeFrame();
  // true while a frame (or its length field) has begun but is not complete.
  bool InFrame() const { return prefixBytes_ > 0 || !frame_.empty(); }
  // The length announced by the field that was too large.
  uint32_t AnnouncedLength() const { return length_; }

 private:
  uint32_t maxFrameSize_;
  uint8_t prefix_[4] = {0, 0, 0, 0};
  uint32_t prefixBytes_ = 0;
  uint32_t length_ = 0;
  std::vector<uint8_t> frame_;
  bool complete_ = false;
};

}  // namespace qlx::service
