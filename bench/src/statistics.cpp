#include "zel/bench/statistics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "zel/bench/report.hpp"

namespace zel::bench {

using std::chrono::nanoseconds;

namespace {

// The zero-based index of the nearest-rank percentile among n values, n > 0.
std::size_t rank_index(std::size_t n, std::uint32_t share_ppm) {
  // n is a count of values held in memory, so n * 10^6 stays far inside 128 bits.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(n) * share_ppm;
  const auto rank = static_cast<std::size_t>((scaled + kPerMillion - 1) / kPerMillion);
  return std::max<std::size_t>(rank, 1) - 1;
}

}  // namespace

nanoseconds nearest_rank(std::span<const nanoseconds> sorted, std::uint32_t share_ppm) {
  return sorted[rank_index(sorted.size(), share_ppm)];
}

LatencyStatistics latency_statistics(std::span<const nanoseconds> latencies) {
  LatencyStatistics statistics;
  const std::size_t n = latencies.size();
  statistics.count = n;
  if (n == 0) return statistics;

  const auto [min, max] = std::ranges::minmax_element(latencies);
  statistics.min = *min;
  statistics.max = *max;

  // Each selection leaves everything after its index no smaller, so the next, higher rank is
  // searched for only in what follows it: about two passes over the copy in all, instead of a sort.
  constexpr std::array<std::uint32_t, 5> kShares = {500'000, 900'000, 990'000, 999'000, 999'900};
  std::array<nanoseconds, 5> values{};
  std::vector<nanoseconds> work(latencies.begin(), latencies.end());
  auto from = work.begin();
  for (std::size_t i = 0; i < kShares.size(); ++i) {
    const auto at = work.begin() + static_cast<std::ptrdiff_t>(rank_index(n, kShares[i]));
    if (at >= from) {
      std::nth_element(from, at, work.end());
      from = at + 1;
    }
    values[i] = *at;
  }
  statistics.p50 = values[0];
  statistics.p90 = values[1];
  statistics.p99 = values[2];
  statistics.p99_9 = values[3];
  statistics.p99_99 = values[4];

  // The sum is exact in 128 bits; the deviations are summed in long double around the mean.
  __int128 sum = 0;
  for (const nanoseconds latency : latencies) sum += latency.count();
  const long double mean = static_cast<long double>(sum) / static_cast<long double>(n);
  long double squares = 0;
  for (const nanoseconds latency : latencies) {
    const long double deviation = static_cast<long double>(latency.count()) - mean;
    squares += deviation * deviation;
  }
  statistics.mean_ns = static_cast<double>(mean);
  statistics.stddev_ns = static_cast<double>(std::sqrt(squares / static_cast<long double>(n)));
  return statistics;
}

std::string format_statistics_line(const LatencyStatistics& s) {
  return fmt::format("latencyStatsUs min={} p50={} p90={} p99={} p99.9={} p99.99={} max={} mean={} stddev={}",
                     format_microseconds(s.min), format_microseconds(s.p50), format_microseconds(s.p90),
                     format_microseconds(s.p99), format_microseconds(s.p99_9), format_microseconds(s.p99_99),
                     format_microseconds(s.max), format_fixed(s.mean_ns / 1e3, 3),
                     format_fixed(s.stddev_ns / 1e3, 3));
}

}  // namespace zel::bench
