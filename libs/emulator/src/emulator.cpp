/*
 * Emulator is a thin facade over a DeviceCore that it owns through a unique pointer. Nearly every
 * member forwards its arguments unchanged to the matching core call. These cover the host-facing
 * open, map, ioctl and register access, and the test-facing inspection, fault and trace calls. All
 * state therefore lives in the core: descriptors, windows, trace, counters, tile records and the
 * application. Only tile_image and loaded_tiles do work of their own, looking through the core's
 * tile images.
 */
#include "zel/emulator/emulator.hpp"

#include "device_core.hpp"
#include "registers.hpp"

namespace zel::emulator {

// The settings are moved into the newly made core, which keeps them; settings() later returns a
// reference to the core's copy.
Emulator::Emulator(EmulatorSettings settings)
    : core_(std::make_unique<DeviceCore>(std::move(settings))) {}

// Defined here, where DeviceCore is a complete type, so that the unique_ptr is able to destroy it.
Emulator::~Emulator() = default;

std::expected<int, driver::ErrorNumber> Emulator::open(const char* path) {
  return core_->open(path);
}

std::expected<std::byte*, driver::ErrorNumber> Emulator::map(int fd, std::size_t length) {
  return core_->map(fd, length);
}

void Emulator::unmap(std::byte* window, std::size_t length) { core_->unmap(window, length); }

void Emulator::close(int fd) { core_->close(fd); }

driver::ErrorNumber Emulator::ioctl(int fd, unsigned long request, std::uintptr_t argument) {
  return core_->ioctl(fd, request, argument);
}

std::uint32_t Emulator::load32(std::byte* window, std::uint32_t offset) {
  return core_->load32(window, offset);
}

void Emulator::store32(std::byte* window, std::uint32_t offset, std::uint32_t value) {
  core_->store32(window, offset, value);
}

// The host's notion of time comes from the core's port functions, not from this class, and sleep
// waits on that same port.
std::chrono::nanoseconds Emulator::now() { return core_->port_now(); }

void Emulator::sleep(std::chrono::nanoseconds duration) { core_->port_sleep(duration); }

const EmulatorSettings& Emulator::settings() const noexcept { return core_->settings(); }

void Emulator::enable_trace(bool with_clock) { core_->enable_trace(with_clock); }

void Emulator::disable_trace() { core_->disable_trace(); }

const std::vector<std::string>& Emulator::trace() const noexcept { return core_->trace(); }

void Emulator::clear_trace() { core_->clear_trace(); }

const std::vector<std::string>& Emulator::rejected_calls() const noexcept {
  return core_->rejected_calls();
}

bool Emulator::descriptor_open() const noexcept { return core_->descriptor_open(); }

bool Emulator::window_mapped() const noexcept { return core_->window_mapped(); }

std::vector<AttachedBuffer> Emulator::attached_buffers() const {
  return core_->attached_buffers();
}

std::optional<std::span<std::byte>> Emulator::dma(std::uint32_t id, std::uint64_t offset,
                                                  std::uint64_t length) {
  return core_->dma(id, offset, length);
}

// peek and poke name a register by offset alone, with no mapped window, going through the core's
// read_register and write_register rather than load32 and store32.
std::uint32_t Emulator::peek(std::uint32_t offset) const { return core_->read_register(offset); }

void Emulator::poke(std::uint32_t offset, std::uint32_t value) {
  core_->write_register(offset, value);
}

// The list of values is moved into the core, to be handed out to later loads at offset.
void Emulator::script_loads(std::uint32_t offset, std::vector<std::uint32_t> values) {
  core_->script_loads(offset, std::move(values));
}

void Emulator::fault(std::string reason) { core_->fault(std::move(reason)); }

const std::optional<std::string>& Emulator::fault_reason() const noexcept {
  return core_->fault_reason();
}

std::uint64_t Emulator::kernel_calls() const noexcept { return core_->kernel_calls(); }

std::uint64_t Emulator::register_accesses() const noexcept { return core_->register_accesses(); }

const std::optional<std::string>& Emulator::failed_call() const noexcept {
  return core_->failed_call();
}

bool Emulator::removed() const noexcept { return core_->removed(); }

TileState Emulator::tile_state() const noexcept { return core_->tiles().state(); }

std::size_t Emulator::bootloaded_tiles() const noexcept { return core_->tiles().tile_count(); }

std::span<const std::uint8_t> Emulator::tile_bootloader() const noexcept {
  return core_->tiles().bootloader();
}

std::size_t Emulator::loaded_batches() const noexcept { return core_->tiles().batches_taken(); }

// The returned span views the image stored in the core, so it stays valid only while that entry of
// the images is left in place; a tile without an image gives nullopt, not an empty span.
std::optional<std::span<const std::uint8_t>> Emulator::tile_image(std::uint32_t physical_tile) const {
  const TileImages& images = core_->tiles().images();
  const auto image = images.find(physical_tile);
  if (image == images.end()) return std::nullopt;
  return std::span<const std::uint8_t>(image->second);
}

// Collects only the tile numbers of the stored images, in the iteration order of the images
// container.
std::vector<std::uint32_t> Emulator::loaded_tiles() const {
  std::vector<std::uint32_t> tiles;
  for (const auto& [tile, image] : core_->tiles().images()) tiles.push_back(tile);
  return tiles;
}

// The images, keyed by tile number, are moved into the core.
void Emulator::start_application(std::map<std::uint32_t, std::vector<std::uint8_t>> images) {
  core_->start_application(std::move(images));
}

bool Emulator::application_running() const noexcept { return core_->application().running(); }

bool Emulator::application_has_program() const noexcept { return core_->application().has_program(); }

}  // namespace zel::emulator
