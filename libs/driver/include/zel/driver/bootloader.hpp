#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zel/driver/driver_error.hpp"

namespace zel::driver {

// The tile memory address the bootloader is built for; its loadable segment sits there.
inline constexpr std::uint64_t kBootloaderAddress = 0x4C000;
// The bootloader shares the first bytes of the transport buffer with the tile descriptors, so
// it may not be larger than that area.
inline constexpr std::size_t kDescriptorAreaSize = 4096;
// The autoloader takes the bootloader in whole blocks of this size.
inline constexpr std::size_t kBootloaderBlock = 1024;

// Extracts the tile bootloader from the bytes of an ELF file: the file bytes of its one
// non-empty loadable segment at kBootloaderAddress, followed by zero bytes up to a multiple of
// kBootloaderBlock. Loadable segments elsewhere, empty ones at that address, and other program
// headers are skipped. Bytes of the segment beyond its file bytes are not added.
//
// Failures: Elf when the bytes are not an ELF file, its header or program header table is cut
// short, or the segment's file range lies outside the file; Invalid "multiple bootloader load
// segments", "missing bootloader segment", "bootloader exceeds descriptor area". Every range is
// checked against `file` before it is read. `file` is only read.
std::expected<std::vector<std::uint8_t>, DriverError> read_bootloader(std::span<const std::uint8_t> file);

}  // namespace zel::driver
