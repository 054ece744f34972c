#include "device_clock.hpp"

#include <cerrno>
#include <ctime>

namespace zel::emulator {

std::chrono::nanoseconds DeviceClock::now() const {
  if (kind_ == ClockKind::kVirtual) return virtual_now_;
  return std::chrono::steady_clock::now().time_since_epoch();
}

void DeviceClock::sleep(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return;
  if (kind_ == ClockKind::kVirtual) {
    advance(duration);
    return;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  timespec request{.tv_sec = static_cast<time_t>(seconds.count()),
                   .tv_nsec = static_cast<long>((duration - seconds).count())};
  while (::nanosleep(&request, &request) != 0 && errno == EINTR) {
  }
}

void DeviceClock::pass(std::chrono::nanoseconds duration) {
  if (kind_ == ClockKind::kVirtual && duration > std::chrono::nanoseconds::zero()) {
    advance(duration);
  }
}

// A host may sleep for any interval it is given (a poll interval of 2^64 - 1 microseconds is
// legal), so the virtual clock stops at its largest value instead of wrapping into the past.
void DeviceClock::advance(std::chrono::nanoseconds duration) {
  const auto room = std::chrono::nanoseconds::max() - virtual_now_;
  virtual_now_ = duration >= room ? std::chrono::nanoseconds::max() : virtual_now_ + duration;
}

}  // namespace zel::emulator
