#include "zel/runtime/runtime.hpp"

#include <utility>

#include "zel/driver/linux_device_port.hpp"
#include "zel/driver/loader.hpp"
#include "zel/emulator/emulator.hpp"
#include "zel/emulator/settings.hpp"

namespace zel::runtime {

using driver::Device;
using driver::DriverError;

std::expected<Device, DriverError> Runtime::open(std::string_view device,
                                                 std::span<const std::byte> configuration) {
  // The device text chooses the port: this is the one place that knows both kinds.
  std::shared_ptr<driver::DevicePort> port;
  if (device.starts_with(emulator::kDeviceTextPrefix)) {
    auto settings = emulator::parse_emulator_settings(device.substr(emulator::kDeviceTextPrefix.size()));
    if (!settings) return std::unexpected(std::move(settings.error()));
    port = std::make_shared<emulator::Emulator>(std::move(*settings));
  } else {
    port = std::make_shared<driver::LinuxDevicePort>();
  }
  return open_on_port(std::move(port), device, configuration);
}

std::expected<Device, DriverError> Runtime::open_on_port(std::shared_ptr<driver::DevicePort> port,
                                                         std::string_view path,
                                                         std::span<const std::byte> configuration) {
  if (auto blocked = driver::block_device_interrupt_signals(); !blocked) {
    return std::unexpected(std::move(blocked.error()));
  }
  auto device = Device::open(std::move(port), path);
  if (!device) return device;
  // On the two failures below `device` goes out of scope here, which unmaps the window and
  // closes the file before the caller sees the error.
  if (auto initialized = device->initialize(); !initialized) {
    return std::unexpected(std::move(initialized.error()));
  }
  if (auto replayed = device->replay_configuration(configuration); !replayed) {
    return std::unexpected(std::move(replayed.error()));
  }
  return device;
}

std::expected<void, DriverError> Runtime::load(Device& device, const package::Application& application,
                                               std::span<const std::uint8_t> bootloader_elf,
                                               std::uint32_t final_mark) {
  {
    // The loader lives only for the load; it is gone before any configuration write.
    auto loader = driver::Loader::create(device, bootloader_elf);
    if (!loader) return std::unexpected(std::move(loader.error()));
    if (auto loaded = loader->load(application, final_mark); !loaded) return loaded;
  }
  // The application's own register settings take effect only once it runs on the tiles.
  for (const package::DeviceConfigWrite& write : application.device_config_writes) {
    if (auto written = device.write_config(write.offset, write.value); !written) return written;
  }
  return {};
}

std::expected<driver::HostSession, DriverError> Runtime::host_session(
    Device& device, const package::Application& application) {
  package::HostExchange exchange = application.host_exchange;  // the session's own copy
  return driver::HostSession::create(device, std::move(exchange));
}

}  // namespace zel::runtime
