#pragma once

// The register map of the emulated accelerator: offsets in the 0x80000-byte register window.

#include <array>
#include <cstdint>

#include "zel/driver/device_port.hpp"
#include "zel/emulator/settings.hpp"

namespace zel::emulator {

inline constexpr std::uint32_t kRegisterCount = driver::kRegisterWindowSize / 4;
inline constexpr std::uint32_t kLastRegisterOffset = driver::kRegisterWindowSize - 4;

inline constexpr std::uint32_t kExchangeControlRegister = 0x2000;
inline constexpr std::uint32_t kExchangeControlReset = 0x402;

inline constexpr std::uint32_t kAutoloaderControlRegister = 0x2068;
inline constexpr std::uint32_t kAutoloaderParameterRegister = 0x206c;
inline constexpr std::uint32_t kAutoloaderDataRegister = 0x2070;
// Set in the control register while an autoloader command runs.
inline constexpr std::uint32_t kAutoloaderBusy = 0x100;

inline constexpr std::uint32_t kHostBufferControlRegister = 0x3044;

inline constexpr std::array<std::uint32_t, 8> kExchangeBankA = {
    0x5404, 0x5804, 0x5c04, 0x6004, 0x6404, 0x6804, 0x6c04, 0x7004};
inline constexpr std::array<std::uint32_t, 8> kExchangeBankB = {
    0x1b804, 0x1bc04, 0x1c004, 0x1c404, 0x1c804, 0x1cc04, 0x1d004, 0x1d404};
inline constexpr std::uint32_t kExchangeBankAReset = 0x2;
inline constexpr std::uint32_t kExchangeBankBReset = 0x20820a;

// A register offset the window holds: 4-aligned and at most 0x7fffc.
constexpr bool valid_register_offset(std::uint32_t offset) noexcept {
  return offset % 4 == 0 && offset <= kLastRegisterOffset;
}

constexpr bool is_hsp_register(std::uint32_t offset) noexcept {
  return offset == kHspMarkRegister || offset == kHspHandshakeRegister;
}

}  // namespace zel::emulator
