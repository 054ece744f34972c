#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zel::driver {

// The header of a configuration image: the magic "ZELCFG1\0", then the u32 record count.
inline constexpr std::size_t kConfigurationHeaderSize = 12;

// How many bytes of a configuration image can decide how Device::replay_configuration treats
// it, given the image's first kConfigurationHeaderSize bytes (`header`; fewer when the image is
// that short). With the magic, the count fixes the image's size, 12 + 8 n, and one byte more
// shows that a longer image has the wrong size; without it, the header alone is refused. A
// reader that stops there hands replay the same verdict as the whole file would.
std::uint64_t configuration_image_extent(std::span<const std::byte> header) noexcept;

}  // namespace zel::driver
