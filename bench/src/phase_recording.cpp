#include "zel/bench/phase_recording.hpp"

#include <algorithm>

namespace zel::bench {

using std::chrono::nanoseconds;

std::expected<PhaseRecording, BenchError> PhaseRecording::create(std::uint64_t warmup, std::uint32_t timed,
                                                                 std::uint32_t phases) {
  const std::uint64_t warmup_records = std::min(warmup, kRecordedWarmupInferences);
  auto recorder = driver::PhaseRecorder::create(warmup_records + timed, phases);
  if (!recorder) return std::unexpected(BenchError::driver(recorder.error()));
  return PhaseRecording{std::move(*recorder), warmup_records};
}

bool InferenceParts::has_closing() const noexcept {
  return at(layout_.closing_taken()) != driver::PhaseRecorder::TimePoint{};
}

std::size_t InferenceParts::last_handshake_end() const noexcept {
  if (has_closing()) return layout_.closing_taken();
  return layout_.phases == 0 ? Layout::kCommandWritten : Layout::taken(layout_.phases - 1);
}

HandshakeParts InferenceParts::handshake(std::uint32_t index) const noexcept {
  if (index == layout_.phases) {
    const std::size_t before = layout_.phases == 0 ? Layout::kCommandWritten : Layout::taken(layout_.phases - 1);
    return {nanoseconds{0}, at(layout_.closing_signalled()) - at(before),
            at(layout_.closing_taken()) - at(layout_.closing_signalled())};
  }
  const std::size_t before = index == 0 ? Layout::kCommandWritten : Layout::taken(index - 1);
  return {at(Layout::ready(index)) - at(before), at(Layout::signalled(index)) - at(Layout::ready(index)),
          at(Layout::taken(index)) - at(Layout::signalled(index))};
}

nanoseconds InferenceParts::input_copy() const noexcept { return at(Layout::kInputCopied) - at(Layout::kStart); }

nanoseconds InferenceParts::command() const noexcept {
  return at(Layout::kCommandWritten) - at(Layout::kInputCopied);
}

nanoseconds InferenceParts::output_copy() const noexcept { return at(layout_.end()) - at(last_handshake_end()); }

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
