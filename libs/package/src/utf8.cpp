#include "zel/package/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace zel::package {

std::expected<void, Utf8Error> validate_utf8(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // Texts are mostly ASCII: skip eight such bytes at a time.
    if (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The sequence length and the range of the second byte, which rules out overlong forms,
    // surrogates and code points above U+10FFFF.
    std::size_t length;
    std::uint8_t second_low = 0x80, second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) second_low = 0xA0;
      if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) second_low = 0x90;
      if (lead == 0xF4) second_high = 0x8F;
    } else {
      return std::unexpected(Utf8Error{i, 1});
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= size) return std::unexpected(Utf8Error{i, std::nullopt});
      const std::uint8_t byte = bytes[i + k];
      const std::uint8_t low = k == 1 ? second_low : 0x80;
      const std::uint8_t high = k == 1 ? second_high : 0xBF;
      if (byte < low || byte > high) return std::unexpected(Utf8Error{i, k});
    }
    i += length;
  }
  return {};
}

}  // namespace zel::package
