#pragma once

// The device-level steps of a run as three operations: open a configured device, load an
// application onto it, and create a host exchange session for it. The facade keeps no state and
// logs nothing of its own; the events seen during these steps come from the driver. Errors of
// the driver are passed on unchanged.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "zel/driver/device.hpp"
#include "zel/driver/device_port.hpp"
#include "zel/driver/driver_error.hpp"
#include "zel/driver/host_session.hpp"
#include "zel/package/application.hpp"

namespace zel::runtime {

class Runtime {
 public:
  Runtime() = delete;

  // Opens the device that `device` names: a text beginning with "emu:" selects the emulated
  // accelerator with the settings that follow the prefix; anything else is the path of a device
  // file for the Linux port. A malformed emulator setting is Invalid "invalid emulator setting
  // {setting}", reported before any signal is blocked or anything is opened. Then as
  // open_on_port.
  static std::expected<driver::Device, driver::DriverError> open(
      std::string_view device, std::span<const std::byte> configuration);

  // Blocks every blockable signal on the calling thread for good, opens the device file at
  // `path` through `port`, initializes the device and replays the configuration image
  // `configuration` (borrowed for the call only). The device is the caller's. If initialization
  // or replay fails, the device is released (window unmapped, file closed) before the error
  // returns; the signal mask stays blocked on every path.
  static std::expected<driver::Device, driver::DriverError> open_on_port(
      std::shared_ptr<driver::DevicePort> port, std::string_view path,
      std::span<const std::byte> configuration);

  // Loads `application` onto the tiles of `device` with the bootloader held in the ELF file
  // `bootloader_elf`, completing the initial synchronization with `final_mark` (the host
  // exchange's startup mark), then applies the application's configuration writes in package
  // order. The loader and its copy of the bootloader exist only during the call. The first
  // failure is returned: the loader's (creation or load; no configuration write is made then),
  // or the first failing configuration write, with the writes before it left applied.
  static std::expected<void, driver::DriverError> load(driver::Device& device,
                                                       const package::Application& application,
                                                       std::span<const std::uint8_t> bootloader_elf,
                                                       std::uint32_t final_mark);

  // A new host exchange session on `device` over a copy of the application's host exchange;
  // the session keeps nothing of `application`, which may go right after. It borrows `device`,
  // which must outlive it. The session's creation failures are returned unchanged.
  static std::expected<driver::HostSession, driver::DriverError> host_session(
      driver::Device& device, const package::Application& application);
};

}  // namespace zel::runtime
