#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace zel::emulator {

// The program image each tile received from its secondary loader, by physical tile number: the
// payloads of the tile's frames back to back, exactly as they arrived (a whole number of 992-byte
// payloads, starting at tile memory address 0x4c010).
using TileImages = std::map<std::uint32_t, std::vector<std::uint8_t>>;

}  // namespace zel::emulator
