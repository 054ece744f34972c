#pragma once

// A latency histogram with logarithmic buckets: exact below 128 ns, then 128 buckets of equal
// width per power of two, so that every bucket is narrower than 1/128 (0.8 %) of its lower bound.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace zel::bench {

struct HistogramBucket {
  std::uint64_t lower_ns = 0;  // inclusive
  std::uint64_t upper_ns = 0;  // exclusive
  std::uint64_t count = 0;
  bool operator==(const HistogramBucket&) const = default;
};

// Sub-buckets per power of two.
inline constexpr std::uint64_t kHistogramBucketsPerOctave = 128;

// The bucket that holds `latency` (negative latencies count as 0), with a count of 0.
HistogramBucket histogram_bucket_of(std::chrono::nanoseconds latency) noexcept;

// The non-empty buckets of `latencies`, in ascending order. One pass; at most 8192 buckets
// whatever the number of latencies.
std::vector<HistogramBucket> latency_histogram(std::span<const std::chrono::nanoseconds> latencies);

}  // namespace zel::bench
