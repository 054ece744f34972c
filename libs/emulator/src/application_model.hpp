#pragma once

// The running application as the host exchange sees it: the handshake register 0x3030, the mark
// register once the application runs, the host buffer control register 0x3044, and host pages
// reached by DMA.
//
// For now a placeholder: every non-zero store to an HSP register is answered by clearing it after
// the latency, and nothing else happens.

#include <cstdint>

#include "device_context.hpp"
#include "tile_images.hpp"

namespace zel::emulator {

class ApplicationModel {
 public:
  explicit ApplicationModel(DeviceContext& device) : device_(device) {}
  ApplicationModel(const ApplicationModel&) = delete;
  ApplicationModel& operator=(const ApplicationModel&) = delete;

  // The host stored `value` at `offset` (kHspMarkRegister once the tile model has handed over
  // the mark register, kHspHandshakeRegister, kHostBufferControlRegister); the register already
  // holds the value.
  void store(std::uint32_t offset, std::uint32_t value);

  // The execute sentinel started the application on the tiles, which hold `images`; the mark
  // register belongs to the application model from now on. `images` stays valid and unchanged
  // while the application runs.
  void start(const TileImages& images);

 private:
  DeviceContext& device_;
};

}  // namespace zel::emulator
