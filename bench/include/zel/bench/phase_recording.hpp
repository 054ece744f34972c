#pragma once

// The boundary times of each inference's call, recorded while the inferences run, and the parts
// of one inference they delimit: the input copy, the command word, each handshake's ready-wait,
// signal and taken-wait, and the output copy. The parts of an inference follow one another
// without gap from its start to its end, so they add up to its latency exactly.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "zel/bench/args.hpp"
#include "zel/bench/bench_error.hpp"
#include "zel/driver/phase_recorder.hpp"

namespace zel::bench {

// Without a trace, at most this many warm-up inferences are recorded, the first ones; the rest
// run unrecorded.
inline constexpr std::uint64_t kRecordedWarmupInferences = 10'000;

// The recorder the inference loop and the session write into, made before the first warm-up
// inference: its first `warmup_records` records are warm-up inferences, the timed ones follow.
// A record stays in place once written, so a failed run keeps the ones before its failure.
struct PhaseRecording {
  driver::PhaseRecorder recorder;
  std::size_t warmup_records = 0;

  // Room for the first min(warmup, warmup_limit) warm-up inferences and `timed` timed ones of a
  // call with `phases` phases. Failure: the recorder's error when that room cannot be had
  // ("phase record of <n> calls cannot be allocated").
  static std::expected<PhaseRecording, BenchError> create(std::uint64_t warmup, std::uint32_t timed,
                                                          std::uint32_t phases,
                                                          std::uint64_t warmup_limit = kRecordedWarmupInferences);

  // The recording the options ask for, none without --phases and --trace: --phases needs every
  // timed inference, --trace the first --trace-limit timed and warm-up ones. `timed` is the
  // run's timed count. Failure: as create().
  static std::expected<std::optional<PhaseRecording>, BenchError> for_options(const Args& args, std::uint32_t timed,
                                                                              std::uint32_t phases);

  // The timed inferences recorded so far.
  std::size_t timed_records() const noexcept {
    return recorder.recorded() > warmup_records ? recorder.recorded() - warmup_records : 0;
  }
};

// One handshake of an inference. The closing handshake has no ready-wait: the last phase's
// answer was its readiness. A streamed call moves a phase's batch between the ready-wait and
// the signal, so that time counts as the signal's.
struct HandshakeParts {
  std::chrono::nanoseconds ready_wait{0};  // from the previous boundary until the device is ready
  std::chrono::nanoseconds signal{0};      // until the signal is stored
  std::chrono::nanoseconds taken_wait{0};  // until the device has taken it
};

// The parts of one complete record (every boundary of its call passed, its end recorded).
class InferenceParts {
 public:
  InferenceParts(std::span<const driver::PhaseRecorder::TimePoint> record,
                 driver::PhaseRecorder::Layout layout) noexcept
      : record_(record), layout_(layout) {}

  // Whether the call took the closing handshake (a call with outputs and an odd phase count).
  bool has_closing() const noexcept;
  // The call's phases, then the closing handshake if it had one.
  std::uint32_t handshakes() const noexcept { return layout_.phases + (has_closing() ? 1 : 0); }
  HandshakeParts handshake(std::uint32_t index) const noexcept;

  std::chrono::nanoseconds latency() const noexcept { return at(layout_.end()) - at(Layout::kStart); }
  std::chrono::nanoseconds input_copy() const noexcept;  // from the start: the input placed
  std::chrono::nanoseconds command() const noexcept;     // the command word written
  std::chrono::nanoseconds output_copy() const noexcept;  // after the last handshake, to the end
  std::chrono::nanoseconds device_wait() const noexcept;  // every ready- and taken-wait
  std::chrono::nanoseconds host_signal() const noexcept;  // every signal

 private:
  using Layout = driver::PhaseRecorder::Layout;
  driver::PhaseRecorder::TimePoint at(std::size_t boundary) const noexcept { return record_[boundary]; }
  // The boundary the last handshake ended at (the command word for a call without phases).
  std::size_t last_handshake_end() const noexcept;

  std::span<const driver::PhaseRecorder::TimePoint> record_;
  Layout layout_;
};

}  // namespace zel::bench
