// Frame reassembly on both ends, fed an arbitrary byte stream in arbitrary pieces (empty pieces,
// that is "nothing to read now", included): the client connection with its frame parser, and the
// service's frame reader. Both must deliver exactly the frames that a single reading of the whole
// stream finds, in order, whatever the pieces: a length of 4 or less is skipped after its four
// bytes, a length above the maximum ends the stream (the client reports the connection lost), and
// an unfinished frame at the end is delivered by neither.
//
// Input: byte 0 seeds the piece sizes, byte 1 chooses the largest frame, the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame_reader.h"
#include "fuzz_check.h"
#include "transport/connection.h"
#include "transport/packet.h"
#include "transport/receive_events.h"

namespace {

using qlx::CConnection;
using qlx::CPacket;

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

class StreamConnection : public CConnection {
 public:
  StreamConnection(Pieces& pieces, uint32_t maxFrame) : pieces_(pieces), maxFrame_(maxFrame) {}
  uint32_t Connect() override { return 0; }
  void Attach(uintptr_t) override {}
  void Close() override {
    closed = true;
    CConnection::Close();
  }
  void SetWakeEvent(qlx::CEvent*) override {}
  uint32_t SendInternal(CPacket*, bool) override { return 0; }
  uint32_t ReceiveInternal(uint8_t* buffer, uint32_t size, uint32_t* received) override {
    if (closed) return qlx::kReceiveNotReadable;
    *received = static_cast<uint32_t>(pieces_.Take(buffer, size));
    return 0;
  }
  uint32_t GetMaxReceiveSize() override { return maxFrame_; }

  bool closed = false;

 private:
  Pieces& pieces_;
  uint32_t maxFrame_;
};

class Sink : public qlx::IReceiveEvent, public qlx::IConnectionEvent {
 public:
  uint32_t OnReceive(uint32_t, CPacket* packet) override {
    FUZZ_CHECK(packet->FirstSize() >= 5 && qlx::ReadU32LE(packet->First()) == packet->FirstSize());
    frames.emplace_back(reinterpret_cast<const char*>(packet->First()), packet->FirstSize());
    delete packet;
    return 0;
  }
  uint32_t OnConnectionEvent(uint32_t, uint32_t event) override {
    if (event == qlx::kConnectionLost) ++losses;
    return 0;
  }
  std::vector<Frame> frames;
  int losses = 0;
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

  {
    Pieces pieces(stream, streamSize, seed);
    Sink sink;
    StreamConnection connection(pieces, maxFrame);
    connection.SetEventSink(&sink, &sink);
    connection.SetConnectionId(7);
    // Every pass of the receive thread reads what is there now; a piece of 0 bytes ends a pass.
    uint32_t last = qlx::kReceiveDone;
    for (size_t passes = 0; passes < streamSize * 2 + 64 && !pieces.Done(); ++passes) {
      last = connection.ReceiveAsync();
      if (last != qlx::kReceiveDone) break;
    }
    FUZZ_CHECK(sink.frames == expected);
    FUZZ_CHECK(sink.losses == (tooLarge ? 1 : 0));
    FUZZ_CHECK(tooLarge ? (last == qlx::kReceiveLost && connection.closed) : last == qlx::kReceiveDone);
  }

  {
    Pieces pieces(stream, streamSize, seed ^ 0x5Au);
    qlx::service::CFrameReader reader(maxFrame);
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
        if (status == qlx::service::CFrameReader::Status::kTooLarge) {
          stopped = true;
          break;
        }
        if (status == qlx::service::CFrameReader::Status::kFrame) {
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
  return 0;
}
