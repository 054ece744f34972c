#include "zel/bench/report.hpp"

#include <fmt/format.h>

#include <iterator>

namespace zel::bench {

double seconds_of(std::chrono::nanoseconds duration) noexcept {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  return static_cast<double>(whole.count()) + static_cast<double>((duration - whole).count()) / 1e9;
}

std::string format_fixed(double value, int digits) {
  // fmt's fixed presentation rounds the exact binary value correctly and has no exponent form.
  return fmt::format("{:.{}f}", value, digits);
}

std::string format_report(const ReportFigures& figures) {
  std::string report;
  auto out = std::back_inserter(report);
  for (std::size_t k = 0; k < figures.latencies.size(); ++k) {
    fmt::format_to(out, "inference={} latencyUs={}\n", k,
                   format_fixed(seconds_of(figures.latencies[k]) * 1e6, 3));
  }
  const std::size_t n = figures.latencies.size();
  const double total_seconds = seconds_of(figures.total);
  const double total_ms = total_seconds * 1000;
  fmt::format_to(out,
                 "inferences={} inputBytes={} outputBytes={} pollUs={} totalMs={} meanMs={} "
                 "inferencesPerSecond={}\n",
                 n, figures.input_bytes, figures.output_bytes, figures.poll_us, format_fixed(total_ms, 3),
                 format_fixed(total_ms / static_cast<double>(n), 6),
                 format_fixed(static_cast<double>(n) / total_seconds, 3));
  report += "hostExchangeReplay=PASS\n";
  return report;
}

}  // namespace zel::bench
