#pragma once

// The in-memory application package: plain owned values, read-only once read.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "zel/package/input_stream.hpp"
#include "zel/package/package_error.hpp"
#include "zel/package/profile.hpp"
#include "zel/package/segment_bytes.hpp"

namespace zel::package {

// The tile memory window every package assumes: [0x4C000, 0xE8000).
inline constexpr std::uint32_t kTileMemoryBase = 0x4C000;
inline constexpr std::uint32_t kTileMemorySize = 0x9C000;
inline constexpr std::uint32_t kTileMemoryEnd = kTileMemoryBase + kTileMemorySize;
// The header words and target a package must carry.
inline constexpr std::uint32_t kFormatVersion = 5;
inline constexpr std::string_view kTarget = "zel21";

struct Segment {
  std::uint32_t address = 0;      // tile memory byte address of the segment's start
  std::uint32_t memory_size = 0;  // bytes it occupies; past `data` it is zero
  std::uint32_t opaque2 = 0;
  SegmentBytes data;
  bool operator==(const Segment&) const = default;
};

struct TileImage {
  std::uint32_t physical_tile = 0;
  std::uint32_t opaque1 = 0;
  std::uint32_t opaque2 = 0;
  std::uint32_t opaque3 = 0;
  std::vector<Segment> segments;
  bool operator==(const TileImage&) const = default;
};

struct RegionSlice {
  std::uint32_t tile = 0;
  std::uint32_t address = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
  bool operator==(const RegionSlice&) const = default;
};

struct Binding {
  // The binding's length in its data file: the largest `file_offset + size` over its slices, 0
  // without slices. Fails with "binding {name} file range overflows" past 64 bits.
  std::expected<std::uint64_t, PackageError> byte_len() const;

  std::string name;
  std::string opaque_text;
  std::vector<std::uint32_t> opaque_words;
  std::vector<RegionSlice> slices;
  bool operator==(const Binding&) const = default;
};

// `length` bytes at `data_offset` of a call's input (or output) image live at `page_offset` of
// host page `page`.
struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t length = 0;
  bool operator==(const HostSlice&) const = default;
};

struct HostPage {
  std::uint32_t id = 0;
  std::uint64_t size = 0;
  bool operator==(const HostPage&) const = default;
};

struct HostCall {
  std::string name;
  std::uint32_t command = 0;      // written into the command word to start the call
  std::uint32_t phases = 0;       // handshake rounds of one use
  std::uint32_t invocations = 1;  // how many times the call is to be run
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  std::vector<std::uint32_t> input_batch_ends;   // exclusive end index of each input batch
  std::vector<std::uint32_t> output_batch_ends;  // exclusive end index of each output batch
  bool operator==(const HostCall&) const = default;
};

struct HostExchange {
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;    // page holding the 4-byte command word
  std::uint64_t command_offset = 0;  // offset of the command word in that page
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> page_table;  // page ids in attachment order
  std::vector<HostCall> calls;
  bool operator==(const HostExchange&) const = default;
};

struct EntryPoint {
  std::string name;
  std::uint32_t opaque0 = 0;
  std::uint32_t opaque1 = 0;
  bool operator==(const EntryPoint&) const = default;
};

struct DebugSymbol {
  std::string name;
  std::uint32_t opaque0 = 0;
  bool operator==(const DebugSymbol&) const = default;
};

inline constexpr std::uint32_t kNoTile = 0xFFFFFFFF;

struct DebugRegion {
  std::string name;
  std::uint32_t tile = 0;  // kNoTile for a region bound to no tile
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  bool operator==(const DebugRegion&) const = default;
};

// A 32-bit configuration register write, applied after loading.
struct DeviceConfigWrite {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
  bool operator==(const DeviceConfigWrite&) const = default;
};

// A compiled application: everything the host needs to load and run it.
struct Application {
  // An empty application: compiler version "0.1.0", no tiles, bindings, calls or writes.
  Application() = default;

  // Reads a package file from `stream` into a validated application. The stream is closed
  // before this returns, on success and on failure; nothing partial is returned.
  static std::expected<Application, PackageError> read(std::unique_ptr<InputStream> stream);

  // Checks that the application is consistent and fits the tile memory window, rule by rule,
  // and reports the first violation as an Invalid error. Changes nothing.
  std::expected<void, PackageError> validate() const;

  // The contiguous program image of a tile: tile memory from its lowest segment address to the
  // end of its furthest segment, zero wherever no segment data lies. Built anew on every call.
  // Failure: "unknown tile {n}", "tile has no loadable segments", or, for an application that
  // has not been validated, the invalid segment message of a segment whose data would reach past
  // the image.
  std::expected<std::vector<std::uint8_t>, PackageError> tile_image(std::uint32_t physical_tile) const;

  std::string compiler_version = "0.1.0";
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;
  std::vector<TileProfilePlan> profile_tiles;
  std::vector<DebugSymbol> debug_symbols;
  std::vector<DebugRegion> debug_regions;

  bool operator==(const Application&) const = default;
};

// Checks a batch end list of a call ("input" or "output" batches over `slice_count` slices): it
// rises strictly from above 0 and ends exactly at the slice count.
std::expected<void, PackageError> validate_host_batch_ends(const HostCall& call, std::string_view kind,
                                                           const std::vector<std::uint32_t>& ends,
                                                           std::size_t slice_count);

}  // namespace zel::package
