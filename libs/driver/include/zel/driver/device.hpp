#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "zel/driver/device_port.hpp"
#include "zel/driver/driver_error.hpp"

namespace zel::driver {

// Blocks every blockable signal on the calling thread (previous mask not kept), so that the
// thread which drives the device is never interrupted in the middle of a device exchange.
// Threads created afterwards inherit the mask. Failure: Io "block device interrupt signals".
std::expected<void, DriverError> block_device_interrupt_signals();

// One opened accelerator: owns the device file's descriptor and the mapped register window,
// both reached through the device port it was opened on. A Device exists only fully attached;
// destroying it unmaps the window, then closes the descriptor (errors ignored). Move-only; a
// moved-from Device owns nothing and may only be destroyed or assigned to.
//
// Loaders, sessions, attachment sets and guards borrow the Device; it must outlive them. Every
// operation runs on the one thread that drives the device.
class Device {
 public:
  // The action run between two unsuccessful reads of a wait, typically a sleep.
  using PollCallback = std::function<void()>;

  // The poll interval of wait_mark and wait_autoloader.
  static constexpr std::chrono::nanoseconds kPollInterval = std::chrono::microseconds(100);
  // How long wait_autoloader waits for the autoloader's busy bit to clear.
  static constexpr std::chrono::nanoseconds kAutoloaderTimeout = std::chrono::seconds(2);

  // Opens the device file at `path` through `port`, maps its register window and attaches the
  // device ("attach ZEL", "set ZEL ID"). On failure everything acquired is released (window
  // unmapped before the descriptor is closed) and the error names the failed step: Invalid "NUL
  // in path" (before any port call), Io "open ZEL device", "map configuration BAR",
  // "attach ZEL" or "set ZEL ID".
  static std::expected<Device, DriverError> open(std::shared_ptr<DevicePort> port,
                                                 std::string_view path);

  Device(Device&& other) noexcept;
  Device& operator=(Device&& other) noexcept;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  // Resets the device: stops monitoring, runs the ZMX reset transaction through the mailbox and
  // checks its answer, restarts monitoring, accumulates errors, notifies the reset and sets the
  // secondary id. Stops at the first failure (Io with the step's name, or Invalid "unexpected
  // ZMX reset response"); requests already issued stay in effect.
  std::expected<void, DriverError> initialize();

  // Replays a configuration image: "ZELCFG1\0", a u32 count n, then n records of (u32 offset,
  // u32 value), all little-endian, exactly 12 + 8 n bytes. Records for the HSP registers are
  // skipped; every other record is stored, then the exchange control register is read once.
  // Finally both HSP registers are cleared and must read back 0. Failure: Invalid "bad
  // configuration image", "bad configuration image size", "configuration offset 0x..." or "HSP
  // register 0x... did not clear: observed ..."; there is no rollback of earlier writes.
  std::expected<void, DriverError> replay_configuration(std::span<const std::byte> image);
  // Stores `value` at register `offset`, and nothing else. Failure: Invalid "configuration
  // offset 0x..." for an offset that is not 4-aligned or lies past the window.
  std::expected<void, DriverError> write_config(std::uint32_t offset, std::uint32_t value);

  // Writes `mark` to the HSP mark register and reads it back once. Failure: Invalid "HSP mark
  // out of range" for a mark above 0xFFFF; nothing is written then.
  std::expected<void, DriverError> set_mark(std::uint32_t mark);
  // Polls `register_offset` until its low 16 bits equal `expected`, running `poll` between two
  // unsuccessful reads. The deadline is now + `timeout` (a negative timeout counts as zero);
  // the register is always read at least once. Failure: Invalid "configuration offset 0x..."
  // (nothing read), Timeout "HSP register 0x...: expected ..., observed ..." (last value read).
  std::expected<void, DriverError> wait_mark_poll(std::uint32_t register_offset,
                                                  std::uint32_t expected,
                                                  std::chrono::nanoseconds timeout,
                                                  const PollCallback& poll);
  // wait_mark_poll sleeping kPollInterval on the device's clock between reads.
  std::expected<void, DriverError> wait_mark(std::uint32_t register_offset, std::uint32_t expected,
                                             std::chrono::nanoseconds timeout);
  // Waits up to kAutoloaderTimeout for the autoloader's busy bit to clear, sleeping
  // kPollInterval between reads. Failure: Timeout "hardware autoloader".
  std::expected<void, DriverError> wait_autoloader();

  // Attaches `length` bytes of page-aligned host memory at `address` under buffer `id`. The id is
  // not recorded anywhere: the caller adds it to its BufferAttachments. Failure: Invalid "host
  // buffer too large" (2^32 bytes or more), Invalid "empty host buffer", both before any
  // request; Io "attach host buffer".
  std::expected<void, DriverError> attach_buffer(std::uint32_t id, std::byte* address,
                                                 std::size_t length);

  // Has the hardware autoloader fill the memory of tiles 0 to tile_count - 1 with `bootloader`:
  // streams it as little-endian 32-bit words into the autoloader's data register, then runs the
  // autoloader's two commands, waiting for each (wait_autoloader). Failure: Invalid "invalid
  // autoloader memory initialization" unless 1 <= tile_count <= 2048 and the bootloader is
  // 1024, 2048, 3072 or 4096 bytes long (nothing is touched then); Timeout "hardware
  // autoloader".
  std::expected<void, DriverError> initialize_tile_memory(std::size_t tile_count,
                                                          std::span<const std::uint8_t> bootloader);

  // Raw access for the loader and the session, each one port call: a single 32-bit load or
  // store of register `offset` (4-aligned, at most 0x7FFFC; not checked), an ioctl request on
  // the descriptor (0 or the error number), the device's clock and sleep.
  std::uint32_t load32(std::uint32_t offset) { return port_->load32(registers_, offset); }
  void store32(std::uint32_t offset, std::uint32_t value) {
    port_->store32(registers_, offset, value);
  }
  ErrorNumber ioctl(unsigned long request, std::uintptr_t argument) {
    return port_->ioctl(fd_, request, argument);
  }
  std::chrono::nanoseconds now() { return port_->now(); }
  void sleep(std::chrono::nanoseconds duration) { port_->sleep(duration); }

 private:
  Device(std::shared_ptr<DevicePort> port, int fd, std::byte* registers) noexcept
      : port_(std::move(port)), fd_(fd), registers_(registers) {}
  void release() noexcept;

  std::shared_ptr<DevicePort> port_;
  int fd_ = -1;
  std::byte* registers_ = nullptr;  // null once moved from
};

}  // namespace zel::driver
