#pragma once

// Shared by the loader's tests: applications of any number of tiles, a bootloader file, and an
// emulated device opened on the virtual clock.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "zel/driver/device.hpp"
#include "zel/driver/loader.hpp"
#include "zel/emulator/emulator.hpp"
#include "zel/package/application.hpp"
#include "zel/tools/elf_writer.hpp"

namespace zel::driver::testing {

// Bytes that differ from tile to tile and from offset to offset.
inline std::vector<std::uint8_t> tile_bytes(std::uint32_t tile, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(tile * 7 + i * 13 + (i >> 8));
  return bytes;
}

// An application of tiles 0 to count - 1, each with one segment at the secondary-loader address
// of `memory_size` bytes whose first `data_size` bytes are data.
inline package::Application application_of(std::size_t count, std::uint32_t memory_size = 0x100,
                                           std::uint32_t data_size = 0x80) {
  package::Application application;
  for (std::uint32_t tile = 0; tile < count; ++tile) {
    application.tiles.push_back(package::TileImage{
        tile, 0, 0, 0, {package::Segment{kSecondaryLoaderAddress, memory_size, 0, tile_bytes(tile, data_size)}}});
  }
  return application;
}

// What the device should hold for a tile after a load: the tile's image, padded with zeros to
// the smallest image (16692 bytes) and then to whole 992-byte frame payloads.
inline std::vector<std::uint8_t> expected_device_image(const package::Application& application,
                                                       std::uint32_t tile) {
  std::vector<std::uint8_t> image = application.tile_image(tile).value();
  image.resize(std::max<std::size_t>(image.size(), 16692));
  image.resize((image.size() + 991) / 992 * 992);
  return image;
}

inline std::vector<std::uint8_t> bootloader_code(std::size_t count = 1000) {
  std::vector<std::uint8_t> code(count);
  std::iota(code.begin(), code.end(), std::uint8_t{0x40});
  return code;
}

inline std::string hex(std::uint32_t value) { return "0x" + fmt::format("{:x}", value); }

inline std::size_t count_of(const std::vector<std::string>& trace, std::string_view entry) {
  return static_cast<std::size_t>(std::ranges::count(trace, entry));
}

// A configuration image without records: replaying it only clears the HSP registers.
inline std::vector<std::byte> empty_configuration() {
  std::vector<std::byte> image(12, std::byte{0});
  std::memcpy(image.data(), "ZELCFG1", 7);
  return image;
}

// A device opened on `emulator`, initialized and configured by the driver as the runtime leaves
// it before a load.
inline std::optional<Device> open_ready(const std::shared_ptr<emulator::Emulator>& emulator) {
  auto opened = Device::open(emulator, "/dev/zel0");
  if (!opened) {
    ADD_FAILURE() << opened.error().message();
    return std::nullopt;
  }
  EXPECT_TRUE(opened->initialize());
  EXPECT_TRUE(opened->replay_configuration(empty_configuration()));
  return std::move(*opened);
}

// An emulated device on the virtual clock, opened, initialized and configured by the driver as
// the runtime leaves it before a load, and a loader of a 1000-byte bootloader on it.
class LoaderTest : public ::testing::Test {
 protected:
  void open(std::string_view settings = "clock=virtual") {
    emulator = std::make_shared<emulator::Emulator>(emulator::parse_emulator_settings(settings).value());
    device = open_ready(emulator);
    ASSERT_TRUE(device.has_value());
    auto created = Loader::create(*device, tools::bootloader_elf(bootloader_code()));
    ASSERT_TRUE(created.has_value()) << created.error().message();
    loader.emplace(std::move(*created));
    emulator->enable_trace();
  }

  std::shared_ptr<emulator::Emulator> emulator;
  std::optional<Device> device;
  std::optional<Loader> loader;
};

}  // namespace zel::driver::testing
