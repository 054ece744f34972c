/*
 * Checks an Application rule by rule and returns the first violation as an invalid PackageError.
 * The order is: at least one tile, configuration writes, unique tiles with sound segments, profile
 * plans, debug map, bindings, then the host exchange. The set of tile numbers built while checking
 * tiles is what later checks use to test tile references. Binding::byte_len and
 * validate_host_batch_ends are also public. A byte_len failure is returned exactly as that
 * function produced it.
 */
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "zel/package/application.hpp"

// Validation visits the application once, rule by rule, and stops at the first violation. The
// uniqueness checks use hash sets so that it stays linear in the package size apart from the
// per-tile sort of segment ranges.

namespace zel::package {
namespace {

// Wraps a message in an invalid-package error that can be returned directly as an unexpected
// value.
std::unexpected<PackageError> invalid(std::string message) {
  return std::unexpected(PackageError::invalid(std::move(message)));
}

// `a + b` in 32 bits, or nothing when it overflows.
std::optional<std::uint32_t> add32(std::uint32_t a, std::uint64_t b) {
  // `a` is widened to 64 bits for the sum, so 0xFFFFFFF0 + 0x20 = 0x100000010 is seen to exceed
  // the 32-bit maximum and yields nothing.
  const std::uint64_t sum = a + b;
  if (sum > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(sum);
}

std::optional<std::uint64_t> add64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  // The compiler builtin reports wrap-around in 64-bit unsigned addition.
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

using TileSet = std::unordered_set<std::uint32_t>;
using PageMap = std::unordered_map<std::uint32_t, std::uint64_t>;

std::expected<void, PackageError> check_config_writes(const std::vector<DeviceConfigWrite>& writes) {
  std::unordered_set<std::uint32_t> offsets;
  offsets.reserve(writes.size());
  for (const DeviceConfigWrite& write : writes) {
    // Each offset must be a multiple of 4 and appear once: offsets 0, 4, 4 are refused at the
    // third write.
    if (write.offset % 4 != 0 || !offsets.insert(write.offset).second) {
      return invalid("unaligned or duplicate device configuration write");
    }
  }
  return {};
}

std::expected<void, PackageError> check_segments(const TileImage& tile) {
  const std::uint32_t number = tile.physical_tile;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  ranges.reserve(tile.segments.size());
  for (const Segment& segment : tile.segments) {
    // `end` is exclusive; a segment whose end does not fit in 32 bits is refused before any range
    // check.
    const auto end = add32(segment.address, segment.memory_size);
    if (!end) return invalid("segment address overflow");
    // The whole range must lie in tile memory and the data may not exceed the memory size;
    // zero-size segments are held to these bounds too.
    if (segment.address < kTileMemoryBase || *end > kTileMemoryEnd ||
        segment.data.size() > segment.memory_size) {
      return invalid(fmt::format("invalid segment on tile {}: address=0x{:x} end=0x{:x} memory_size={} data_size={}",
                                 number, segment.address, *end, segment.memory_size, segment.data.size()));
    }
    // Zero-size segments are left out of the overlap check, so they may sit anywhere in tile
    // memory, even inside another segment.
    if (segment.memory_size != 0) ranges.emplace_back(segment.address, *end);
  }
  // Pairs sort by start and then by end, so overlaps can only occur between neighbours.
  std::ranges::sort(ranges);
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto& [first_start, first_end] = ranges[i - 1];
    const auto& [second_start, second_end] = ranges[i];
    // Touching ranges pass: [0x100, 0x200) followed by [0x200, 0x300) gives 0x200 > 0x200, which
    // is false.
    if (first_end > second_start) {
      return invalid(fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}", number,
                                 first_start, first_end, second_start, second_end));
    }
  }
  return {};
}

std::expected<void, PackageError> check_profile_plans(const std::vector<TileProfilePlan>& plans,
                                                      const TileSet& tiles) {
  TileSet planned;
  for (const TileProfilePlan& plan : plans) {
    bool in_order = true;
    // Step indices must run 0, 1, 2, … in list order; an empty step list passes.
    for (std::size_t i = 0; i < plan.steps.size(); ++i) in_order = in_order && plan.steps[i].index == i;
    // A plan must name a known tile, and each tile may have at most one plan.
    if (!tiles.contains(plan.tile) || !planned.insert(plan.tile).second || !in_order) {
      return invalid("invalid tile profile plan");
    }
  }
  return {};
}

std::expected<void, PackageError> check_debug_map(const Application& application, const TileSet& tiles) {
  const bool symbols_named = std::ranges::none_of(application.debug_symbols,
                                                  [](const DebugSymbol& symbol) { return symbol.name.empty(); });
  const bool regions_sound = std::ranges::all_of(application.debug_regions, [&](const DebugRegion& region) {
    // A region needs a name and a non-zero size, its end must fit in 32 bits, and it must name a
    // known tile or kNoTile.
    return !region.name.empty() && region.size != 0 && add32(region.address, region.size) &&
           (region.tile == kNoTile || tiles.contains(region.tile));
  });
  if (!symbols_named || !regions_sound) return invalid("invalid package debug map");
  return {};
}

