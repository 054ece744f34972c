#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zel/driver/bootloader.hpp"
#include "zel/driver/device.hpp"
#include "zel/driver/driver_error.hpp"
#include "zel/driver/tile_frame.hpp"
#include "zel/package/application.hpp"

namespace zel::driver {

// Tiles are loaded in batches of this many; an application has whole batches only.
inline constexpr std::size_t kTilesPerBatch = 64;
inline constexpr std::size_t kMaxTileCount = 2048;
// Where every tile's program begins: the bootloader hands over to it there.
inline constexpr std::uint32_t kSecondaryLoaderAddress = 0x4C010;
// Shorter tile images are padded with zeros to this length (17 frames).
inline constexpr std::size_t kMinTileImage = 16692;
inline constexpr std::size_t kMaxFramesPerTile = 643;
// The first tile memory address past the largest image a secondary loader takes.
inline constexpr std::uint32_t kImageEndBound = kSecondaryLoaderAddress + kMaxFramesPerTile * kFramePayload;

// The transport buffer through which the bootloaders take each batch, attached under buffer
// id kTransportBufferId. While a batch is offered it holds, little-endian:
//   0     the batch's tile descriptors, 8 bytes each in tile order: u32 offset of the tile's
//         first frame in the buffer, u32 number of frames
//   512   zero up to kDescriptorAreaSize
//   4096  the framed images of the batch's tiles, back to back in tile order
//   then  zero up to the end
// Filled entirely with kExecuteSentinelByte, it tells the bootloaders to start the application.
inline constexpr std::size_t kTransportBufferSize = 0x2842000;
inline constexpr std::uint32_t kTransportBufferId = 0;
inline constexpr std::size_t kTileDescriptorSize = 8;
inline constexpr std::uint8_t kExecuteSentinelByte = 0xFF;
// Every wait of a load gives the device this long.
inline constexpr std::chrono::nanoseconds kLoadWaitTimeout = std::chrono::seconds(10);

static_assert(kTilesPerBatch * kTileDescriptorSize <= kDescriptorAreaSize);
static_assert(kDescriptorAreaSize + kTilesPerBatch * kMaxFramesPerTile * kFrameSize <= kTransportBufferSize,
              "the largest batch fits in the transport buffer");

// Puts an application onto the accelerator's tiles: the hardware autoloader gives every tile
// the bootloader, which then takes the tile's own image, batch by batch, from the transport
// buffer. The device is borrowed and must outlive the loader.
class Loader {
 public:
  // A loader of the bootloader held in the ELF file `elf_file` (see read_bootloader for what is
  // taken and every failure). The device is not touched.
  static std::expected<Loader, DriverError> create(Device& device, std::span<const std::uint8_t> elf_file);

  // Loads `application` onto the tiles and completes its initial synchronization, after which
  // the tiles run it. `final_mark` is the mark that starts the application (the host exchange's
  // startup mark); 0 selects the number of batches.
  //
  // Failures, each before the device is told anything about the failing step:
  //   Package: the application does not validate, or a tile's image cannot be built;
  //   Invalid: "tile count is not complete loader batches", "tile {n} begins at {Some(a)|None},
  //     not secondary-loader address 0x4c010", "tile {n} application image needs {f} frames, but
  //     the secondary loader accepts at most 643; image ends beyond 0xe7bb0", and the failures
  //     of Device::initialize_tile_memory and Device::set_mark;
  //   Io: "allocate pinned host buffer", "attach host buffer";
  //   Timeout: "hardware autoloader", or "{step}: {display of the wait's error}" for the waits
  //     "bootloader batch {b}", "before execute sentinel", "execute sentinel" and "application
  //     initial sync".
  // Whatever the outcome, once the transport buffer exists it is released in this order: the
  // exchange buffer registers are restored, buffer id 0 is detached, the buffer is unmapped.
  std::expected<void, DriverError> load(const package::Application& application, std::uint32_t final_mark) const;

  // The bootloader as the autoloader receives it: whole 1024-byte blocks, at most 4096 bytes.
  std::span<const std::uint8_t> bootloader() const noexcept { return bootloader_; }

 private:
  Loader(Device& device, std::vector<std::uint8_t> bootloader) noexcept
      : device_(&device), bootloader_(std::move(bootloader)) {}

  Device* device_;
  std::vector<std::uint8_t> bootloader_;
};

}  // namespace zel::driver
