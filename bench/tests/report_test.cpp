/*
 * Unit tests for the benchmark's report text, compared as whole strings or checked across tables
 * of cases. They cover format_fixed's rounding to a set number of digits, seconds_of's conversion
 * of a duration, and format_report's output: one line per inference, then the summary line, then
 * the verdict. They also cover poll_interval_from_us and session_poll_interval, which turn a poll
 * interval in microseconds into seconds plus nanoseconds and then into one nanosecond count.
 */
#include "zel/bench/report.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "zel/bench/poll_interval.hpp"

namespace zel::bench {
namespace {

using std::chrono::nanoseconds;

TEST(ReportFormat, FixedPointIsCorrectlyRoundedWithExactlyTheDigitsAndNoExponent) {
  struct Case {
    double value;
    int digits;
    std::string text;
  };
  // 123456789012345678.0 is not exactly representable, so the nearest double, 123456789012345680,
  // is what gets printed. 1e21 and denorm_min show that neither huge nor subnormal values fall
  // back to exponent notation.
  const Case cases[] = {
      {0.0, 3, "0.000"},
      {1.5, 3, "1.500"},
      {1234.5678, 3, "1234.568"},
      // The exact binary values decide: 1.0005 lies just below the midpoint, 0.0005 just above,
      // so scaling by 1000 and rounding would get one of them wrong.
      {1.0005, 3, "1.000"},
      {0.0005, 3, "0.001"},
      {2.0000005, 6, "2.000001"},
      {1e-7, 6, "0.000000"},
      {4e-7, 6, "0.000000"},
      {6e-7, 6, "0.000001"},
      {1e21, 3, "1000000000000000000000.000"},
      {123456789012345678.0, 3, "123456789012345680.000"},
      {std::numeric_limits<double>::denorm_min(), 6, "0.000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_fixed(c.value, c.digits), c.text) << c.value;
}

TEST(ReportFormat, DurationsInSecondsAreWholeSecondsPlusNanoseconds) {
  EXPECT_EQ(seconds_of(nanoseconds(0)), 0.0);
  EXPECT_EQ(seconds_of(nanoseconds(1'500'000'000)), 1.5);
  // The expected value is built as whole seconds plus the nanosecond remainder over 1e9, and it is
  // compared for exact equality.
  EXPECT_EQ(seconds_of(nanoseconds(3'000'000'001)), 3.0 + 1.0 / 1e9);
}

TEST(ReportFormat, OneLinePerInferenceThenTheSummaryAndTheVerdict) {
  // ReportFigures here holds the latencies, the total, input bytes 96, output bytes 40 and poll
  // interval 100 µs. Traced: 2'003'000'000 ns gives totalMs=2003.000, the mean 2003/3 gives
  // 667.666667, and 3/2.003 = 1.4977 rounds to 1.498.
  const std::vector<nanoseconds> latencies{nanoseconds(1'234'567), nanoseconds(999), nanoseconds(2'000'000'000)};
  const std::string report = format_report(
      ReportFigures{latencies, nanoseconds(2'003'000'000), 96, 40, 100});
  EXPECT_EQ(report,
            "inference=0 latencyUs=1234.567\n"
            "inference=1 latencyUs=0.999\n"
            "inference=2 latencyUs=2000000.000\n"
            "inferences=3 inputBytes=96 outputBytes=40 pollUs=100 totalMs=2003.000 meanMs=667.666667 "
            "inferencesPerSecond=1.498\n"
            "hostExchangeReplay=PASS\n");
}

TEST(ReportFormat, MeanAndThroughputComeFromTheTotal) {
  struct Case {
    std::vector<nanoseconds> latencies;
    nanoseconds total;
    std::uint64_t poll_us;
    std::string summary;
  };
  // Worked numbers: 1/0.001234567 s = 810.0012 per second. A 1 ns total gives 1e9 per second. The
  // poll value 18446744073709551615 is the uint64 maximum, printed in full.
  const Case cases[] = {
      // One inference: the mean is the total.
      {{nanoseconds(700)}, nanoseconds(1'234'567), 0,
       "inferences=1 inputBytes=0 outputBytes=0 pollUs=0 totalMs=1.235 meanMs=1.234567 inferencesPerSecond=810.001"},
      // A total far below the latencies' sum does not change the mean.
      {{nanoseconds(5'000'000), nanoseconds(5'000'000)}, nanoseconds(1'000'000), 18446744073709551615u,
       "inferences=2 inputBytes=0 outputBytes=0 pollUs=18446744073709551615 totalMs=1.000 meanMs=0.500000 "
       "inferencesPerSecond=2000.000"},
      // A nanosecond total: tiny values stay in fixed notation.
      {{nanoseconds(1)}, nanoseconds(1), 1500000,
       "inferences=1 inputBytes=0 outputBytes=0 pollUs=1500000 totalMs=0.000 meanMs=0.000001 "
       "inferencesPerSecond=1000000000.000"},
  };
  for (const Case& c : cases) {
    const std::string report = format_report(ReportFigures{c.latencies, c.total, 0, 0, c.poll_us});
    // The per-inference lines start with "inference=" without the s, so this finds the summary
    // line and not the first latency line.
    const auto summary_start = report.find("inferences=");
    ASSERT_NE(summary_start, std::string::npos);
    EXPECT_EQ(report.substr(summary_start), c.summary + "\nhostExchangeReplay=PASS\n");
  }
}

TEST(PollInterval, MicrosecondsBecomeWholeSecondsAndNanoseconds) {
  struct Case {
    std::uint64_t poll_us;
    PollInterval interval;
    nanoseconds session;
  };
  // The nanosecond maximum is 9'223'372'036'854'775'807. So 9'223'372'036'854'775 µs becomes
  // 9'223'372'036'854'775'000 ns and still fits, while one more microsecond would exceed it and
  // saturates to nanoseconds::max().
  const Case cases[] = {
      {0, {0, 0}, nanoseconds(0)},
      {100, {0, 100'000}, nanoseconds(100'000)},
      {999'999, {0, 999'999'000}, nanoseconds(999'999'000)},
      {1'000'000, {1, 0}, nanoseconds(1'000'000'000)},
      {1'500'000, {1, 500'000'000}, nanoseconds(1'500'000'000)},
      // Past what a nanosecond count holds: the longest interval, never a wrapped one.
      {9'223'372'036'854'775, {9'223'372'036, 854'775'000}, nanoseconds(9'223'372'036'854'775'000)},
      {9'223'372'036'854'776, {9'223'372'036, 854'776'000}, nanoseconds::max()},
      {18'446'744'073'709'551'615u, {18'446'744'073'709, 551'615'000}, nanoseconds::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.poll_us);
    EXPECT_EQ(poll_interval_from_us(c.poll_us), c.interval);
    EXPECT_EQ(session_poll_interval(c.interval), c.session);
  }
}

}  // namespace
}  // namespace zel::bench
