// The Linux port on what a machine without the accelerator can show: a missing device file, and
// a regular file that maps like the register window but refuses every request.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <memory>

#include "zel/driver/device.hpp"
#include "zel/driver/linux_device_port.hpp"
#include "zel/log/capture.hpp"

namespace zel::driver {
namespace {

// The Linux port, recording each call that acquires or releases something.
class RecordingPort final : public DevicePort {
 public:
  // open records the path before delegating. It remembers a successful descriptor so that later
  // calls print "fd" or "other" instead of a number, which keeps the expected trace independent of
  // the descriptor the kernel hands out.
  std::expected<int, ErrorNumber> open(const char* path) override {
    calls.push_back(fmt::format("open {}", path));
    auto fd = real_.open(path);
    if (fd) opened_fd = *fd;
    return fd;
  }
  std::expected<std::byte*, ErrorNumber> map(int fd, std::size_t length) override {
    // The length is printed in hex. A map on any descriptor other than the one open returned shows
    // as "other", so a mix-up fails the trace comparison.
    calls.push_back(fmt::format("map {} 0x{:x}", fd == opened_fd ? "fd" : "other", length));
    auto window = real_.map(fd, length);
    // Only a successful mapping is remembered; the test later probes that address with mincore to
    // see that it was released.
    if (window) mapped_window = *window;
    return window;
  }
  void unmap(std::byte* window, std::size_t length) override {
    // The address is compared with the remembered window, so an unmap of the wrong address shows
    // up as "other".
    calls.push_back(fmt::format("unmap {} 0x{:x}", window == mapped_window ? "window" : "other",
                                length));
    real_.unmap(window, length);
  }
  void close(int fd) override {
    calls.push_back(fmt::format("close {}", fd == opened_fd ? "fd" : "other"));
    real_.close(fd);
  }
  ErrorNumber ioctl(int fd, unsigned long request, std::uintptr_t argument) override {
    // The descriptor is left out of the entry; request and argument are printed as plain numbers,
    // as the expected traces spell them.
    calls.push_back(fmt::format("ioctl 0x{:x} {}", request, argument));
    return real_.ioctl(fd, request, argument);
  }
  // Register accesses and time pass straight through unrecorded, so the traces hold only acquire,
  // release and ioctl calls.
  std::uint32_t load32(std::byte* window, std::uint32_t offset) override {
    return real_.load32(window, offset);
  }
  void store32(std::byte* window, std::uint32_t offset, std::uint32_t value) override {
    real_.store32(window, offset, value);
  }
  std::chrono::nanoseconds now() override { return real_.now(); }
  void sleep(std::chrono::nanoseconds duration) override { real_.sleep(duration); }

  // Kept in call order and compared whole, so any extra, missing or reordered call fails.
  std::vector<std::string> calls;
  // Stays -1 until an open succeeds, and keeps its value after close so the test can ask the
  // system whether it is still open.
  int opened_fd = -1;
  std::byte* mapped_window = nullptr;

 private:
  // Every recorded call is carried out on a real port, so the tests exercise the actual system
  // calls.
  LinuxDevicePort real_;
};

// A regular file the size of the register window, removed at the end of the test.
class WindowFile {
 public:
  WindowFile() {
    path_ = (std::filesystem::path(testing::TempDir()) / "zel_window_XXXXXX").string();
    // mkstemp rewrites the trailing XXXXXX in place, which is why the string's own buffer is
    // passed.
    const int fd = ::mkstemp(path_.data());
    EXPECT_GE(fd, 0);
    // ftruncate extends the file with zeros to the window's size, so a mapping of that length has
    // bytes behind it.
    EXPECT_EQ(::ftruncate(fd, kRegisterWindowSize), 0);
    ::close(fd);
  }
  ~WindowFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// F_GETFD fails with EBADF only for a descriptor that is not open; success or any other error
// counts as still open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

bool is_mapped(std::byte* window) {
  unsigned char residency = 0;
  // mincore fails with ENOMEM when the page is not mapped; success or any other error counts as
  // still mapped.
  return ::mincore(window, 1, &residency) == 0 || errno != ENOMEM;
}

TEST(LinuxDevicePort, MissingDeviceFileFailsToOpen) {
  log::ScopedCapture capture;
  auto port = std::make_shared<RecordingPort>();
  auto device = Device::open(port, "/nonexistent/zel0");
  ASSERT_FALSE(device);
  // ENOENT from the port comes back wrapped with the step's name, and the message adds the
  // system's text and the number.
  EXPECT_EQ(device.error(), DriverError::io("open ZEL device", OsError{ENOENT}));
  EXPECT_EQ(device.error().message(), "open ZEL device: No such file or directory (os error 2)");
  EXPECT_EQ(port->calls, std::vector<std::string>{"open /nonexistent/zel0"});
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"opening ZEL device"});
}

TEST(LinuxDevicePort, RegularFileRefusingAttachIsUnmappedThenClosed) {
  WindowFile file;
  auto port = std::make_shared<RecordingPort>();
  // A regular file opens and maps like the device but answers the first ioctl with ENOTTY.
  auto device = Device::open(port, file.path());
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error(), DriverError::io("attach ZEL", OsError{ENOTTY}));
  // Release runs in reverse order of acquisition: the window is unmapped before the descriptor is
  // closed.
  const std::vector<std::string> expected{
      "open " + file.path(), "map fd 0x80000", "ioctl 0xc008ed0a 0", "unmap window 0x80000",
      "close fd"};
  EXPECT_EQ(port->calls, expected);
  // These ask the kernel directly, so a release that was recorded but never carried out still
  // fails here.
  EXPECT_FALSE(is_mapped(port->mapped_window));
  EXPECT_FALSE(is_open(port->opened_fd));
}

