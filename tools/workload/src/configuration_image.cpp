/*
 * Serializes configuration writes into a byte image: the magic bytes, then the write count, then
 * each write's offset and value, all as little-endian 32-bit words.
 */
#include "zel/tools/configuration_image.hpp"

namespace zel::tools {
namespace {
void append_u32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  // Least significant byte first, so 0x01020304 appends 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}
}  // namespace

std::vector<std::uint8_t> configuration_image(std::span<const ConfigurationWrite> writes) {
  std::vector<std::uint8_t> bytes(kConfigurationMagic.begin(), kConfigurationMagic.end());
  bytes.reserve(12 + 8 * writes.size());
  append_u32(bytes, static_cast<std::uint32_t>(writes.size()));
  for (const ConfigurationWrite& write : writes) {
    append_u32(bytes, write.offset);
    append_u32(bytes, write.value);
  }
  return bytes;
}

}  // namespace zel::tools
