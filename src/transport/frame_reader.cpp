#include "transport/frame_reader.h"

#include <algorithm>

#include "core/little_endian.h"

namespace qlx {

CFrameReader::Status CFrameReader::Feed(const uint8_t* data, size_t size, size_t* consumed) {
  *consumed = 0;
  if (complete_) return Status::kFrame;
  while (*consumed < size) {
    if (frame_.empty()) {
      prefix_[prefixBytes_++] = data[(*consumed)++];
      if (prefixBytes_ < kFrameLengthSize) continue;
      prefixBytes_ = 0;
      length_ = ReadU32LE(prefix_);
      if (length_ <= kKeepAliveFrameLength) continue;  // nothing behind the field
      large_ = length_ > maxFrameSize_;
      if (large_ && (allowsLarge_ == nullptr || length_ > largeSize_ || length_ < kCommandEnd)) {
        return Status::kTooLarge;
      }
      frame_.reserve(std::min(length_, maxFrameSize_));
      frame_.assign(prefix_, prefix_ + kFrameLengthSize);
      continue;
    }
    size_t take = std::min<size_t>(length_ - frame_.size(), size - *consumed);
    if (large_ && frame_.size() < kCommandEnd) take = std::min(take, kCommandEnd - frame_.size());
    frame_.insert(frame_.end(), data + *consumed, data + *consumed + take);
    *consumed += take;
    if (large_ && frame_.size() == kCommandEnd) {
      large_ = false;
      if (!allowsLarge_(ReadU32LE(frame_.data() + 16))) {
        frame_.clear();
        return Status::kTooLarge;
      }
    }
    if (frame_.size() == length_) {
      complete_ = true;
      return Status::kFrame;
    }
  }
  return Status::kNeedMore;
}

std::vector<uint8_t> CFrameReader::TakeFrame() {
  std::vector<uint8_t> frame;
  frame.swap(frame_);
  complete_ = false;
  return frame;
}

}  // namespace qlx
