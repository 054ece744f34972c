// Configuration writes: single register writes and the replay of a recorded configuration image.

#include <fmt/format.h>

#include <cstring>

#include "driver_log.hpp"
#include "zel/driver/configuration_image.hpp"
#include "zel/driver/device.hpp"
#include "zel/driver/device_interface.hpp"
#include "zel/log/log.hpp"

namespace zel::driver {
namespace {

constexpr char kImageMagic[8] = {'Z', 'E', 'L', 'C', 'F', 'G', '1', '\0'};
constexpr std::size_t kHeaderSize = kConfigurationHeaderSize;
constexpr std::size_t kRecordSize = 8;

std::uint32_t read_le32(std::span<const std::byte> bytes, std::size_t at) {
  return std::to_integer<std::uint32_t>(bytes[at]) |
         std::to_integer<std::uint32_t>(bytes[at + 1]) << 8 |
         std::to_integer<std::uint32_t>(bytes[at + 2]) << 16 |
         std::to_integer<std::uint32_t>(bytes[at + 3]) << 24;
}

DriverError bad_offset(std::uint32_t offset) {
  return DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset));
}

bool has_header(std::span<const std::byte> image) noexcept {
  return image.size() >= kHeaderSize && std::memcmp(image.data(), kImageMagic, sizeof kImageMagic) == 0;
}

}  // namespace

std::uint64_t configuration_image_extent(std::span<const std::byte> header) noexcept {
  if (!has_header(header)) return kHeaderSize;
  return kHeaderSize + kRecordSize * std::uint64_t{read_le32(header, 8)} + 1;
}

std::expected<void, DriverError> Device::write_config(std::uint32_t offset, std::uint32_t value) {
  if (!is_register_offset(offset)) return std::unexpected(bad_offset(offset));
  store32(offset, value);
  return {};
}

std::expected<void, DriverError> Device::replay_configuration(std::span<const std::byte> image) {
  if (!has_header(image)) return std::unexpected(DriverError::invalid("bad configuration image"));
  const std::uint32_t count = read_le32(image, 8);
  log::emit(log::Level::kInfo, kLogTarget, "replaying device configuration",
            {{"register_writes", count}});
  // 64-bit arithmetic: 8 n overflows 32 bits for large counts.
  if (image.size() != kHeaderSize + kRecordSize * std::uint64_t{count}) {
    return std::unexpected(DriverError::invalid("bad configuration image size"));
  }

  // The HSP registers carry the protocol with the running application: writes to them were
  // captured with the configuration but would hand the device a mark it never asked for.
  std::size_t skipped = 0;
  for (std::size_t at = kHeaderSize; at < image.size(); at += kRecordSize) {
    const std::uint32_t offset = read_le32(image, at);
    if (offset == reg::kHspMark || offset == reg::kHspHandshake) {
      ++skipped;
      continue;
    }
    if (!is_register_offset(offset)) return std::unexpected(bad_offset(offset));
    store32(offset, read_le32(image, at + 4));
    // The read makes the write take effect before the next one is issued.
    (void)load32(reg::kExchangeControl);
  }

  for (const std::uint32_t hsp : {reg::kHspMark, reg::kHspHandshake}) {
    store32(hsp, 0);
    const std::uint32_t observed = load32(hsp) & 0xFFFF;
    if (observed != 0) {
      return std::unexpected(DriverError::invalid(
          fmt::format("HSP register 0x{:x} did not clear: observed {}", hsp, observed)));
    }
  }
  log::emit(log::Level::kDebug, kLogTarget, "discarded captured HSP protocol writes",
            {{"skipped_host_sync_writes", skipped}});
  return {};
}

}  // namespace zel::driver
