// CFrameReader, the one reassembly of frames for the library and the service: pieces of any size,
// keep-alives and short length fields, frames back to back, and the size limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_peer.h"
#include "transport/frame_reader.h"

namespace qlx {
namespace {

// A frame of `length` bytes: its length field, then a recognisable filler.
std::string Frame(uint32_t length) {
  std::string f = test::U32Bytes(length);
  for (uint32_t i = 4; i < length; ++i) f.push_back(static_cast<char>('a' + i % 26));
  return f;
}

// Feeds `bytes` in pieces of `piece` bytes; the frames in order, and the last status.
std::vector<std::string> FeedAll(CFrameReader& reader, const std::string& bytes, size_t piece,
                                 CFrameReader::Status* last = nullptr) {
  std::vector<std::string> frames;
  CFrameReader::Status status = CFrameReader::Status::kNeedMore;
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min(piece, bytes.size() - at);
    size_t used = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    size_t consumed = 0;
    while (used < n) {
      status = reader.Feed(p + used, n - used, &consumed);
      used += consumed;
      if (status == CFrameReader::Status::kFrame) {
        const std::vector<uint8_t> f = reader.TakeFrame();
        frames.emplace_back(f.begin(), f.end());
      } else if (status == CFrameReader::Status::kTooLarge) {
        if (last != nullptr) *last = status;
        return frames;
      } else {
        break;
      }
    }
    at += n;
  }
  if (last != nullptr) *last = status;
  return frames;
}

TEST(CFrameReader, PiecesOfAnySizeYieldTheSameFrames) {
  // Keep-alives and length fields below 5 carry nothing and vanish; a length of 5 is one byte.
  const std::string stream = test::KeepAliveFrame() + Frame(40) + test::U32Bytes(0) + test::U32Bytes(3) + Frame(5) +
                             Frame(300) + test::KeepAliveFrame();
  for (size_t piece : {size_t{1}, size_t{3}, size_t{4}, size_t{7}, size_t{64}, stream.size()}) {
    SCOPED_TRACE(piece);
    CFrameReader reader(1024);
    EXPECT_EQ(FeedAll(reader, stream, piece), (std::vector<std::string>{Frame(40), Frame(5), Frame(300)}));
    EXPECT_FALSE(reader.InFrame());
  }
}

TEST(CFrameReader, ALengthAboveTheLimitStopsTheStream) {
  CFrameReader reader(64);
  CFrameReader::Status last;
  EXPECT_EQ(FeedAll(reader, Frame(64) + Frame(65) + Frame(10), 5, &last), std::vector<std::string>{Frame(64)});
  EXPECT_EQ(last, CFrameReader::Status::kTooLarge);
  EXPECT_EQ(reader.AnnouncedLength(), 65u);
}

TEST(CFrameReader, APartialFrameIsReportedAsBegun) {
  CFrameReader reader(64);
  EXPECT_TRUE(FeedAll(reader, Frame(20).substr(0, 2), 2).empty());
  EXPECT_TRUE(reader.InFrame());
  EXPECT_EQ(FeedAll(reader, Frame(20).substr(2), 1), std::vector<std::string>{Frame(20)});
  EXPECT_FALSE(reader.InFrame());
}

}  // namespace
}  // namespace qlx
