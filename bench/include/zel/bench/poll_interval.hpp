#pragma once

#include <chrono>
#include <cstdint>

namespace zel::bench {

// The pause between two polls of the device while a host call waits for it, as whole seconds
// and nanoseconds.
struct PollInterval {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 10^9
  bool operator==(const PollInterval&) const = default;
};

// `poll_us` microseconds: poll_us / 10^6 seconds, and the remainder times 1000 nanoseconds.
PollInterval poll_interval_from_us(std::uint64_t poll_us) noexcept;

// The interval as the session takes it. Intervals past what a nanosecond count holds (about 292
// years; --poll-us goes up to 2^64 - 1 microseconds) are held at the largest count rather than
// wrapped, since a wrapped count could come out zero or negative and poll without sleeping.
std::chrono::nanoseconds session_poll_interval(PollInterval interval) noexcept;

}  // namespace zel::bench
