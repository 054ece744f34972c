// Synchronization with the device: HSP marks and the polled waits on device registers.

#include <fmt/format.h>

#include <algorithm>

#include "driver_log.hpp"
#include "zel/driver/device.hpp"
#include "zel/driver/device_interface.hpp"
#include "zel/log/log.hpp"

namespace zel::driver {
namespace {

// now + timeout, held at the clock's end instead of wrapping for very long timeouts.
std::chrono::nanoseconds deadline_after(std::chrono::nanoseconds now,
                                        std::chrono::nanoseconds timeout) {
  if (timeout > std::chrono::nanoseconds::max() - now) return std::chrono::nanoseconds::max();
  return now + timeout;
}

}  // namespace

std::expected<void, DriverError> Device::set_mark(std::uint32_t mark) {
  if (mark > 0xFFFF) return std::unexpected(DriverError::invalid("HSP mark out of range"));
  store32(reg::kHspMark, mark);
  (void)load32(reg::kHspMark);  // flushes the store to the device
  return {};
}

// Hot path: the session waits here for every handshake, possibly spinning without a sleep.
// The TRACE events cost one enabled check each when TRACE is off.
std::expected<void, DriverError> Device::wait_mark_poll(std::uint32_t register_offset,
                                                        std::uint32_t expected,
                                                        std::chrono::nanoseconds timeout,
                                                        const PollCallback& poll) {
  timeout = std::max(timeout, std::chrono::nanoseconds::zero());
  const bool trace = log::enabled(log::Level::kTrace, kLogTarget);
  if (trace) {
    const auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    log::emit(log::Level::kTrace, kLogTarget, "waiting for HSP mark",
              {{"register", fmt::format("0x{:x}", register_offset)},
               {"expected", expected},
               {"timeout_ms", static_cast<std::uint64_t>(timeout_ms.count())}});
  }
  const auto deadline = deadline_after(now(), timeout);
  if (!is_register_offset(register_offset)) {
    return std::unexpected(
        DriverError::invalid(fmt::format("configuration offset 0x{:x}", register_offset)));
  }
  while (true) {
    const std::uint32_t observed = load32(register_offset) & 0xFFFF;
    if (observed == expected) {
      if (trace) {
        log::emit(log::Level::kTrace, kLogTarget, "observed HSP mark",
                  {{"register", fmt::format("0x{:x}", register_offset)}, {"observed", observed}});
      }
      return {};
    }
    if (now() >= deadline) {
      return std::unexpected(DriverError::timeout(fmt::format(
          "HSP register 0x{:x}: expected {}, observed {}", register_offset, expected, observed)));
    }
    poll();
  }
}

std::expected<void, DriverError> Device::wait_mark(std::uint32_t register_offset,
                                                   std::uint32_t expected,
                                                   std::chrono::nanoseconds timeout) {
  return wait_mark_poll(register_offset, expected, timeout, [this] { sleep(kPollInterval); });
}

std::expected<void, DriverError> Device::wait_autoloader() {
  const auto deadline = now() + kAutoloaderTimeout;
  while (true) {
    if ((load32(reg::kAutoloaderControl) & reg::kAutoloaderBusy) == 0) return {};
    if (now() >= deadline) return std::unexpected(DriverError::timeout("hardware autoloader"));
    sleep(kPollInterval);
  }
}

}  // namespace zel::driver
