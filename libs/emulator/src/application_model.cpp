#include "application_model.hpp"

#include "registers.hpp"

namespace zel::emulator {

void ApplicationModel::store(std::uint32_t offset, std::uint32_t value) {
  if (is_hsp_register(offset) && value != 0) device_.answer(offset);
}

void ApplicationModel::start(const TileImages& /*images*/) {}

}  // namespace zel::emulator