TEST(LinuxDevicePort, RegisterAccessesReachTheSharedMapping) {
  WindowFile file;
  LinuxDevicePort port;
  auto fd = port.open(file.path().c_str());
  ASSERT_TRUE(fd);
  auto window = port.map(*fd, kRegisterWindowSize);
  ASSERT_TRUE(window);
  // The value written through the mapping is first read back through it, then from the file once
  // mapping and descriptor are gone.
  port.store32(*window, 0x7FFFC, 0xA1B2C3D4);
  EXPECT_EQ(port.load32(*window, 0x7FFFC), 0xA1B2C3D4u);
  port.unmap(*window, kRegisterWindowSize);
  port.close(*fd);

  // The store went to the file, little-endian, at the register's offset.
  std::uint32_t stored = 0;
  const int reader = ::open(file.path().c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  // pread returns the number of bytes read; anything but 4 means the file ended before the word.
  ASSERT_EQ(::pread(reader, &stored, sizeof stored, 0x7FFFC), 4);
  ::close(reader);
  EXPECT_EQ(stored, 0xA1B2C3D4u);
}

TEST(LinuxDevicePort, RefusesWhatTheSystemRefuses) {
  LinuxDevicePort port;
  // With descriptor -1 both calls hand back the system's own EBADF rather than a code of their
  // own.
  EXPECT_EQ(port.ioctl(-1, 0xED22, 0), EBADF);
  auto window = port.map(-1, kRegisterWindowSize);
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error(), EBADF);
}

// A request answered with a positive number has not succeeded, even with errno left at 0.
TEST(LinuxDevicePort, OnlyAReturnOfZeroIsSuccess) {
  const LinuxDevicePort::IoctlCall returns_one = [](int, unsigned long, std::uintptr_t) {
    // errno is cleared, so the port cannot take its answer from errno; EPROTO is what it reports
    // for a positive return.
    errno = 0;
    return 1;
  };
  EXPECT_EQ(LinuxDevicePort(returns_one).ioctl(3, 0xED22, 0), EPROTO);
  const LinuxDevicePort::IoctlCall returns_zero = [](int, unsigned long, std::uintptr_t) { return 0; };
  EXPECT_EQ(LinuxDevicePort(returns_zero).ioctl(3, 0xED22, 0), 0);

  // Through the device: the first request fails, and what was opened is released.
  WindowFile file;
  auto port = std::make_shared<LinuxDevicePort>(returns_one);
  // Through Device::open, the first ioctl is the attach, so its EPROTO comes back as the attach
  // failure.
  auto device = Device::open(port, file.path());
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error(), DriverError::io("attach ZEL", OsError{EPROTO}));
}

TEST(Device, PathWithInteriorNulFailsBeforeAnyPortCall) {
  log::ScopedCapture capture;
  auto port = std::make_shared<RecordingPort>();
  // The length 11 keeps the NUL and the trailing "x" inside the view. The check runs before any
  // port call but after the opening message is logged.
  auto device = Device::open(port, std::string_view("/dev/zel0\0x", 11));
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error(), DriverError::invalid("NUL in path"));
  EXPECT_TRUE(port->calls.empty());
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"opening ZEL device"});
}

}  // namespace
}  // namespace zel::driver
