// Fuzz target: a configuration image, replayed as the benchmark replays its configuration
// argument: on a freshly opened and initialized emulated accelerator.
//
// Properties beyond "no crash, no leak, bounded memory and time":
//   - replaying only the image's first configuration_image_extent bytes (what the benchmark
//     reads of a configuration file) gives the same verdict as replaying all of it;
//   - an image that replays is exactly 12 + 8 n bytes long for its record count n;
//   - after a replay on a device that did not fault, every configuration register the image
//     names (the registers the device gives no behaviour of its own) holds the image's last
//     value for it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <span>

#include "fuzz_property.hpp"
#include "zel/driver/configuration_image.hpp"
#include "zel/driver/device.hpp"
#include "zel/emulator/emulator.hpp"
#include "zel/emulator/settings.hpp"

namespace {

using zel::fuzz::require;

// Registers whose value the device itself changes or consumes on a store: the autoloader's
// control, parameter and data, the HSP mark and handshake, the host buffer control.
constexpr std::uint32_t kBehavingRegisters[] = {0x2068, 0x206c, 0x2070, 0x302c, 0x3030, 0x3044};

std::uint32_t read_le32(std::span<const std::byte> bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);  // the fuzzer runs on little-endian hosts
  return value;
}

using Inspect = std::function<void(const zel::emulator::Emulator&)>;

// Opens a fresh emulated accelerator, initializes it and replays `image` on it; after a replay
// that succeeds, `inspect` sees the device before the host lets it go.
std::expected<void, zel::driver::DriverError> replay(std::span<const std::byte> image, const Inspect& inspect) {
  zel::emulator::EmulatorSettings settings;
  settings.clock = zel::emulator::ClockKind::kVirtual;
  // The image may store anything into the exchange registers, which the audit would count
  // against the host; what the host itself leaves behind is the driver tests' business.
  settings.audit = false;
  auto emulator = std::make_shared<zel::emulator::Emulator>(settings);
  auto device = zel::driver::Device::open(emulator, "/dev/zel0");
  require(device.has_value(), "the emulated accelerator opens");
  require(device->initialize().has_value(), "the emulated accelerator initializes");
  auto outcome = device->replay_configuration(image);
  if (outcome && inspect) inspect(*emulator);
  return outcome;
}

void check_registers(std::span<const std::byte> image, const zel::emulator::Emulator& emulator) {
  if (emulator.fault_reason()) return;
  std::map<std::uint32_t, std::uint32_t> last;
  for (std::size_t at = zel::driver::kConfigurationHeaderSize; at + 8 <= image.size(); at += 8) {
    last[read_le32(image, at)] = read_le32(image, at + 4);
  }
  for (const auto& [offset, value] : last) {
    if (std::ranges::find(kBehavingRegisters, offset) != std::end(kBehavingRegisters)) continue;
    require(emulator.peek(offset) == value, "a replayed register holds the image's last value for it");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> image(reinterpret_cast<const std::byte*>(data), size);
  const auto whole = replay(image, [&](const zel::emulator::Emulator& emulator) { check_registers(image, emulator); });
  if (whole) {
    require(size >= zel::driver::kConfigurationHeaderSize &&
                size == zel::driver::kConfigurationHeaderSize + 8 * std::uint64_t{read_le32(image, 8)},
            "an image that replays is 12 + 8 n bytes long");
  }

  const std::uint64_t extent = zel::driver::configuration_image_extent(
      image.first(std::min(size, zel::driver::kConfigurationHeaderSize)));
  if (extent < size) {
    const auto prefix = replay(image.first(extent), {});
    require(prefix == whole, "the image's extent decides its replay as the whole image does");
  }
  return 0;
}
