#pragma once

// The framed form in which a tile's program image travels to the tile's secondary loader.
//
// A tile image is cut into 1024-byte frames, little-endian:
//   0     u32  frame index within the tile, from 0
//   4     u32  physical tile number
//   8     u32  kLastFrameFlag on the tile's last frame, else 0
//   12    u32  0
//   16    992  the next kFramePayload bytes of the image; zero past the image's end
//   1008  16   all bytes 0xFF (the trailer)

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zel/driver/driver_error.hpp"
#include "zel/package/tile_image_view.hpp"

namespace zel::driver {

inline constexpr std::size_t kFrameSize = 1024;
inline constexpr std::size_t kFrameHeaderSize = 16;
inline constexpr std::size_t kFramePayload = 992;
inline constexpr std::size_t kFrameTrailerSize = 16;
inline constexpr std::uint32_t kLastFrameFlag = 0x08000000;
inline constexpr std::uint8_t kFrameTrailerByte = 0xFF;

// The number of frames an image of `image_bytes` bytes needs: one per started kFramePayload.
constexpr std::size_t frame_count(std::size_t image_bytes) noexcept {
  return (image_bytes + kFramePayload - 1) / kFramePayload;
}

// The frames of a tile's image, frame_count(image.size()) * kFrameSize bytes.
// Failure: Invalid "cannot frame empty tile image".
std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(std::uint32_t physical_tile,
                                                                std::span<const std::uint8_t> image);

// The same frames written into `out`, which holds exactly frame_count(image.size()) * kFrameSize
// bytes; every byte of `out` is written. The loader frames each tile straight into the transport
// buffer with it. `image` must not be empty.
void write_tile_frames(std::span<std::uint8_t> out, std::uint32_t physical_tile,
                       std::span<const std::uint8_t> image) noexcept;

// The frames of the first `image_bytes` bytes of `image` (zero past the image's end), taken
// straight from the tile's segments: the image is never built in memory of its own.
// `image_bytes` must not be 0.
void write_tile_frames(std::span<std::uint8_t> out, std::uint32_t physical_tile, const package::TileImageView& image,
                       std::size_t image_bytes) noexcept;

}  // namespace zel::driver
