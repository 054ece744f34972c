/*
 * Computes the layout of a tile's image from its segments and builds that image as one buffer.
 * tile_image_layout takes the lowest segment address as the load base and the furthest segment end
 * as the length. It refuses a segment whose data would reach past that length.
 * Application::tile_image looks up a tile by physical number and gets its layout. It then
 * allocates a zero-filled buffer and copies each segment's data to its offset from the base, so
 * memory past a segment's data reads as zero.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "tile_image_layout.hpp"
#include "zel/log/log.hpp"
#include "zel/package/application.hpp"

namespace zel::package {
namespace {
constexpr std::string_view kLogTarget = "zel_package";
}  // namespace

std::expected<TileImageLayout, PackageError> tile_image_layout(const TileImage& tile) {
  const std::vector<Segment>& segments = tile.segments;
  if (segments.empty()) return std::unexpected(PackageError::invalid("tile has no loadable segments"));

  // Example: segments at 0x100 with memory size 0x20 and at 0x180 with memory size 0x10 give a
  // load base of 0x100.
  const std::uint32_t load_base = std::ranges::min(segments, {}, &Segment::address).address;
  std::uint32_t length = 0;
  for (const Segment& segment : segments) {
    // The length is the largest end offset from the base; for the example above it is max(0x20,
    // 0x80 + 0x10) = 0x90.
    length = std::max(length, static_cast<std::uint32_t>(segment.address - load_base + segment.memory_size));
  }
  // A validated application always fits; anything else is refused rather than written past the
  // end of the image.
  for (const Segment& segment : segments) {
    // The sum is taken in 64 bits and compared with the data size rather than the memory size, so
    // an unvalidated segment whose data exceeds its memory size is refused here.
    if (std::uint64_t{segment.address - load_base} + segment.data.size() > length) {
      return std::unexpected(PackageError::invalid(
          fmt::format("invalid segment on tile {}: address=0x{:x} end=0x{:x} memory_size={} data_size={}",
                      tile.physical_tile, segment.address,
                      static_cast<std::uint32_t>(segment.address + segment.memory_size), segment.memory_size,
                      segment.data.size())));
    }
  }
  // The check comes first so the load base is only formatted when trace output for this target is
  // enabled.
  if (log::enabled(log::Level::kTrace, kLogTarget)) {
    log::emit(log::Level::kTrace, kLogTarget, "reconstructing tile image",
              {{"physical_tile", tile.physical_tile},
               {"load_base", fmt::format("0x{:x}", load_base)},
               {"image_bytes", length}});
  }
  return TileImageLayout{load_base, length};
}

// One zero-filled allocation of exactly the image length, then one copy per segment.
std::expected<std::vector<std::uint8_t>, PackageError> Application::tile_image(std::uint32_t physical_tile) const {
  // The first tile with that number is used; validation refuses packages that repeat a physical
  // tile.
  const auto tile = std::ranges::find(tiles, physical_tile, &TileImage::physical_tile);
  if (tile == tiles.end()) return std::unexpected(PackageError::invalid(fmt::format("unknown tile {}", physical_tile)));
  auto layout = tile_image_layout(*tile);
  // The layout's error is passed on unchanged.
  if (!layout) return std::unexpected(std::move(layout.error()));
  // Value-initialised, so gaps between segments and the part of each segment beyond its data stay
  // zero.
  std::vector<std::uint8_t> image(layout->length);
  for (const Segment& segment : tile->segments) {
    // Segments without data leave their range zero and are not copied.
    if (!segment.data.empty()) {
      // The layout check guarantees that offset plus data size stays within the image.
      std::memcpy(image.data() + (segment.address - layout->load_base), segment.data.data(), segment.data.size());
    }
  }
  return image;
}

}  // namespace zel::package
