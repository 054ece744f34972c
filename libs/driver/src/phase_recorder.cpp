#include "zel/driver/phase_recorder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace zel::driver {
namespace {

// Whether the processor says its time-stamp counter runs at a constant rate in every power state
// (the invariant counter bit of the advanced power management leaf).
bool counter_is_invariant() noexcept {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (edx & (1u << 8)) != 0;
#else
  return false;
#endif
}

}  // namespace

std::expected<PhaseRecorder, DriverError> PhaseRecorder::create(std::size_t calls,
                                                                std::uint32_t phases,
                                                                BoundaryClock clock) {
  const Layout layout{phases};
  try {
    if (calls > std::vector<TimePoint>().max_size() / layout.size())
      throw std::length_error("phase record");
    // Zero-filled now, so that every page is in place before timing starts.
    std::vector<TimePoint> marks(calls * layout.size());
    PhaseRecorder recorder(std::move(marks), calls, layout,
                           clock == BoundaryClock::kFastest && counter_is_invariant());
    if (recorder.counter_) recorder.made_ = read_clock_pair();
    return recorder;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::unexpected(
      DriverError::invalid(fmt::format("phase record of {} calls cannot be allocated", calls)));
}

PhaseRecorder::ClockPair PhaseRecorder::read_clock_pair() noexcept {
#if defined(__x86_64__)
  // The clock read between two counter readings, matched with their midpoint; of a few tries,
  // the one that was interrupted least.
  ClockPair best;
  std::int64_t narrowest = INT64_MAX;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto before = static_cast<std::int64_t>(__rdtsc());
    const TimePoint time = Clock::now();
    const auto after = static_cast<std::int64_t>(__rdtsc());
    if (after - before < narrowest) {
      narrowest = after - before;
      best = {before + (after - before) / 2, time};
    }
  }
  return best;
#else
  return {0, Clock::now()};
#endif
}

void PhaseRecorder::convert_closed_records() const noexcept {
  // The record begin() opened last is still being filled while current_ is set.
  const std::size_t closed = recorded_ - (current_ != nullptr ? 1 : 0);
  if (counter_ && closed > converted_) {
    const ClockPair now = read_clock_pair();
    const std::int64_t span_ticks = now.ticks - made_.ticks;
    const auto span_ns = (now.time - made_.time).count();
    for (std::size_t call = converted_; call < closed; ++call) {
      TimePoint* record = marks_.data() + call * layout_.size();
      const TimePoint start = record[Layout::kStart];
      const TimePoint end = record[layout_.end()];
      TimePoint previous = start;
      for (std::size_t boundary = Layout::kStart + 1; boundary < layout_.end(); ++boundary) {
        if (record[boundary] == TimePoint{}) continue;  // a boundary the call did not pass
        const __int128 ticks = record[boundary].time_since_epoch().count() - made_.ticks;
        const auto ns = span_ticks > 0 ? static_cast<Clock::rep>(ticks * span_ns / span_ticks) : 0;
        TimePoint time = std::max(made_.time + Clock::duration(ns), previous);
        if (end != TimePoint{}) time = std::min(time, end);
        record[boundary] = previous = time;
      }
    }
  }
  converted_ = std::max(converted_, closed);
}

}  // namespace zel::driver
