// Fuzz target: a package file, read from bytes as the benchmark reads its package argument.
//
// Properties beyond "no crash, no leak, bounded memory and time":
//   - reading the same bytes twice gives equal applications, or equal errors;
//   - an application that reads (reading validates it) validates again;
//   - every tile image of it builds, is exactly as long as the span from the tile's lowest
//     segment address to the end of its furthest segment, holds each segment's data at the
//     segment's place and zero everywhere else; a tile without segments is refused by name;
//   - every binding's length is its furthest slice end, or an overflow error.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_property.hpp"
#include "zel/package/application.hpp"
#include "zel/package/input_stream.hpp"

namespace {

using zel::fuzz::require;
using zel::package::Application;

std::expected<Application, zel::package::PackageError> read_bytes(const std::uint8_t* data, std::size_t size) {
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  return Application::read(
      std::make_unique<zel::package::BytesInputStream>(std::vector<std::byte>(bytes, bytes + size)));
}

void check_tile_image(const Application& application, const zel::package::TileImage& tile) {
  const auto image = application.tile_image(tile.physical_tile);
  if (tile.segments.empty()) {
    require(!image && image.error().as_invalid() && *image.error().as_invalid() == "tile has no loadable segments",
            "a tile without segments is refused as such");
    return;
  }
  require(image.has_value(), "every tile of a valid application has an image");

  std::uint64_t base = UINT64_MAX, end = 0;
  for (const auto& segment : tile.segments) {
    base = std::min<std::uint64_t>(base, segment.address);
    end = std::max<std::uint64_t>(end, std::uint64_t{segment.address} + segment.memory_size);
  }
  require(image->size() == end - base, "a tile image spans its segments exactly");

  std::vector<bool> covered(image->size(), false);
  for (const auto& segment : tile.segments) {
    const std::size_t offset = segment.address - base;
    require(std::equal(segment.data.begin(), segment.data.end(), image->begin() + static_cast<std::ptrdiff_t>(offset)),
            "a tile image holds each segment's data at its address");
    std::fill_n(covered.begin() + static_cast<std::ptrdiff_t>(offset), segment.data.size(), true);
  }
  for (std::size_t i = 0; i < image->size(); ++i) {
    require(covered[i] || (*image)[i] == 0, "a tile image is zero wherever no segment data lies");
  }
}

void check_binding_lengths(const std::vector<zel::package::Binding>& bindings) {
  for (const auto& binding : bindings) {
    const auto length = binding.byte_len();
    if (!length) continue;  // a file range past 64 bits
    std::uint64_t furthest = 0;
    for (const auto& slice : binding.slices) furthest = std::max(furthest, slice.file_offset + slice.size);
    require(*length == furthest, "a binding's length is its furthest slice end");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto first = read_bytes(data, size);
  const auto second = read_bytes(data, size);
  require(first.has_value() == second.has_value(), "reading the same bytes twice gives the same outcome");
  if (!first) {
    require(first.error() == second.error(), "reading the same bytes twice gives equal errors");
    return 0;
  }
  require(*first == *second, "reading the same bytes twice gives equal applications");

  require(first->validate().has_value(), "an application that reads validates again");
  for (const auto& tile : first->tiles) check_tile_image(*first, tile);
  check_binding_lengths(first->inputs);
  check_binding_lengths(first->outputs);
  check_binding_lengths(first->weights);
  return 0;
}
