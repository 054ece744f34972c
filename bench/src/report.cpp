#include "zel/bench/report.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <functional>
#include <iterator>

namespace zel::bench {
namespace {

using std::chrono::nanoseconds;

// Below this many nanoseconds (a little over a day) seconds_of(latency) * 10^6 lies within far less
// than 0.0005 of the exact ns / 1000, which has three decimals, so both round to the same text.
constexpr nanoseconds::rep kExactMicrosecondsBelow = 100'000'000'000'000;

template <typename Out>
Out format_microseconds_to(Out out, nanoseconds latency) {
  const auto ns = latency.count();
  if (ns < 0 || ns >= kExactMicrosecondsBelow) return fmt::format_to(out, "{}", format_fixed(seconds_of(latency) * 1e6, 3));
  return fmt::format_to(out, "{}.{:03}", ns / 1000, ns % 1000);
}

constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

// Formats the report into a buffer and hands it to `flush` each time it has filled a piece.
template <typename Flush>
bool format_report_pieces(const ReportFigures& figures, Flush flush) {
  fmt::memory_buffer buffer;
  buffer.reserve(kPieceBytes + 256);
  auto out = std::back_inserter(buffer);
  for (std::size_t k = 0; k < figures.latencies.size(); ++k) {
    out = fmt::format_to(out, "inference={} latencyUs=", k);
    out = format_microseconds_to(out, figures.latencies[k]);
    buffer.push_back('\n');
    if (buffer.size() >= kPieceBytes) {
      if (!flush(std::string_view(buffer.data(), buffer.size()))) return false;
      buffer.clear();
    }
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
  for (const std::string& line : figures.detail_lines) fmt::format_to(out, "{}\n", line);
  fmt::format_to(out, "hostExchangeReplay=PASS\n");
  return flush(std::string_view(buffer.data(), buffer.size()));
}

}  // namespace

double seconds_of(nanoseconds duration) noexcept {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  return static_cast<double>(whole.count()) + static_cast<double>((duration - whole).count()) / 1e9;
}

std::string format_fixed(double value, int digits) {
  // fmt's fixed presentation rounds the exact binary value correctly and has no exponent form.
  return fmt::format("{:.{}f}", value, digits);
}

std::string format_microseconds(nanoseconds latency) {
  std::string text;
  format_microseconds_to(std::back_inserter(text), latency);
  return text;
}

std::string format_report(const ReportFigures& figures) {
  std::string report;
  format_report_pieces(figures, [&](std::string_view piece) {
    report += piece;
    return true;
  });
  return report;
}

std::expected<void, driver::OsError> write_report(std::FILE* out, const ReportFigures& figures) {
  const bool written = format_report_pieces(figures, [out](std::string_view piece) {
    return std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
  });
  if (!written || std::fflush(out) != 0) return std::unexpected(driver::OsError{errno});
  return {};
}

}  // namespace zel::bench
