#pragma once

#include "zel/driver/device_port.hpp"

namespace zel::driver {

// The device port of a real accelerator: open(2) with O_RDWR | O_CLOEXEC, a shared mmap of the
// register window, volatile 32-bit accesses on it, ioctl(2), the steady clock and nanosleep.
class LinuxDevicePort final : public DevicePort {
 public:
  // The system call behind ioctl(): returns what ioctl(2) returns, with errno set on -1. Tests
  // replace it to see how the port reads returns the kernel may give.
  using IoctlCall = int (*)(int fd, unsigned long request, std::uintptr_t argument);

  LinuxDevicePort() noexcept;
  explicit LinuxDevicePort(IoctlCall ioctl_call) noexcept : ioctl_call_(ioctl_call) {}

  std::expected<int, ErrorNumber> open(const char* path) override;
  std::expected<std::byte*, ErrorNumber> map(int fd, std::size_t length) override;
  void unmap(std::byte* window, std::size_t length) override;
  void close(int fd) override;
  // Success is a return of 0 and nothing else: -1 gives errno, and any other return (which the
  // device's requests never give) is the protocol error EPROTO.
  ErrorNumber ioctl(int fd, unsigned long request, std::uintptr_t argument) override;
  std::uint32_t load32(std::byte* window, std::uint32_t offset) override;
  void store32(std::byte* window, std::uint32_t offset, std::uint32_t value) override;
  std::chrono::nanoseconds now() override;
  void sleep(std::chrono::nanoseconds duration) override;

 private:
  IoctlCall ioctl_call_;
};

}  // namespace zel::driver
