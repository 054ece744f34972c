// Fuzz target: a bootloader ELF file, taken as the benchmark takes the SDK's bootloader: by the
// loader of an opened (emulated) accelerator.
//
// Properties beyond "no crash, no leak, bounded memory and time":
//   - read_bootloader and Loader::create agree: the same bootloader or the same error;
//   - a bootloader read is the file bytes of the one loadable segment at 0x4c000 that a walk of
//     the program headers of its own finds (for little-endian files with standard-size entries),
//     followed by zero bytes up to whole 1024-byte blocks, at most 4096 bytes in all (none for a
//     segment without file bytes, which the autoloader refuses later).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "fuzz_property.hpp"
#include "zel/driver/bootloader.hpp"
#include "zel/driver/device.hpp"
#include "zel/driver/loader.hpp"
#include "zel/emulator/emulator.hpp"

namespace {

using zel::fuzz::require;

template <typename Word>
Word read_le(std::span<const std::uint8_t> file, std::uint64_t at) {
  Word value = 0;
  for (std::size_t i = 0; i < sizeof(Word); ++i) value |= static_cast<Word>(Word{file[at + i]} << (8 * i));
  return value;
}

// The file range of the one loadable segment at the bootloader address with a size in memory,
// found by walking the program headers directly; nothing when the file is of a kind this walk
// does not read (big-endian, non-standard entry size, an extended count) or has no such segment.
std::optional<std::span<const std::uint8_t>> segment_file_bytes(std::span<const std::uint8_t> file) {
  if (file.size() < 0x40 || file[5] != 1) return std::nullopt;  // little-endian only
  const bool wide = file[4] == 2;
  const std::uint64_t table = wide ? read_le<std::uint64_t>(file, 0x20) : read_le<std::uint32_t>(file, 0x1c);
  const std::uint16_t entry_size = read_le<std::uint16_t>(file, wide ? 0x36 : 0x2a);
  const std::uint16_t count = read_le<std::uint16_t>(file, wide ? 0x38 : 0x2c);
  if (entry_size != (wide ? 56 : 32) || count == 0xffff) return std::nullopt;
  std::optional<std::span<const std::uint8_t>> found;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = table + i * entry_size;
    if (at > file.size() || file.size() - at < entry_size) return std::nullopt;
    const auto field = [&](std::uint64_t offset64, std::uint64_t offset32) {
      return wide ? read_le<std::uint64_t>(file, at + offset64) : read_le<std::uint32_t>(file, at + offset32);
    };
    const std::uint64_t offset = field(0x08, 0x04), address = field(0x10, 0x08);
    const std::uint64_t file_size = field(0x20, 0x10), memory_size = field(0x28, 0x14);
    if (read_le<std::uint32_t>(file, at) != 1 || address != zel::driver::kBootloaderAddress || memory_size == 0) continue;
    if (found || offset > file.size() || file_size > file.size() - offset) return std::nullopt;
    found = file.subspan(offset, file_size);
  }
  return found;
}

// One emulated accelerator for the whole run: creating a loader does not touch the device.
zel::driver::Device& device() {
  static std::optional<zel::driver::Device> opened = [] {
    zel::emulator::EmulatorSettings settings;
    settings.clock = zel::emulator::ClockKind::kVirtual;
    auto device = zel::driver::Device::open(std::make_shared<zel::emulator::Emulator>(settings), "/dev/zel0");
    require(device.has_value(), "the emulated accelerator opens");
    return std::optional<zel::driver::Device>(std::move(*device));
  }();
  return *opened;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  const auto bootloader = zel::driver::read_bootloader(file);
  const auto loader = zel::driver::Loader::create(device(), file);
  require(bootloader.has_value() == loader.has_value(), "read_bootloader and Loader::create agree on the file");
  if (!bootloader) {
    require(bootloader.error() == loader.error(), "read_bootloader and Loader::create give the same error");
    return 0;
  }
  require(std::ranges::equal(*bootloader, loader->bootloader()), "the loader holds the bootloader read");

  const std::size_t length = bootloader->size();
  require(length % zel::driver::kBootloaderBlock == 0 && length <= zel::driver::kDescriptorAreaSize,
          "a bootloader is at most 4 whole blocks");
  if (const auto code = segment_file_bytes(file)) {
    require(length == (code->size() + zel::driver::kBootloaderBlock - 1) / zel::driver::kBootloaderBlock *
                          zel::driver::kBootloaderBlock,
            "a bootloader is its segment's file bytes in the fewest whole blocks");
    require(std::ranges::equal(*code, std::span(*bootloader).first(code->size())) &&
                std::ranges::all_of(std::span(*bootloader).subspan(code->size()), [](std::uint8_t b) { return b == 0; }),
            "a bootloader is its segment's file bytes, then zeros");
  }
  return 0;
}
