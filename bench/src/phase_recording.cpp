/*
 * Sizes the phase recorder for a run and reads durations out of its records.
 * PhaseRecording::for_options decides from the options whether to record and how many warm-up and
 * timed inferences to keep. create then allocates a recorder for that total. InferenceParts views
 * one record through its layout, which has slots for the start, input copied, command written, the
 * ready, signalled and taken points of each phase, a closing handshake and the end. Every part it
 * returns is the difference between two of those slots.
 */
#include "zel/bench/phase_recording.hpp"

#include <algorithm>

namespace zel::bench {

using std::chrono::nanoseconds;

std::expected<PhaseRecording, BenchError> PhaseRecording::create(std::uint64_t warmup, std::uint32_t timed,
                                                                 std::uint32_t phases, std::uint64_t warmup_limit) {
  // Warm-up records are capped: 1000 warm-ups with a limit of 100 records only the first 100, and
  // timed records follow them.
  const std::uint64_t warmup_records = std::min(warmup, warmup_limit);
  auto recorder = driver::PhaseRecorder::create(warmup_records + timed, phases);
  if (!recorder) return std::unexpected(BenchError::driver(recorder.error()));
  return PhaseRecording{std::move(*recorder), warmup_records};
}

std::expected<std::optional<PhaseRecording>, BenchError> PhaseRecording::for_options(const Args& args,
                                                                                     std::uint32_t timed,
                                                                                     std::uint32_t phases) {
  // With neither option set, no recorder is made and nothing is recorded.
  if (!args.phases && !args.trace) return std::nullopt;
  // The recorder stops recording once full, so a trace alone keeps its memory to what it writes.
  const std::uint32_t timed_records = args.phases ? timed : std::min(timed, args.trace_limit);
  // Without a trace, warm-up records are capped at kRecordedWarmupInferences instead.
  const std::uint64_t warmup_limit = args.trace ? args.trace_limit : kRecordedWarmupInferences;
  auto recording = create(args.warmup, timed_records, phases, warmup_limit);
  if (!recording) return std::unexpected(std::move(recording.error()));
  return std::optional<PhaseRecording>(std::move(*recording));
}

bool InferenceParts::has_closing() const noexcept {
  // A closing slot still at the default time point means this inference has no closing handshake.
  return at(layout_.closing_taken()) != driver::PhaseRecorder::TimePoint{};
}

std::size_t InferenceParts::last_handshake_end() const noexcept {
  if (has_closing()) return layout_.closing_taken();
  // The last handshake ends at the closing taken slot when there is one. Otherwise it ends at the
  // last phase's taken slot, or at the command write when there are no phases.
  return layout_.phases == 0 ? Layout::kCommandWritten : Layout::taken(layout_.phases - 1);
}

HandshakeParts InferenceParts::handshake(std::uint32_t index) const noexcept {
  if (index == layout_.phases) {
    // The closing handshake has no ready wait. Its signal runs from the end of the previous
    // handshake, or from the command write, to the closing signalled slot.
    const std::size_t before = layout_.phases == 0 ? Layout::kCommandWritten : Layout::taken(layout_.phases - 1);
    return {nanoseconds{0}, at(layout_.closing_signalled()) - at(before),
            at(layout_.closing_taken()) - at(layout_.closing_signalled())};
  }
  // Phase 0's ready wait starts at the command write, and every later phase's starts where the
  // previous phase was taken.
  const std::size_t before = index == 0 ? Layout::kCommandWritten : Layout::taken(index - 1);
  return {at(Layout::ready(index)) - at(before), at(Layout::signalled(index)) - at(Layout::ready(index)),
          at(Layout::taken(index)) - at(Layout::signalled(index))};
}

nanoseconds InferenceParts::input_copy() const noexcept { return at(Layout::kInputCopied) - at(Layout::kStart); }

nanoseconds InferenceParts::command() const noexcept {
  return at(Layout::kCommandWritten) - at(Layout::kInputCopied);
}

nanoseconds InferenceParts::output_copy() const noexcept { return at(layout_.end()) - at(last_handshake_end()); }

// Device wait sums the ready and taken waits of all handshakes; host_signal below sums their
// signals.
nanoseconds InferenceParts::device_wait() const noexcept {
  nanoseconds sum{0};
  for (std::uint32_t k = 0; k < handshakes(); ++k) {
    const HandshakeParts parts = handshake(k);
    sum += parts.ready_wait + parts.taken_wait;
  }
  return sum;
}

nanoseconds InferenceParts::host_signal() const noexcept {
  nanoseconds sum{0};
  for (std::uint32_t k = 0; k < handshakes(); ++k) sum += handshake(k).signal;
  return sum;
}

}  // namespace zel::bench
