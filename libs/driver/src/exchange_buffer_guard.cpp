/*
 * Takes over the device's exchange registers for the lifetime of a guard. The constructor saves
 * the control register, fills both register banks with the takeover value and writes the masked
 * control word, reading it back so that the stores reach the device. restore() writes each bank's
 * restore value and the saved control word back. restore_bank_a() refills only bank A and leaves
 * bank B and the control register as they are.
 */
#include "zel/driver/exchange_buffer_guard.hpp"

#include "zel/driver/device_interface.hpp"

namespace zel::driver {
namespace {

void fill_bank(Device& device, std::uint32_t first, std::uint32_t value) {
  for (std::uint32_t k = 0; k < reg::kExchangeBankRegisters; ++k) {
    device.store32(first + k * reg::kExchangeBankStride, value);
  }
}

}  // namespace

ExchangeBufferGuard::ExchangeBufferGuard(Device& device)
    : device_(device), saved_control_(device.load32(reg::kExchangeControl)) {
  fill_bank(device_, reg::kExchangeBankA, kTakeoverValue);
  fill_bank(device_, reg::kExchangeBankB, kTakeoverValue);
  device_.store32(reg::kExchangeControl, saved_control_ & kControlTakeoverMask);
  (void)device_.load32(reg::kExchangeControl);  // flushes the stores to the device
}

void ExchangeBufferGuard::restore_bank_a() {
  fill_bank(device_, reg::kExchangeBankA, kBankARestore);
}

void ExchangeBufferGuard::restore() noexcept {
  fill_bank(device_, reg::kExchangeBankA, kBankARestore);
  fill_bank(device_, reg::kExchangeBankB, kBankBRestore);
  device_.store32(reg::kExchangeControl, saved_control_);
  (void)device_.load32(reg::kExchangeControl);
}

}  // namespace zel::driver
