/*
 * Summarizes a phase recording part by part. It covers input copy, command, device wait, host
 * signal and output copy, plus the ready wait, signal and taken wait of each handshake. For each
 * part it gathers the duration from every timed record and reduces the values to mean, p50, p99
 * and max. Warm-up records, which precede the timed ones in the recorder, are skipped. The
 * monotonic clock's resolution is reported alongside, and format_phases_line prints the five part
 * means in microseconds.
 */
#include "zel/bench/phase_breakdown.hpp"

#include <fmt/format.h>
#include <time.h>

#include "zel/bench/report.hpp"
#include "zel/bench/statistics.hpp"

namespace zel::bench {
namespace {

using std::chrono::nanoseconds;

std::int64_t monotonic_resolution_ns() {
  timespec resolution{};
  // A failing clock_getres reports a resolution of 0 rather than an error.
  if (::clock_getres(CLOCK_MONOTONIC, &resolution) != 0) return 0;
  return std::int64_t{resolution.tv_sec} * 1'000'000'000 + resolution.tv_nsec;
}

// Fills `values` with one part of each timed record and summarizes it; `values` is reused from
// part to part, so the breakdown needs one value per inference at a time.
template <typename Part>
PartFigures figures_of(const PhaseRecording& recording, std::vector<nanoseconds>& values, Part part) {
  values.clear();
  const auto& recorder = recording.recorder;
  // Indices below warmup_records hold warm-up inferences, so the loop starts after them.
  for (std::size_t i = recording.warmup_records; i < recorder.recorded(); ++i) {
    values.push_back(part(InferenceParts(recorder.record(i), recorder.layout())));
  }
  const LatencyStatistics statistics = latency_statistics(values);
  return {statistics.mean_ns, statistics.p50, statistics.p99, statistics.max};
}

}  // namespace

PhaseBreakdown phase_breakdown(const PhaseRecording& recording) {
  PhaseBreakdown breakdown;
  breakdown.inferences = recording.timed_records();
  breakdown.clock_resolution_ns = monotonic_resolution_ns();
  // Without timed records the part figures stay default and no handshake is listed. This return
  // also keeps record(warmup_records) below from reading past the recorded entries.
  if (breakdown.inferences == 0) return breakdown;

  std::vector<nanoseconds> values;
  // One reservation serves every part, since each figures_of call clears and refills this same
  // vector.
  values.reserve(breakdown.inferences);
  breakdown.input_copy = figures_of(recording, values, [](const InferenceParts& p) { return p.input_copy(); });
  breakdown.command = figures_of(recording, values, [](const InferenceParts& p) { return p.command(); });
  breakdown.device_wait = figures_of(recording, values, [](const InferenceParts& p) { return p.device_wait(); });
  breakdown.host_signal = figures_of(recording, values, [](const InferenceParts& p) { return p.host_signal(); });
  breakdown.output_copy = figures_of(recording, values, [](const InferenceParts& p) { return p.output_copy(); });

  // Every record of the run call has the same handshakes; the first timed one tells which.
  const auto& recorder = recording.recorder;
  const InferenceParts first(recorder.record(recording.warmup_records), recorder.layout());
  for (std::uint32_t k = 0; k < first.handshakes(); ++k) {
    HandshakeFigures handshake;
    handshake.index = k;
    // The index equal to the layout's phase count is the closing handshake. For example, with 2
    // phases, handshakes 0 and 1 are phases and 2 is the closing one.
    handshake.closing = k == recorder.layout().phases;
    handshake.ready_wait =
        figures_of(recording, values, [k](const InferenceParts& p) { return p.handshake(k).ready_wait; });
    handshake.signal = figures_of(recording, values, [k](const InferenceParts& p) { return p.handshake(k).signal; });
    handshake.taken_wait =
        figures_of(recording, values, [k](const InferenceParts& p) { return p.handshake(k).taken_wait; });
    breakdown.handshakes.push_back(handshake);
  }
  return breakdown;
}

std::string format_phases_line(const PhaseBreakdown& b) {
  // Dividing mean_ns by 1e3 gives microseconds to three decimals; for example, 12345.6 ns prints
  // as 12.346.
  const auto us = [](const PartFigures& part) { return format_fixed(part.mean_ns / 1e3, 3); };
  return fmt::format("phaseUs inputCopy={} command={} deviceWait={} hostSignal={} outputCopy={}", us(b.input_copy),
                     us(b.command), us(b.device_wait), us(b.host_signal), us(b.output_copy));
}

}  // namespace zel::bench
