#pragma once

#include <cstdint>
#include <expected>

#include "zel/package/application.hpp"
#include "zel/package/package_error.hpp"

namespace zel::package {

// Where a tile's image starts in tile memory, and how long it is.
struct TileImageLayout {
  std::uint32_t load_base = 0;  // the lowest segment address, zero-size segments included
  std::uint32_t length = 0;     // the furthest segment end, from the load base
};

// The layout of `tile`'s image, and the TRACE event "reconstructing tile image". Failure:
// "tile has no loadable segments", or the invalid segment message of a segment whose data would
// reach past the image (validation refuses such packages).
std::expected<TileImageLayout, PackageError> tile_image_layout(const TileImage& tile);

}  // namespace zel::package
