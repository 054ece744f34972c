#pragma once

// The tiles from reset to the running application: the hardware autoloader (control 0x2068,
// parameter 0x206c, data stream 0x2070) and the mark register 0x302c while tiles are loaded.
// When the application starts, the tile model hands it to the application model.
//
// For now a placeholder: an autoloader command (a control store with the busy bit set) finishes
// after the latency, unless the autoloader is set to stay busy; every non-zero store to the mark
// register is answered by clearing it after the latency.

#include <cstdint>

#include "application_model.hpp"
#include "device_context.hpp"

namespace zel::emulator {

class TileModel {
 public:
  TileModel(DeviceContext& device, ApplicationModel& application)
      : device_(device), application_(application) {}
  TileModel(const TileModel&) = delete;
  TileModel& operator=(const TileModel&) = delete;

  // The host stored `value` at `offset` (an autoloader register, or kHspMarkRegister while
  // owns_mark()); the register already holds the value.
  void store(std::uint32_t offset, std::uint32_t value);

  // Whether host stores to the mark register go to the tile model (until the application runs)
  // rather than to the application model.
  bool owns_mark() const noexcept { return true; }

 private:
  DeviceContext& device_;
  [[maybe_unused]] ApplicationModel& application_;
};

}  // namespace zel::emulator
