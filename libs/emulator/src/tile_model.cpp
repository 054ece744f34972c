#include "tile_model.hpp"

#include "registers.hpp"

namespace zel::emulator {

void TileModel::store(std::uint32_t offset, std::uint32_t value) {
  if (offset == kAutoloaderControlRegister && (value & kAutoloaderBusy) != 0) {
    if (device_.settings().autoloader_busy) return;
    device_.schedule(device_.now() + device_.settings().latency, [this] {
      device_.write_register(kAutoloaderControlRegister,
                             device_.read_register(kAutoloaderControlRegister) & ~kAutoloaderBusy);
    });
    return;
  }
  if (offset == kHspMarkRegister && value != 0) device_.answer(offset);
}

}  // namespace zel::emulator
