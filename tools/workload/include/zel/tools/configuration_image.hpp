#pragma once

// Device configuration images: a recorded list of 32-bit register writes that the driver
// replays onto the register window after opening the device.
//
// Layout, integers little-endian: the magic "ZELCFG1" and one zero byte; u32 record count n;
// n records of {u32 register offset, u32 value}. Exactly 12 + 8 n bytes, no padding.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zel::tools {

inline constexpr std::string_view kConfigurationMagic{"ZELCFG1\0", 8};

struct ConfigurationWrite {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
  bool operator==(const ConfigurationWrite&) const = default;
};

// The image of these writes, in order (repeated offsets are kept).
std::vector<std::uint8_t> configuration_image(std::span<const ConfigurationWrite> writes);

}  // namespace zel::tools
