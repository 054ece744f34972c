#pragma once

// The times at the boundaries of each host call, for the breakdown of where an inference's time
// goes: the caller's start, the input copy done, the command word written, for every phase the
// end of its ready-wait, its signal and the end of its taken-wait, the closing signal and its
// wait (calls with outputs and an odd phase count), the output captured, and the caller's end.
//
// All room is reserved when the recorder is made, so recording allocates nothing, formats
// nothing and logs nothing: each boundary is one clock read and one store. The caller opens each
// call's record with begin() and closes it with end(), both with its own monotonic clock reads
// around the call; the session (HostSession::set_phase_recorder) fills in the rest.
//
// The session's boundaries are read from the processor's time-stamp counter where it runs at a
// constant rate whatever the core's power state (about half the cost of a monotonic clock read,
// and a call passes a dozen boundaries), else from the monotonic clock. Counter readings are
// turned into monotonic time points when records are first read, after timing, by a line through
// two (counter, clock) pairs: one taken when the recorder is made and one taken then.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zel/driver/driver_error.hpp"

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace zel::driver {

class PhaseRecorder {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // Where each boundary lies in a call's record of a call with `phases` phases. A boundary that
  // a call does not pass (a phase it does not have, the closing handshake of a call without
  // one) stays TimePoint{}.
  struct Layout {
    std::uint32_t phases;
    static constexpr std::size_t kStart = 0;
    static constexpr std::size_t kInputCopied = 1;
    static constexpr std::size_t kCommandWritten = 2;
    static constexpr std::size_t ready(std::uint32_t phase) { return 3 + 3 * std::size_t{phase}; }
    static constexpr std::size_t signalled(std::uint32_t phase) {
      return 4 + 3 * std::size_t{phase};
    }
    static constexpr std::size_t taken(std::uint32_t phase) { return 5 + 3 * std::size_t{phase}; }
    constexpr std::size_t closing_signalled() const { return ready(phases); }
    constexpr std::size_t closing_taken() const { return signalled(phases); }
    constexpr std::size_t output_captured() const { return taken(phases); }
    constexpr std::size_t end() const { return taken(phases) + 1; }
    constexpr std::size_t size() const { return end() + 1; }
  };

  // Where the session's boundaries are read from.
  enum class BoundaryClock {
    kFastest,    // the time-stamp counter where it runs at a constant rate, else the monotonic clock
    kMonotonic,  // the monotonic clock
  };

  // Room for `calls` records of calls with `phases` phases, zeroed (so its pages are touched
  // now, not while timing): (3 × phases + 7) × 8 bytes each. Failure: Invalid "phase record of
  // {calls} calls cannot be allocated" when no memory holds it.
  static std::expected<PhaseRecorder, DriverError> create(
      std::size_t calls, std::uint32_t phases, BoundaryClock clock = BoundaryClock::kFastest);

  // Opens the next call's record with its start, or records nothing more once every record is
  // used. Hot path.
  void begin(TimePoint start) noexcept {
    if (recorded_ < capacity_) {
      current_ = marks_.data() + recorded_ * layout_.size();
      ++recorded_;
      current_[Layout::kStart] = start;
    } else {
      current_ = nullptr;
    }
  }
  // Closes the current record with the caller's end time.
  void end(TimePoint end) noexcept {
    if (current_ != nullptr) current_[layout_.end()] = end;
    current_ = nullptr;
  }

  // The session's boundaries; each reads the clock. Outside begin() and end(), or for a phase
  // past the recorder's phase count, they record nothing.
  void input_copied() noexcept { mark(Layout::kInputCopied); }
  void command_written() noexcept { mark(Layout::kCommandWritten); }
  void ready(std::uint32_t phase) noexcept {
    if (phase < layout_.phases) mark(Layout::ready(phase));
  }
  void signalled(std::uint32_t phase) noexcept {
    if (phase < layout_.phases) mark(Layout::signalled(phase));
  }
  void taken(std::uint32_t phase) noexcept {
    if (phase < layout_.phases) mark(Layout::taken(phase));
  }
  void closing_signalled() noexcept { mark(layout_.closing_signalled()); }
  void closing_taken() noexcept { mark(layout_.closing_taken()); }
  void output_captured() noexcept { mark(layout_.output_captured()); }

  const Layout& layout() const noexcept { return layout_; }
  // How many records begin() has opened (at most the capacity).
  std::size_t recorded() const noexcept { return recorded_; }
  // Whether the session's boundaries are read from the time-stamp counter.
  bool reads_counter() const noexcept { return counter_; }
  // Record `call`, for call < recorded() and closed by end(): layout().size() monotonic time
  // points. The first read of a record turns the counter readings of every closed record not yet
  // read into time points (so read records only once timing is over). A converted boundary is
  // kept within its record's start and end and no earlier than the boundary before it, which
  // absorbs the conversion's error of a few tens of nanoseconds where the caller's clock reads
  // meet the counter's.
  std::span<const TimePoint> record(std::size_t call) const noexcept {
    if (call >= converted_) convert_closed_records();
    return std::span(marks_).subspan(call * layout_.size(), layout_.size());
  }

 private:
  // A counter reading and the monotonic time taken with it.
  struct ClockPair {
    std::int64_t ticks = 0;
    TimePoint time{};
  };

  PhaseRecorder(std::vector<TimePoint> marks, std::size_t capacity, Layout layout, bool counter)
      : marks_(std::move(marks)), capacity_(capacity), layout_(layout), counter_(counter) {}

  // Hot path: a counter reading (stored as a time point until it is converted) or a clock read.
  void mark(std::size_t boundary) noexcept {
    if (current_ == nullptr) return;
#if defined(__x86_64__)
    if (counter_) {
      current_[boundary] = TimePoint(Clock::duration(static_cast<Clock::rep>(__rdtsc())));
      return;
    }
#endif
    current_[boundary] = Clock::now();
  }

  static ClockPair read_clock_pair() noexcept;
  void convert_closed_records() const noexcept;

  mutable std::vector<TimePoint> marks_;
  std::size_t capacity_;
  Layout layout_;
  bool counter_;
  ClockPair made_{};  // taken when the recorder was made
  std::size_t recorded_ = 0;
  mutable std::size_t converted_ = 0;  // records before this hold time points only
  TimePoint* current_ = nullptr;
};

}  // namespace zel::driver
