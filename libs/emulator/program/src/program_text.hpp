#pragma once

// Number formatting for the device program's messages (the library uses the standard library
// only).

#include <cstdint>
#include <string>

namespace zel::emulator::program_text {

// "0x" and the value in lower-case hexadecimal without padding.
inline std::string hex(std::uint64_t value) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + digits;
}

}  // namespace zel::emulator::program_text
