/*
 * Describes a tile image without building it: one piece per segment with data, holding its offset
 * from the load base, its bytes and a pointer to the owning SegmentBytes. Because pieces point
 * into the TileImage's segments, the tile must outlive the view. of() sorts the pieces by offset
 * and refuses overlapping data. copy() fills any window of the image from the pieces and
 * zero-fills the gaps. release_memory() passes the request to every piece's owner.
 */
#include "zel/package/tile_image_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "tile_image_layout.hpp"

namespace zel::package {

std::expected<TileImageView, PackageError> TileImageView::of(const TileImage& tile) {
  auto layout = tile_image_layout(tile);
  if (!layout) return std::unexpected(std::move(layout.error()));
  std::vector<Piece> pieces;
  pieces.reserve(tile.segments.size());
  for (const Segment& segment : tile.segments) {
    if (!segment.data.empty()) {
      // Pieces without data are left out, so they take no part in the overlap check or in copy().
      pieces.push_back(Piece{std::uint64_t{segment.address - layout->load_base}, segment.data.span(), &segment.data});
    }
  }
  // After sorting by offset, checking each adjacent pair is enough to find any overlap.
  std::ranges::sort(pieces, {}, &Piece::offset);
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const Piece& first = pieces[i - 1];
    const Piece& second = pieces[i];
    // Only the data extents are compared, and pieces that touch are accepted: offset 0 with 0x10
    // bytes followed by offset 0x10 gives 0x10 > 0x10, which is false.
    if (first.offset + first.bytes.size() > second.offset) {
      const auto at = [&](std::uint64_t offset) { return static_cast<std::uint32_t>(layout->load_base + offset); };
      return std::unexpected(PackageError::invalid(
          fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}", tile.physical_tile,
                      at(first.offset), at(first.offset + first.bytes.size()), at(second.offset),
                      at(second.offset + second.bytes.size()))));
    }
  }
  return TileImageView(layout->load_base, layout->length, std::move(pieces));
}

// Hot path: the loader calls it for every frame of every tile.
void TileImageView::copy(std::uint64_t offset, std::span<std::uint8_t> out) const noexcept {
  // `end` is exclusive and measured in image offsets, like `offset`.
  const std::uint64_t end = offset + out.size();
  // The first piece that ends after `offset`: pieces do not overlap, so they end in offset order.
  auto piece = std::ranges::upper_bound(pieces_, offset, {},
                                        [](const Piece& p) { return p.offset + p.bytes.size(); });
  // `at` is the first image offset whose output byte has not been written yet.
  std::uint64_t at = offset;
  for (; piece != pieces_.end() && piece->offset < end; ++piece) {
    // Example: a window at 0x08 of 0x20 bytes (end 0x28) and a piece at 0x10 of 8 bytes give from
    // = 0x10 and to = 0x18.
    const std::uint64_t from = std::max(at, piece->offset);
    const std::uint64_t to = std::min(end, piece->offset + piece->bytes.size());
    // In that example, the output bytes 0..8 are zeroed for the gap before the piece.
    std::memset(out.data() + (at - offset), 0, from - at);
    // In that example, eight bytes are then copied into output bytes 8..16.
    std::memcpy(out.data() + (from - offset), piece->bytes.data() + (from - piece->offset), to - from);
    at = to;
  }
  // Zeros the tail after the last piece, or the whole window when no piece reaches into it.
  std::memset(out.data() + (at - offset), 0, end - at);
}

void TileImageView::release_memory() const noexcept {
  // Each piece has its own owner, so every data-bearing segment of the tile is asked to release
  // its memory.
  for (const Piece& piece : pieces_) piece.owner->release_memory();
}

}  // namespace zel::package
