// The hardware autoloader: how every tile's memory receives the bootloader.

#include <cstring>

#include "zel/driver/device.hpp"
#include "zel/driver/device_interface.hpp"
#include "zel/driver/loader.hpp"

namespace zel::driver {
namespace {

// The autoloader's two commands: first take the streamed words into its own memory, then copy
// them into the tiles' memory. Their parameter words carry the length in bytes or in blocks.
constexpr std::uint32_t kStreamParameter = 0x02000000;
constexpr std::uint32_t kStreamCommand = 0x0010013F;
constexpr std::uint32_t kCopyParameter = 0x0209C000;
constexpr std::uint32_t kCopyCommand = 0x13F;  // ORed with the last tile index shifted left by 9
// The stream is paced: the control register is read once after every this many words.
constexpr std::size_t kWordsPerRead = 32;

}  // namespace

std::expected<void, DriverError> Device::initialize_tile_memory(std::size_t tile_count,
                                                                std::span<const std::uint8_t> bootloader) {
  const std::size_t length = bootloader.size();
  if (tile_count < 1 || tile_count > kMaxTileCount || length == 0 || length > kDescriptorAreaSize ||
      length % kBootloaderBlock != 0) {
    return std::unexpected(DriverError::invalid("invalid autoloader memory initialization"));
  }
  store32(reg::kAutoloaderControl, 0);
  for (std::size_t i = 0; i < length / 4; ++i) {
    const std::uint8_t* bytes = bootloader.data() + 4 * i;
    store32(reg::kAutoloaderData, static_cast<std::uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 |
                                                             static_cast<std::uint32_t>(bytes[3]) << 24));
    if ((i + 1) % kWordsPerRead == 0) (void)load32(reg::kAutoloaderControl);
  }
  store32(reg::kAutoloaderParameter, static_cast<std::uint32_t>(length) | kStreamParameter);
  store32(reg::kAutoloaderControl, kStreamCommand);
  if (auto done = wait_autoloader(); !done) return done;
  store32(reg::kAutoloaderParameter, static_cast<std::uint32_t>(length / kBootloaderBlock) | kCopyParameter);
  store32(reg::kAutoloaderControl, static_cast<std::uint32_t>((tile_count - 1) << 9) | kCopyCommand);
  return wait_autoloader();
}

}  // namespace zel::driver
