// Opening, attaching and initializing the device, and releasing it.

#include "zel/driver/device.hpp"

#include <pthread.h>
#include <signal.h>

#include <array>
#include <string>
#include <utility>

#include "driver_log.hpp"
#include "zel/driver/device_interface.hpp"
#include "zel/log/log.hpp"
#include "zel/package/utf8.hpp"

namespace zel::driver {
namespace {

// The path as text for the log, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_text(std::string_view bytes) {
  std::string text;
  while (true) {
    const auto valid = package::validate_utf8(bytes);
    if (valid) return text.append(bytes);
    text.append(bytes.substr(0, valid.error().valid_up_to)).append("\xEF\xBF\xBD");
    // An empty error_len means the sequence was cut off by the end of the input: one replacement
    // stands for the rest, and the loop stops.
    if (!valid.error().error_len) return text;  // a sequence cut short by the end
    bytes.remove_prefix(valid.error().valid_up_to + *valid.error().error_len);
  }
}

std::unexpected<DriverError> io_failure(std::string_view operation, ErrorNumber code) {
  return std::unexpected(DriverError::io(operation, OsError{code}));
}

template <typename T>
std::uintptr_t address_of(T& object) {
  return reinterpret_cast<std::uintptr_t>(&object);
}

}  // namespace

// Blocks every signal for the calling thread only. sigfillset reports through errno, which is why
// its failure is read with OsError::last().
std::expected<void, DriverError> block_device_interrupt_signals() {
  constexpr std::string_view kOperation = "block device interrupt signals";
  sigset_t all;
  if (::sigfillset(&all) != 0) return std::unexpected(DriverError::io(kOperation, OsError::last()));
  // pthread_sigmask returns its error number instead of setting errno.
  if (const int code = ::pthread_sigmask(SIG_BLOCK, &all, nullptr); code != 0) {
    return io_failure(kOperation, code);
  }
  return {};
}

// Steps run in order: log the path, reject an embedded NUL, open, map the register window, then
// attach and set the ZEL ID. A failure stops at that step. The path is logged as lossy text before
// it is checked, so even a refused path appears in the log.
std::expected<Device, DriverError> Device::open(std::shared_ptr<DevicePort> port,
                                                std::string_view path) {
  const std::string path_text = lossy_text(path);
  log::emit(log::Level::kInfo, kLogTarget, "opening ZEL device", {{"path", path_text}});
  // A NUL would end the C string handed to open() early and name a different path, so such a path
  // is refused.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(DriverError::invalid("NUL in path"));
  }
  const std::string c_path(path);

  const auto fd = port->open(c_path.c_str());
  if (!fd) return io_failure("open ZEL device", fd.error());
  const auto window = port->map(*fd, kRegisterWindowSize);
  if (!window) {
    port->close(*fd);
    return io_failure("map configuration BAR", window.error());
  }
  // From here the device owns the window and the descriptor: every early return below releases
  // both, the window first.
  Device device(std::move(port), *fd, *window);
  if (const ErrorNumber code = device.ioctl(request::kAttachZel, 0); code != 0) {
    return io_failure("attach ZEL", code);
  }
  if (const ErrorNumber code = device.ioctl(request::kSetZelId, 0); code != 0) {
    return io_failure("set ZEL ID", code);
  }
  log::emit(log::Level::kInfo, kLogTarget, "ZEL device attached", {{"path", path_text}});
  return device;
}

// The moved-from device is left with a null window and fd -1, so its release() does nothing.
Device::Device(Device&& other) noexcept
    : port_(std::move(other.port_)),
      fd_(std::exchange(other.fd_, -1)),
      registers_(std::exchange(other.registers_, nullptr)) {}

Device& Device::operator=(Device&& other) noexcept {
  if (this != &other) {
    // This device's own window and descriptor are released before it takes over the other's.
    release();
    port_ = std::move(other.port_);
    fd_ = std::exchange(other.fd_, -1);
    registers_ = std::exchange(other.registers_, nullptr);
  }
  return *this;
}

Device::~Device() { release(); }

void Device::release() noexcept {
  // A null window marks a device that is already released or moved from, which makes release()
  // safe to call repeatedly.
  if (registers_ == nullptr) return;
  // The window is a mapping of the descriptor's file: unmap it before the file is closed.
  port_->unmap(std::exchange(registers_, nullptr), kRegisterWindowSize);
  port_->close(std::exchange(fd_, -1));
}

// Runs stop monitoring, the ZMX reset mailbox transaction, start monitoring, accumulate errors,
// notify reset and set secondary ZEL ID, in that order. The first failure returns at once and the
// later steps are not run.
std::expected<void, DriverError> Device::initialize() {
  log::emit(log::Level::kInfo, kLogTarget, "initializing ZEL device");
  if (const ErrorNumber code = ioctl(request::kStopMonitoring, 0); code != 0) {
    return io_failure("stop monitoring", code);
  }

  const std::array<std::uint32_t, kMailboxWords> reset_request{kZmxResetRequest, 0, 0, 0, 0};
  std::array<std::uint32_t, kMailboxWords> response{};
  // The record holds the addresses of the request and response arrays; both live in this frame
  // until the ioctl returns.
  MailboxRecord mailbox{reinterpret_cast<std::uintptr_t>(reset_request.data()),
                        reinterpret_cast<std::uintptr_t>(response.data())};
  if (const ErrorNumber code = ioctl(request::kZmxMailbox, address_of(mailbox)); code != 0) {
    return io_failure("ZMX mailbox transaction", code);
  }
  // The device echoes the upper half of the request word; the lower half is free.
  if ((response[0] >> 16) != (kZmxResetRequest >> 16)) {
    return std::unexpected(DriverError::invalid("unexpected ZMX reset response"));
  }

  if (const ErrorNumber code = ioctl(request::kStartMonitoring, 0); code != 0) {
    return io_failure("start monitoring", code);
  }
  if (const ErrorNumber code = ioctl(request::kAccumulateErrors, 0); code != 0) {
    return io_failure("accumulate errors", code);
  }
  if (const ErrorNumber code = ioctl(request::kNotifyReset, 0); code != 0) {
    return io_failure("notify reset", code);
  }
  // The request receives the address of this zero-valued word, not the value itself.
  std::uint32_t secondary_id = 0;
  if (const ErrorNumber code = ioctl(request::kSetSecondaryZelId, address_of(secondary_id));
      code != 0) {
    return io_failure("set secondary ZEL ID", code);
  }
  log::emit(log::Level::kInfo, kLogTarget, "ZEL device initialized");
  return {};
}

}  // namespace zel::driver
