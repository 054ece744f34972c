#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>

namespace zel::driver {

// Size of the device's register window, mapped from offset 0 of the device file.
inline constexpr std::size_t kRegisterWindowSize = 0x80000;

// An operating-system error number (errno, or the number a call returns).
using ErrorNumber = int;

// Everything the driver needs from the kernel driver and the hardware behind a device file.
// The port is deliberately dumb: it makes one call per method and keeps no policy. The order
// of calls, error texts and clean-up all live above it, in Device, Loader and HostSession, so
// that the Linux port and the emulated accelerator run the very same driver code.
//
// A port serves one thread. Register accesses are single 32-bit loads and stores, in program
// order, at 4-aligned offsets below kRegisterWindowSize of a window returned by map().
class DevicePort {
 public:
  virtual ~DevicePort() = default;

  // Opens the device file read-write and close-on-exec; returns the descriptor.
  virtual std::expected<int, ErrorNumber> open(const char* path) = 0;
  // Maps `length` bytes of the device file at offset 0, shared, for reading and writing.
  virtual std::expected<std::byte*, ErrorNumber> map(int fd, std::size_t length) = 0;
  // Releases a mapping and a descriptor; errors are ignored, as nothing can be done about them.
  virtual void unmap(std::byte* window, std::size_t length) = 0;
  virtual void close(int fd) = 0;

  // Issues an ioctl request; returns 0 on success, otherwise the error number.
  virtual ErrorNumber ioctl(int fd, unsigned long request, std::uintptr_t argument) = 0;

  virtual std::uint32_t load32(std::byte* window, std::uint32_t offset) = 0;
  virtual void store32(std::byte* window, std::uint32_t offset, std::uint32_t value) = 0;

  // The time base of every device wait.
  virtual std::chrono::nanoseconds now() = 0;
  virtual void sleep(std::chrono::nanoseconds duration) = 0;
};

}  // namespace zel::driver
