/*
 * Converts the poll option from microseconds to seconds plus nanoseconds, and that to a nanosecond
 * duration that saturates instead of overflowing.
 */
#include "zel/bench/poll_interval.hpp"

namespace zel::bench {

PollInterval poll_interval_from_us(std::uint64_t poll_us) noexcept {
  // For example, 2,500,001 us gives 2 s and 1,000 ns. The remainder is below 10^6, so times 1000
  // fits in 32 bits.
  return PollInterval{poll_us / 1'000'000, static_cast<std::uint32_t>(poll_us % 1'000'000 * 1'000)};
}

std::chrono::nanoseconds session_poll_interval(PollInterval interval) noexcept {
  using std::chrono::nanoseconds;
  constexpr auto kLargestSeconds = static_cast<std::uint64_t>(nanoseconds::max().count() / 1'000'000'000);
  // Both checks clamp to nanoseconds::max(): first for the seconds alone, then for seconds plus
  // nanoseconds.
  if (interval.seconds > kLargestSeconds) return nanoseconds::max();
  const auto whole = static_cast<nanoseconds::rep>(interval.seconds) * 1'000'000'000;
  if (whole > nanoseconds::max().count() - interval.nanoseconds) return nanoseconds::max();
  return nanoseconds(whole + interval.nanoseconds);
}

}  // namespace zel::bench
