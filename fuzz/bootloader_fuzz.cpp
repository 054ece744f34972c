// Fuzz target: a bootloader ELF file, taken as the benchmark takes the SDK's bootloader: by the
// loader of an opened (emulated) accelerator.
//
// Properties beyond "no crash, no leak, bounded memory and time":
//   - read_bootloader and Loader::create agree: the same bootloader or the same error;
//   - a bootloader read is whole 1024-byte blocks, at most 4096 bytes (none for a segment without
//     file bytes, which the autoloader refuses later), and its bytes up to the last non-zero one
//     are bytes of the file (its segment's file bytes, then zero padding).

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
  const auto last_nonzero = std::ranges::find_if(bootloader->rbegin(), bootloader->rend(), [](std::uint8_t b) { return b != 0; });
  const std::span<const std::uint8_t> code(bootloader->data(), static_cast<std::size_t>(bootloader->rend() - last_nonzero));
  require(code.empty() || !std::ranges::search(file, code).empty(), "a bootloader's bytes come from the file");
  return 0;
}
