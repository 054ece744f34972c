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
    virtual_now_ += duration;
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
    virtual_now_ += duration;
  }
}

}  // namespace zel::emulator
