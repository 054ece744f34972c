#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zel/package/application.hpp"
#include "zel/package/package_error.hpp"

namespace zel::package {

// A tile's program image as Application::tile_image lays it out (tile memory from the lowest
// segment address to the end of the furthest segment, zero wherever no segment data lie), read
// piece by piece straight from the segments instead of built in a buffer of its own: the loader
// frames each tile's image into its transport buffer with it. Borrows the tile, which must
// outlive the view.
class TileImageView {
 public:
  // The view of `tile`'s image. Failure, as Application::tile_image: "tile has no loadable
  // segments", or the invalid segment message of a segment whose data would reach past the
  // image. Segments whose data overlap (which validation refuses) are refused as well:
  // "overlapping segments on tile {n}: ..." as validation words it.
  static std::expected<TileImageView, PackageError> of(const TileImage& tile);

  std::uint32_t load_base() const noexcept { return load_base_; }
  // The image length in bytes.
  std::uint64_t size() const noexcept { return size_; }

  // Writes the image's bytes from `offset` on into `out`, whole; bytes past the image's end
  // are zero.
  void copy(std::uint64_t offset, std::span<std::uint8_t> out) const noexcept;

  // Lets the memory holding the tile's segment data go until it is read again (see
  // SegmentBytes::release_memory).
  void release_memory() const noexcept;

 private:
  struct Piece {
    std::uint64_t offset;             // in the image
    std::span<const std::uint8_t> bytes;
    const SegmentBytes* owner;
  };
  TileImageView(std::uint32_t load_base, std::uint64_t size, std::vector<Piece> pieces) noexcept
      : load_base_(load_base), size_(size), pieces_(std::move(pieces)) {}

  std::uint32_t load_base_;
  std::uint64_t size_;
  std::vector<Piece> pieces_;  // segment data by offset, none overlapping
};

}  // namespace zel::package
