// Latency statistics and the histogram, checked against values computed here independently: a
// full sort and the nearest-rank definition, or lists whose percentiles are known by construction.

#include "zel/bench/statistics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "zel/bench/latency_histogram.hpp"
#include "zel/bench/report.hpp"

namespace zel::bench {
namespace {

using std::chrono::nanoseconds;

std::vector<nanoseconds> ns(std::initializer_list<long> values) {
  std::vector<nanoseconds> list;
  for (long v : values) list.emplace_back(v);
  return list;
}

// The definition, as plainly as it can be said: the smallest value v such that at least p % of
// the values are <= v, searched over a sorted copy.
nanoseconds by_definition(std::vector<nanoseconds> values, double percent) {
  std::sort(values.begin(), values.end());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // (i + 1) values are <= values[i]; compared in integers scaled by 1000 to avoid binary fractions.
    if ((i + 1) * 100'000 >= static_cast<std::size_t>(std::llround(percent * 1000)) * values.size()) return values[i];
  }
  return values.back();
}

void expect_matches_definition(const std::vector<nanoseconds>& values) {
  const LatencyStatistics s = latency_statistics(values);
  EXPECT_EQ(s.count, values.size());
  EXPECT_EQ(s.min, *std::min_element(values.begin(), values.end()));
  EXPECT_EQ(s.max, *std::max_element(values.begin(), values.end()));
  EXPECT_EQ(s.p50, by_definition(values, 50));
  EXPECT_EQ(s.p90, by_definition(values, 90));
  EXPECT_EQ(s.p99, by_definition(values, 99));
  EXPECT_EQ(s.p99_9, by_definition(values, 99.9));
  EXPECT_EQ(s.p99_99, by_definition(values, 99.99));
}

TEST(LatencyStatistics, PercentilesAreNearestRanks) {
  struct Case {
    const char* what;
    std::vector<nanoseconds> values;
    LatencyStatistics expected;
  };
  const Case cases[] = {
      {"one value is every percentile", ns({7}), {1, nanoseconds(7), nanoseconds(7), nanoseconds(7), nanoseconds(7),
                                                  nanoseconds(7), nanoseconds(7), nanoseconds(7), 7.0, 0.0}},
      // Rank ceil(0.5 * 2) = 1: the lower of two, not their average.
      {"two values", ns({30, 10}), {2, nanoseconds(10), nanoseconds(10), nanoseconds(30), nanoseconds(30),
                                    nanoseconds(30), nanoseconds(30), nanoseconds(30), 20.0, 10.0}},
      {"ties", ns({5, 5, 5, 9, 5}), {5, nanoseconds(5), nanoseconds(5), nanoseconds(9), nanoseconds(9),
                                     nanoseconds(9), nanoseconds(9), nanoseconds(9), 5.8, 1.6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LatencyStatistics s = latency_statistics(c.values);
    EXPECT_EQ(s.count, c.expected.count);
    EXPECT_EQ(s.min, c.expected.min);
    EXPECT_EQ(s.p50, c.expected.p50);
    EXPECT_EQ(s.p90, c.expected.p90);
    EXPECT_EQ(s.p99, c.expected.p99);
    EXPECT_EQ(s.p99_9, c.expected.p99_9);
    EXPECT_EQ(s.p99_99, c.expected.p99_99);
    EXPECT_EQ(s.max, c.expected.max);
    EXPECT_DOUBLE_EQ(s.mean_ns, c.expected.mean_ns);
    EXPECT_NEAR(s.stddev_ns, c.expected.stddev_ns, 1e-9);
  }
}

// 1..100 shuffled: the p-th percentile is p itself, and 99.9 and 99.99 round up to the 100th.
TEST(LatencyStatistics, HundredValuesGiveThePercentAsTheValue) {
  std::vector<nanoseconds> values;
  for (long v = 1; v <= 100; ++v) values.emplace_back(v);
  std::shuffle(values.begin(), values.end(), std::mt19937_64(11));
  const auto before = values;
  const LatencyStatistics s = latency_statistics(values);
  EXPECT_EQ(values, before) << "the latencies keep their order";
  EXPECT_EQ(s.p50, nanoseconds(50));
  EXPECT_EQ(s.p90, nanoseconds(90));
  EXPECT_EQ(s.p99, nanoseconds(99));
  EXPECT_EQ(s.p99_9, nanoseconds(100));
  EXPECT_EQ(s.p99_99, nanoseconds(100));
  EXPECT_DOUBLE_EQ(s.mean_ns, 50.5);
  EXPECT_NEAR(s.stddev_ns, std::sqrt((100.0 * 100.0 - 1) / 12), 1e-9);
  expect_matches_definition(values);
}

// A million values with a long tail and many ties: every percentile equals a full sort's.
TEST(LatencyStatistics, AMillionValuesAgreeWithAFullSort) {
  std::mt19937_64 random(2026);
  std::lognormal_distribution<double> latency(std::log(40'000.0), 0.3);
  std::vector<nanoseconds> values(1'000'000);
  for (auto& v : values) v = nanoseconds(static_cast<long>(latency(random)) / 100 * 100);
  expect_matches_definition(values);
  // At 10^6 values the ranks are exact integers: p99.99 is the 999,900th smallest.
  auto sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const LatencyStatistics s = latency_statistics(values);
  EXPECT_EQ(s.p99_99, sorted[999'899]);
  EXPECT_EQ(s.p99_9, sorted[998'999]);
  EXPECT_EQ(nearest_rank(sorted, 999'990), sorted[999'989]);
  long double sum = 0;
  for (auto v : values) sum += static_cast<long double>(v.count());
  EXPECT_NEAR(s.mean_ns, static_cast<double>(sum / values.size()), 1e-6);
}

TEST(LatencyStatistics, AnEmptyListHasNoValues) {
  EXPECT_EQ(latency_statistics({}), LatencyStatistics{});
}

TEST(LatencyStatistics, TheReportLineIsInMicrosecondsWithThreeDigits) {
  const auto values = ns({1'234'567, 999, 2'000'000'000, 1'000});
  EXPECT_EQ(format_statistics_line(latency_statistics(values)),
            "latencyStatsUs min=0.999 p50=1.000 p90=2000000.000 p99=2000000.000 p99.9=2000000.000 "
            "p99.99=2000000.000 max=2000000.000 mean=500309.142 stddev=865847.067");
}

// The report's fast microsecond text agrees with the double-precision formula everywhere.
TEST(ReportMicroseconds, WholeNanosecondsFormatAsTheFormulaDoes) {
  std::vector<long> values = {0, 1, 999, 1000, 1001, 675'753, 999'999'999, 1'000'000'000, 99'999'999'999'999,
                              100'000'000'000'000, 123'456'789'012'345'678, -5};
  std::mt19937_64 random(5);
  for (int i = 0; i < 200'000; ++i) {
    values.push_back(static_cast<long>(random() >> (1 + random() % 62)));
  }
  for (const long v : values) {
    const nanoseconds latency(v);
    ASSERT_EQ(format_microseconds(latency), format_fixed(seconds_of(latency) * 1e6, 3)) << v;
  }
}

TEST(LatencyHistogram, BucketsAreExactBelow128AndNarrowerThanOnePercentAbove) {
  // Every bucket holds its value, and is narrower than 1 % of its lower bound from 128 on.
  std::mt19937_64 random(9);
  for (int i = 0; i < 100'000; ++i) {
    const long v = static_cast<long>(random() >> (1 + random() % 63));
    const HistogramBucket b = histogram_bucket_of(nanoseconds(v));
    ASSERT_LE(b.lower_ns, static_cast<std::uint64_t>(v));
    ASSERT_GT(b.upper_ns, static_cast<std::uint64_t>(v));
    if (v < 128) {
      ASSERT_EQ(b.upper_ns - b.lower_ns, 1u) << v;
    } else {
      ASSERT_LE((b.upper_ns - b.lower_ns) * 100, b.lower_ns) << v;
    }
  }
  // Neighbouring values at an octave's edge fall in neighbouring buckets.
  EXPECT_EQ(histogram_bucket_of(nanoseconds(255)), (HistogramBucket{255, 256, 0}));
  EXPECT_EQ(histogram_bucket_of(nanoseconds(256)), (HistogramBucket{256, 258, 0}));
  EXPECT_EQ(histogram_bucket_of(nanoseconds(INT64_MAX)).upper_ns, std::uint64_t{1} << 63);
}

TEST(LatencyHistogram, CountsEveryLatencyOnceInAscendingBuckets) {
  const auto values = ns({5, 5, 130, 131, 40'000, 40'100, 40'200, 1'000'000'000});
  const auto buckets = latency_histogram(values);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    total += buckets[i].count;
    if (i > 0) {
      EXPECT_LE(buckets[i - 1].upper_ns, buckets[i].lower_ns);
    }
  }
  EXPECT_EQ(total, values.size());
  EXPECT_EQ(buckets.front(), (HistogramBucket{5, 6, 2}));
  EXPECT_EQ(buckets[1], (HistogramBucket{130, 131, 1}));
  // 40,000 and 40,100 are 0.25 % apart: one bucket, 256 wide from 39,936.
  EXPECT_EQ(buckets[3], (HistogramBucket{39'936, 40'192, 2}));
  EXPECT_EQ(buckets.size(), 6u);
}

}  // namespace
}  // namespace zel::bench
