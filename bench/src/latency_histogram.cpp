/*
 * Builds a log-linear latency histogram in which each octave at or above 128 ns is split into 128
 * equal-width buckets. bucket_index maps a nanosecond value to its bucket, and bucket_at turns an
 * index back into its bounds. latency_histogram counts every latency into a fixed array and
 * returns only the non-empty buckets in ascending order. A negative latency counts as 0.
 */
#include "zel/bench/latency_histogram.hpp"

#include <bit>

namespace zel::bench {
namespace {

constexpr int kSubBucketBits = std::countr_zero(kHistogramBucketsPerOctave);  // 7

// Bucket index: values below 128 index themselves; above, the octave's position times 128 plus
// the 7 bits after the leading one.
std::size_t bucket_index(std::uint64_t ns) noexcept {
  if (ns < kHistogramBucketsPerOctave) return static_cast<std::size_t>(ns);
  // For example, 1000 ns has bit width 10, so octave = 2 and sub = (1000 >> 2) - 128 = 122, giving
  // index 3 * 128 + 122 = 506.
  const int octave = std::bit_width(ns) - 1 - kSubBucketBits;  // >= 0
  const std::uint64_t sub = (ns >> octave) - kHistogramBucketsPerOctave;
  return static_cast<std::size_t>((octave + 1) * kHistogramBucketsPerOctave + sub);
}

HistogramBucket bucket_at(std::size_t index) noexcept {
  if (index < kHistogramBucketsPerOctave) return HistogramBucket{index, index + 1, 0};
  const auto octave = static_cast<int>(index / kHistogramBucketsPerOctave) - 1;
  const std::uint64_t sub = index % kHistogramBucketsPerOctave;
  // For index 506: octave = 3 - 1 = 2 and sub = 122, so lower = 250 << 2 = 1000, width = 4 and
  // upper = 1004.
  const std::uint64_t lower = (kHistogramBucketsPerOctave + sub) << octave;
  // The last bucket's upper bound would be 2^64: it saturates at the largest value instead.
  const std::uint64_t width = std::uint64_t{1} << octave;
  const std::uint64_t upper = lower > UINT64_MAX - width ? UINT64_MAX : lower + width;
  return HistogramBucket{lower, upper, 0};
}

std::uint64_t nanoseconds_of(std::chrono::nanoseconds latency) noexcept {
  return latency.count() < 0 ? 0 : static_cast<std::uint64_t>(latency.count());
}

}  // namespace

HistogramBucket histogram_bucket_of(std::chrono::nanoseconds latency) noexcept {
  return bucket_at(bucket_index(nanoseconds_of(latency)));
}

std::vector<HistogramBucket> latency_histogram(std::span<const std::chrono::nanoseconds> latencies) {
  // The array has 58 rows of 128 buckets: row 0 holds the direct values and rows 1 to 57 cover bit
  // widths 8 to 64. UINT64_MAX lands on index 57 * 128 + 127, the last bucket.
  constexpr std::size_t kBuckets = (64 - kSubBucketBits + 1) * kHistogramBucketsPerOctave;
  std::vector<std::uint64_t> counts(kBuckets, 0);
  for (const auto latency : latencies) ++counts[bucket_index(nanoseconds_of(latency))];
  std::vector<HistogramBucket> buckets;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    if (counts[i] == 0) continue;
    HistogramBucket bucket = bucket_at(i);
    bucket.count = counts[i];
    buckets.push_back(bucket);
  }
  return buckets;
}

}  // namespace zel::bench
