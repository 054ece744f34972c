#pragma once

#include <cstdint>
#include <expected>

#include "zel/driver/device.hpp"
#include "zel/driver/driver_error.hpp"

namespace zel::driver {

// Takes over the two banks of exchange buffer registers and the exchange control register while
// the loader streams tile images, and puts fixed values back when told to and again when
// destroyed, whatever way the load ends. Creating the guard reads the exchange control register
// once and keeps that value; the bank registers are never read, their restore values are fixed.
// The device is borrowed and must outlive the guard. Neither copied nor moved, so that exactly
// one guard restores the registers.
class ExchangeBufferGuard {
 public:
  // Written to both banks while the guard holds them.
  static constexpr std::uint32_t kTakeoverValue = 0x07FFFFFA;
  static constexpr std::uint32_t kBankARestore = 0x00000002;
  static constexpr std::uint32_t kBankBRestore = 0x0020820A;
  // Bits 1 and 10 of the exchange control register are cleared while the guard holds the banks.
  static constexpr std::uint32_t kControlTakeoverMask = 0xFFFFFBFD;

  // Saves the exchange control register, writes kTakeoverValue to bank A then bank B (ascending
  // offsets), clears bits 1 and 10 of the exchange control register and reads it back once.
  explicit ExchangeBufferGuard(Device& device);
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  // Restores as restore_all does, also after an explicit restore_all.
  ~ExchangeBufferGuard() { restore(); }

  // Writes kBankARestore to bank A and kBankBRestore to bank B (ascending offsets), then the
  // saved exchange control value, and reads the exchange control register back once. Always
  // succeeds.
  std::expected<void, DriverError> restore_all() {
    restore();
    return {};
  }
  // Writes kBankARestore to bank A only, ascending; the loader hands bank A back early.
  void restore_bank_a();

  // The exchange control value read when the guard was created.
  std::uint32_t saved_control() const noexcept { return saved_control_; }

 private:
  void restore() noexcept;

  Device& device_;
  std::uint32_t saved_control_;
};

}  // namespace zel::driver
