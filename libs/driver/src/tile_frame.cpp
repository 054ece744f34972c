/*
 * Packs a tile image into fixed-size frames: four little-endian header words (frame index,
 * physical tile, last-frame flag, zero), one zero-padded kFramePayload slice of the image, and a
 * trailer of kFrameTrailerByte. write_frames holds this layout; each overload supplies the payload
 * from a span or a TileImageView, and frame_tile allocates the output.
 */
#include "zel/driver/tile_frame.hpp"

#include <algorithm>
#include <cstring>

namespace zel::driver {
namespace {
// Little-endian whatever the host order; memcpy needs no alignment at out.
void put_u32(std::uint8_t* out, std::uint32_t value) noexcept {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  std::memcpy(out, bytes, sizeof bytes);
}

// Hot path: runs once per tile of every batch, writing straight into the transport buffer.
// `payload(offset, out)` writes the image's bytes from `offset` on into `out`, zero past its end.
template <typename Payload>
void write_frames(std::span<std::uint8_t> out, std::uint32_t physical_tile, std::size_t image_bytes,
                  const Payload& payload) noexcept {
  const std::size_t frames = frame_count(image_bytes);
  // out must already hold frames * kFrameSize bytes; nothing here checks it. With 3 frames the
  // index words are 0, 1, 2 and only frame 2 gets kLastFrameFlag.
  for (std::size_t e = 0; e < frames; ++e) {
    std::uint8_t* frame = out.data() + e * kFrameSize;
    put_u32(frame, static_cast<std::uint32_t>(e));
    put_u32(frame + 4, physical_tile);
    put_u32(frame + 8, e + 1 == frames ? kLastFrameFlag : 0);
    put_u32(frame + 12, 0);
    payload(e * kFramePayload, std::span(frame + kFrameHeaderSize, kFramePayload));
    std::memset(frame + kFrameHeaderSize + kFramePayload, kFrameTrailerByte, kFrameTrailerSize);
  }
}
}  // namespace

void write_tile_frames(std::span<std::uint8_t> out, std::uint32_t physical_tile,
                       std::span<const std::uint8_t> image) noexcept {
  write_frames(out, physical_tile, image.size(), [image](std::size_t offset, std::span<std::uint8_t> into) {
    // The last frame takes what remains: with 10 bytes left, 10 are copied and the rest zeroed.
    const std::size_t length = std::min(into.size(), image.size() - offset);
    std::memcpy(into.data(), image.data() + offset, length);
    std::memset(into.data() + length, 0, into.size() - length);
  });
}

void write_tile_frames(std::span<std::uint8_t> out, std::uint32_t physical_tile, const package::TileImageView& image,
                       std::size_t image_bytes) noexcept {
  // image_bytes may exceed the view's size, as the loader pads, so copy must zero-fill past the
  // image.
  write_frames(out, physical_tile, image_bytes,
               [&image](std::size_t offset, std::span<std::uint8_t> into) { image.copy(offset, into); });
}

std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(std::uint32_t physical_tile,
                                                                std::span<const std::uint8_t> image) {
  // An empty image is refused before anything is allocated.
  if (image.empty()) return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
  std::vector<std::uint8_t> framed(frame_count(image.size()) * kFrameSize);
  write_tile_frames(framed, physical_tile, image);
  return framed;
}

}  // namespace zel::driver