std::expected<void, PackageError> check_bindings(const Application& application, const TileSet& tiles) {
  std::unordered_set<std::string_view> names;
  // Names share one set across inputs, outputs and weights, so an input and a weight cannot share
  // a name.
  for (const auto* list : {&application.inputs, &application.outputs, &application.weights}) {
    for (const Binding& binding : *list) {
      if (binding.name.empty() || !names.insert(binding.name).second) {
        return invalid(fmt::format("empty or duplicate binding {}", binding.name));
      }
      // The file range is checked first, so a file-offset overflow is reported before any
      // tile-memory fault.
      if (auto length = binding.byte_len(); !length) return std::unexpected(std::move(length.error()));
      for (const RegionSlice& slice : binding.slices) {
        // A slice above 32 bits gets its own message before the address sum is tried.
        if (slice.size > std::numeric_limits<std::uint32_t>::max()) {
          return invalid(fmt::format("binding {} slice is too large", binding.name));
        }
        const auto end = add32(slice.address, slice.size);
        if (!end) return invalid("binding address overflow");
        // The slice must lie in tile memory of a tile the application actually has.
        if (*end > kTileMemoryEnd || slice.address < kTileMemoryBase || !tiles.contains(slice.tile)) {
          return invalid(fmt::format("binding {} references invalid tile memory", binding.name));
        }
      }
    }
  }
  return {};
}

// Every input and output slice must name a known page and fit inside that page's size; data_offset
// plus length need only avoid 64-bit overflow.
std::expected<void, PackageError> check_call_slices(const HostCall& call, const PageMap& pages) {
  for (const auto* slices : {&call.inputs, &call.outputs}) {
    for (const HostSlice& slice : *slices) {
      const auto page = pages.find(slice.page);
      if (page == pages.end()) return invalid(fmt::format("host call {} references missing page", call.name));
      const auto page_end = add64(slice.page_offset, slice.length);
      if (!page_end || *page_end > page->second || !add64(slice.data_offset, slice.length)) {
        return invalid(fmt::format("host call {} has an invalid slice range", call.name));
      }
    }
  }
  return {};
}

std::expected<void, PackageError> check_host_exchange(const HostExchange& exchange) {
  PageMap pages;
  pages.reserve(exchange.pages.size());
  // Repeated page ids collapse into one entry, so a smaller map than list means a duplicate id.
  for (const HostPage& page : exchange.pages) pages[page.id] = page.size;
  if (pages.size() < exchange.pages.size()) return invalid("invalid host page table");
  // Every page-table entry must be a declared page.
  if (!std::ranges::all_of(exchange.page_table, [&](std::uint32_t id) { return pages.contains(id); })) {
    return invalid("invalid host page table");
  }
  // Without calls the command word is never written, so it is not checked.
  if (exchange.calls.empty()) return {};

  const auto command_page = pages.find(exchange.command_page);
  // The four-byte command word at command_offset must end within the command page.
  const auto command_end = add64(exchange.command_offset, 4);
  if (command_page == pages.end() || !command_end || *command_end > command_page->second) {
    return invalid("invalid host startup protocol");
  }
  for (const HostCall& call : exchange.calls) {
    // A call must run at least once.
    if (call.invocations == 0) return invalid(fmt::format("host call {} has no invocations", call.name));
    // Inputs are checked before outputs, and both before the slices, so the first failing rule
    // decides the message.
    if (auto ok = validate_host_batch_ends(call, "input", call.input_batch_ends, call.inputs.size()); !ok) {
      return ok;
    }
    if (auto ok = validate_host_batch_ends(call, "output", call.output_batch_ends, call.outputs.size()); !ok) {
      return ok;
    }
    if (auto ok = check_call_slices(call, pages); !ok) return ok;
  }
  return {};
}

}  // namespace

// The length is the furthest file end, not a sum of sizes: slices [0, 16) and [8, 24) give 24, and
// no slices give 0.
std::expected<std::uint64_t, PackageError> Binding::byte_len() const {
  std::uint64_t length = 0;
  for (const RegionSlice& slice : slices) {
    const auto end = add64(slice.file_offset, slice.size);
    if (!end) return invalid(fmt::format("binding {} file range overflows", name));
    length = std::max(length, *end);
  }
  return length;
}

std::expected<void, PackageError> validate_host_batch_ends(const HostCall& call, std::string_view kind,
                                                           const std::vector<std::uint32_t>& ends,
                                                           std::size_t slice_count) {
  // Boundaries must rise strictly, stay within slice_count and end exactly at it. With 5 slices,
  // [2, 5] passes, [2, 2, 5] fails at the second 2, and [2, 4] fails as covering 4 of 5.
  std::uint32_t previous = 0;
  for (std::uint32_t end : ends) {
    if (end <= previous || end > slice_count) {
      return invalid(fmt::format("host call {} has invalid {} batch boundary {}", call.name, kind, end));
    }
    previous = end;
  }
  // An empty boundary list passes only when there are no slices.
  if (previous != slice_count) {
    return invalid(fmt::format("host call {} {} batches cover {} of {} slices", call.name, kind, previous,
                               slice_count));
  }
  return {};
}

std::expected<void, PackageError> Application::validate() const {
  // An application without tiles is refused before any other rule is tried.
  if (tiles.empty()) return invalid("application has no tiles");
  if (auto ok = check_config_writes(device_config_writes); !ok) return ok;

  TileSet tile_set;
  tile_set.reserve(tiles.size());
  for (const TileImage& tile : tiles) {
    // Duplicate tile numbers are found while the set is built, before that tile's segments are
    // checked.
    if (!tile_set.insert(tile.physical_tile).second) {
      return invalid(fmt::format("duplicate physical tile {}", tile.physical_tile));
    }
    if (auto ok = check_segments(tile); !ok) return ok;
  }
  if (auto ok = check_profile_plans(profile_tiles, tile_set); !ok) return ok;
  if (auto ok = check_debug_map(*this, tile_set); !ok) return ok;
  if (auto ok = check_bindings(*this, tile_set); !ok) return ok;
  // The host exchange is checked last; its result is the result of the whole validation.
  return check_host_exchange(host_exchange);
}

}  // namespace zel::package
