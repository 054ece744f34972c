#pragma once

// Summary statistics of the timed inferences' latencies, computed after timing has ended.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace zel::bench {

// A percentile as an integer share in parts per million, so that 99.9 % is exactly 999,000 and
// no binary fraction decides a rank.
inline constexpr std::uint32_t kPerMillion = 1'000'000;

struct LatencyStatistics {
  std::uint64_t count = 0;
  std::chrono::nanoseconds min{0};
  std::chrono::nanoseconds p50{0};
  std::chrono::nanoseconds p90{0};
  std::chrono::nanoseconds p99{0};
  std::chrono::nanoseconds p99_9{0};
  std::chrono::nanoseconds p99_99{0};
  std::chrono::nanoseconds max{0};
  double mean_ns = 0;    // of the latencies themselves, not the loop's total per inference
  double stddev_ns = 0;  // population standard deviation: the timed inferences are all there is
  bool operator==(const LatencyStatistics&) const = default;
};

// The nearest-rank percentile of `sorted` (ascending, not empty): the value at rank
// ceil(share * n / 10^6), ranks counted from 1, and at least rank 1. It is always one of the
// values, the smallest one with at least that share of the values at or below it.
std::chrono::nanoseconds nearest_rank(std::span<const std::chrono::nanoseconds> sorted, std::uint32_t share_ppm);

// The statistics of `latencies`, in any order; they are not changed. Selecting the percentiles
// works on a copy (8 more bytes per latency while it runs) and takes linear time; an empty list
// gives count 0 and zeros. May throw std::bad_alloc for the copy.
LatencyStatistics latency_statistics(std::span<const std::chrono::nanoseconds> latencies);

// The report line "latencyStatsUs min=… p50=… p90=… p99=… p99.9=… p99.99=… max=… mean=…
// stddev=…", every value in microseconds with three fractional digits, without a line feed.
std::string format_statistics_line(const LatencyStatistics& statistics);

}  // namespace zel::bench
