#pragma once

// The benchmark report on standard output: one line per inference, the summary line and the
// verdict line.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <span>
#include <string>

#include "zel/driver/driver_error.hpp"

namespace zel::bench {

struct ReportFigures {
  std::span<const std::chrono::nanoseconds> latencies;  // one per inference, in order
  std::chrono::nanoseconds total{0};                    // the whole loop, comparisons included
  std::size_t input_bytes = 0;
  std::size_t output_bytes = 0;  // the reference output's length
  std::uint64_t poll_us = 0;     // as given on the command line
  // Lines that options add between the summary and the verdict, each without its line feed.
  std::span<const std::string> detail_lines{};
};

// A duration in seconds as a double: whole seconds + nanoseconds / 10^9.
double seconds_of(std::chrono::nanoseconds duration) noexcept;

// `value` in fixed-point notation with exactly `digits` fractional digits, correctly rounded
// from the double's exact value, never in exponent notation however large or small it is.
std::string format_fixed(double value, int digits);

// A latency in microseconds with three fractional digits: the text `format_fixed` gives for
// seconds_of(latency) * 10^6, formatted from the whole nanoseconds (where the two provably agree)
// without the trip through a double and a temporary string.
std::string format_microseconds(std::chrono::nanoseconds latency);

// The report, every line ending with a line feed:
//   "inference=<k> latencyUs=<latency in µs, 3 digits>" for each inference k from 0;
//   "inferences=<n> inputBytes=<b> outputBytes=<b> pollUs=<poll_us> totalMs=<3 digits>
//    meanMs=<6 digits> inferencesPerSecond=<3 digits>", with T the total in seconds:
//    totalMs = T * 1000, meanMs = totalMs / n, inferencesPerSecond = n / T;
//   each of `detail_lines`;
//   "hostExchangeReplay=PASS".
// The mean and the throughput come from the total, not from the per-inference latencies.
std::string format_report(const ReportFigures& figures);

// Writes the report of `format_report` to `out` and flushes it. It is formatted in pieces of about
// a mebibyte, each written as it fills, so a report of millions of lines needs no memory of its
// size. Failure: the system's error of the write or the flush.
std::expected<void, driver::OsError> write_report(std::FILE* out, const ReportFigures& figures);

}  // namespace zel::bench
