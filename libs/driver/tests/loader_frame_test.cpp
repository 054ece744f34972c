/*
 * These tests check frame_tile and write_tile_frames, which cut a tile image into 1024-byte
 * frames. Each frame has a 16-byte header (frame index, tile number, a last-frame flag of
 * 0x08000000, a zero word), then 992 payload bytes zero-padded past the image, then 16 bytes of
 * 0xFF. expect_frames checks every byte of that layout.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "zel/driver/tile_frame.hpp"

namespace zel::driver {
namespace {

std::vector<std::uint8_t> counting(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
  return bytes;
}

std::uint32_t word(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  // The four bytes are assembled least significant first.
  return static_cast<std::uint32_t>(bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
                                    bytes[offset + 3] << 24);
}

// Checks every byte of the frames of `image` against the frame layout.
void expect_frames(const std::vector<std::uint8_t>& framed, std::uint32_t tile, const std::vector<std::uint8_t>& image) {
  // For example, 993 bytes need 2 frames, so the output must be 2048 bytes long.
  const std::size_t frames = (image.size() + 991) / 992;
  ASSERT_EQ(framed.size(), frames * 1024);
  for (std::size_t e = 0; e < frames; ++e) {
    SCOPED_TRACE(e);
    const std::size_t base = e * 1024;
    EXPECT_EQ(word(framed, base), e);
    EXPECT_EQ(word(framed, base + 4), tile);
    EXPECT_EQ(word(framed, base + 8), e + 1 == frames ? 0x08000000u : 0u);
    EXPECT_EQ(word(framed, base + 12), 0u);
    for (std::size_t k = 0; k < 992; ++k) {
      const std::size_t at = e * 992 + k;
      // Payload bytes past the image's end must be zero.
      ASSERT_EQ(framed[base + 16 + k], at < image.size() ? image[at] : 0) << "payload byte " << k;
    }
    for (std::size_t k = 1008; k < 1024; ++k) EXPECT_EQ(framed[base + k], 0xFF);
  }
}

TEST(FrameTile, FramesCarryIndexTileLastFlagPayloadAndTrailer) {
  // These sizes cover one byte, one frame, the boundary either side of it, 16692 bytes (17 frames)
  // and the 643-frame maximum. Tile 2047 gives the tile word high bits.
  for (std::size_t size : {std::size_t{1}, std::size_t{991}, std::size_t{992}, std::size_t{993}, std::size_t{16692},
                           std::size_t{643 * 992}}) {
    SCOPED_TRACE(size);
    const auto image = counting(size);
    auto framed = frame_tile(2047, image);
    ASSERT_TRUE(framed.has_value());
    expect_frames(*framed, 2047, image);
  }
  EXPECT_EQ(frame_tile(0, counting(992))->size(), 1024u);
  EXPECT_EQ(frame_tile(0, counting(993))->size(), 2048u);
  EXPECT_EQ(frame_tile(0, counting(16692))->size(), 17 * 1024u);
}

TEST(FrameTile, EmptyImageIsRefused) {
  // An empty image is refused instead of producing zero frames.
  auto framed = frame_tile(3, {});
  ASSERT_FALSE(framed.has_value());
  EXPECT_EQ(framed.error(), DriverError::invalid("cannot frame empty tile image"));
}

// Framing into a buffer that still holds an earlier batch leaves nothing of it behind.
TEST(FrameTile, WritingIntoUsedMemoryOverwritesEveryByte) {
  const auto image = counting(2500);
  // 2500 bytes need exactly 3 frames. Filling the buffer with 0xAB makes any byte the writer skips
  // visible, including the zero padding.
  std::vector<std::uint8_t> out(3 * 1024, 0xAB);
  write_tile_frames(out, 9, image);
  expect_frames(out, 9, image);
}

}  // namespace
}  // namespace zel::driver
