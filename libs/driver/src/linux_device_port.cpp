/*
 * Implements the device port with POSIX calls: the device file is opened read-write and
 * close-on-exec, mapped shared from offset 0, its registers accessed as volatile 32-bit words, and
 * time taken from the steady clock. Failures come back as errno values.
 */
#include "zel/driver/linux_device_port.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace zel::driver {
namespace {
int system_ioctl(int fd, unsigned long request, std::uintptr_t argument) { return ::ioctl(fd, request, argument); }
}  // namespace

// Each ioctl goes through this pointer, set here to the real system call.
LinuxDevicePort::LinuxDevicePort() noexcept : ioctl_call_(system_ioctl) {}

std::expected<int, ErrorNumber> LinuxDevicePort::open(const char* path) {
  const int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

std::expected<std::byte*, ErrorNumber> LinuxDevicePort::map(int fd, std::size_t length) {
  void* window = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (window == MAP_FAILED) return std::unexpected(errno);
  return static_cast<std::byte*>(window);
}

void LinuxDevicePort::unmap(std::byte* window, std::size_t length) { ::munmap(window, length); }

void LinuxDevicePort::close(int fd) { ::close(fd); }

// Failure always yields a nonzero value: -1 gives errno, or EIO if errno is 0, and any other
// nonzero result, such as 1, gives EPROTO.
ErrorNumber LinuxDevicePort::ioctl(int fd, unsigned long request, std::uintptr_t argument) {
  const int result = ioctl_call_(fd, request, argument);
  if (result == 0) return 0;
  if (result == -1) return errno != 0 ? errno : EIO;  // errno is taken before anything else runs
  return EPROTO;
}

// Volatile so that the compiler neither merges, drops nor reorders the device's accesses.
std::uint32_t LinuxDevicePort::load32(std::byte* window, std::uint32_t offset) {
  return *reinterpret_cast<volatile std::uint32_t*>(window + offset);
}

void LinuxDevicePort::store32(std::byte* window, std::uint32_t offset, std::uint32_t value) {
  *reinterpret_cast<volatile std::uint32_t*>(window + offset) = value;
}

std::chrono::nanoseconds LinuxDevicePort::now() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

void LinuxDevicePort::sleep(std::chrono::nanoseconds duration) {
  // Splits the duration for timespec: 1.5 s becomes 1 s and 500000000 ns.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  timespec request{.tv_sec = static_cast<time_t>(seconds.count()),
                   .tv_nsec = static_cast<long>((duration - seconds).count())};
  // nanosleep writes the time left back into request, so an interrupted sleep resumes with only
  // the remainder; any other failure ends it early.
  while (::nanosleep(&request, &request) != 0 && errno == EINTR) {
  }
}

}  // namespace zel::driver
