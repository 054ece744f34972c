#pragma once

// The device's time base: the steady clock with real sleeps, or a virtual clock that only moves
// when the host sleeps or reads a register.

#include <chrono>

#include "zel/emulator/settings.hpp"

namespace zel::emulator {

class DeviceClock {
 public:
  explicit DeviceClock(ClockKind kind) : kind_(kind) {}

  ClockKind kind() const noexcept { return kind_; }
  std::chrono::nanoseconds now() const;
  // Real: blocks for `duration` (resuming after signals). Virtual: advances at once.
  void sleep(std::chrono::nanoseconds duration);
  // Virtual only: time passing inside the device, such as a register load; nothing on the
  // real clock, where it passes by itself.
  void pass(std::chrono::nanoseconds duration);

 private:
  void advance(std::chrono::nanoseconds duration);

  ClockKind kind_;
  std::chrono::nanoseconds virtual_now_{0};
};

}  // namespace zel::emulator
