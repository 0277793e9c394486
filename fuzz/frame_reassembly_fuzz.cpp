// Frame reassembly (the one frame reader of the library and the service), fed an arbitrary byte
// stream in arbitrary pieces (empty pieces, that is "nothing to read now", included), twice with
// different pieces. It must deliver exactly the frames that a single reading of the whole stream
// finds, in order, whatever the pieces: a length of 4 or less is skipped after its four bytes, a
// length above the maximum ends the stream, and an unfinished frame at the end is not delivered.
//
// Input: byte 0 seeds the piece sizes, byte 1 chooses the largest frame, the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/little_endian.h"
#include "fuzz_check.h"
#include "transport/frame_reader.h"

namespace {

using Frame = std::string;

// Hands out the stream in pieces whose sizes come from a small generator (0: nothing now).
class Pieces {
 public:
  Pieces(const uint8_t* data, size_t size, uint32_t seed) : data_(data), size_(size), state_(seed * 2654435761u + 1) {}
  bool Done() const { return pos_ == size_; }
  // At most `wanted` bytes of the next piece.
  size_t Take(uint8_t* out, size_t wanted) {
    state_ = state_ * 1103515245u + 12345u;
    size_t piece = (state_ >> 16) % 19;  // 0 to 18 bytes
    if (piece > wanted) piece = wanted;
    if (piece > size_ - pos_) piece = size_ - pos_;
    std::memcpy(out, data_ + pos_, piece);
    pos_ += piece;
    return piece;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  uint32_t state_;
};

// The frames of the whole stream read in one go; `tooLarge` when a length above the maximum
// ended it.
std::vector<Frame> Reference(const uint8_t* data, size_t size, uint32_t maxFrame, bool* tooLarge) {
  std::vector<Frame> frames;
  *tooLarge = false;
  size_t pos = 0;
  while (size - pos >= 4) {
    const uint32_t length = qlx::ReadU32LE(data + pos);
    if (length > maxFrame) {
      *tooLarge = true;
      break;
    }
    if (length <= 4) {
      pos += 4;
      continue;
    }
    if (size - pos < length) break;
    frames.emplace_back(reinterpret_cast<const char*>(data + pos), length);
    pos += length;
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const uint32_t kMaxFrames[] = {5, 40, 4096, 65536};
  const uint32_t seed = data[0];
  const uint32_t maxFrame = kMaxFrames[data[1] % 4];
  const uint8_t* stream = data + 2;
  const size_t streamSize = size - 2;
  bool tooLarge = false;
  const std::vector<Frame> expected = Reference(stream, streamSize, maxFrame, &tooLarge);

  for (const uint32_t seedOfPass : {seed, seed ^ 0x5Au}) {
    {
      Pieces pieces(stream, streamSize, seedOfPass);
      qlx::CFrameReader reader(maxFrame);
      std::vector<Frame> frames;
      bool stopped = false;
      uint8_t piece[32];
      while (!pieces.Done() && !stopped) {
        const size_t n = pieces.Take(piece, sizeof(piece));
        size_t offset = 0;
        while (offset < n) {
          size_t consumed = 0;
          const auto status = reader.Feed(piece + offset, n - offset, &consumed);
          FUZZ_CHECK(consumed <= n - offset);
          offset += consumed;
          if (status == qlx::CFrameReader::Status::kTooLarge) {
            stopped = true;
            break;
          }
          if (status == qlx::CFrameReader::Status::kFrame) {
            const std::vector<uint8_t> frame = reader.TakeFrame();
            frames.emplace_back(frame.begin(), frame.end());
            continue;
          }
          break;
        }
      }
      FUZZ_CHECK(frames == expected);
      FUZZ_CHECK(stopped == tooLarge);
    }
  }
  return 0;
}
