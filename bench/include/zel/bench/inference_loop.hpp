#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "zel/bench/bench_error.hpp"
#include "zel/driver/host_session.hpp"

namespace zel::bench {

// The name of the call every inference runs.
inline constexpr std::string_view kRunCallName = "run";

// Allocates with the non-throwing operator new and throws std::bad_alloc itself when that
// returns null. A sanitizer build told to return null on exhaustion (allocator_may_return_null)
// then fails the same recoverable way as a normal build, instead of aborting inside the throwing
// operator new, which such builds never let throw.
template <typename T>
struct RecoverableAllocator {
  using value_type = T;
  RecoverableAllocator() = default;
  template <typename U>
  RecoverableAllocator(const RecoverableAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
    void* memory = ::operator new(n * sizeof(T), std::nothrow);
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::nothrow); }
  friend bool operator==(const RecoverableAllocator&, const RecoverableAllocator&) = default;
};

// One latency per timed inference, 8 bytes each.
using LatencyList = std::vector<std::chrono::nanoseconds, RecoverableAllocator<std::chrono::nanoseconds>>;

struct InferenceTimes {
  LatencyList latencies;                            // each inference's call, in order
  std::chrono::nanoseconds total{0};                // the whole loop, comparisons included
};

// Runs `count` inferences of the run call on a started session, one after the other, each with
// `input`, and checks every output against `reference` byte for byte. Each latency covers the
// call alone, from the monotonic clock; the latency list is made with room for every inference
// (8 bytes each) before the clock is first read, so the timed loop does not allocate for it.
// Nothing is printed. Failure, ending the loop at once: "package has no inference invocations"
// for a count of 0; "not enough memory for the latencies of <count> inferences (<bytes> bytes)"
// when the list cannot be made, before any call; the session's error of a call, with its causes;
// "inference <i> output differs from saved reference run" for the first output that differs in
// length or in any byte. The errors of a call and of an output name the inference that failed.
// With a `recorder` (the one the session records into), each call's record is opened and closed
// with the same two clock reads that give its latency, the failed call's too.
std::expected<InferenceTimes, BenchError> run_inferences(driver::HostSession& session, std::uint32_t count,
                                                         std::span<const std::uint8_t> input,
                                                         std::span<const std::uint8_t> reference,
                                                         driver::PhaseRecorder* recorder = nullptr);

namespace detail {
std::expected<void, BenchError> reserve_latencies(LatencyList& latencies, std::uint32_t count);
BenchError output_differs(std::uint32_t inference);
}  // namespace detail

// The loop of run_inferences, which runs it on the steady clock with a byte-for-byte comparison,
// on any clock and output check: `clock.now()` gives steady-clock time points, and
// `matches(output, reference)` tells whether an output is right. The clock is read before the
// loop, before and after each call and after the loop: a latency is the call alone, while the
// total also holds each output's check and release. Failures and `recorder` as for run_inferences.
template <typename Clock, typename Matches>
std::expected<InferenceTimes, BenchError> run_timed_loop(Clock& clock, Matches&& matches,
                                                         driver::HostSession& session, std::uint32_t count,
                                                         std::span<const std::uint8_t> input,
                                                         std::span<const std::uint8_t> reference,
                                                         driver::PhaseRecorder* recorder = nullptr) {
  using TimePoint = std::chrono::steady_clock::time_point;
  InferenceTimes times;
  if (auto reserved = detail::reserve_latencies(times.latencies, count); !reserved) {
    return std::unexpected(std::move(reserved.error()));
  }
  // Hot path: between the clock reads only the call, the comparison and the output's release.
  const TimePoint loop_start = clock.now();
  for (std::uint32_t i = 0; i < count; ++i) {
    const TimePoint inference_start = clock.now();
    if (recorder != nullptr) recorder->begin(inference_start);
    auto output = session.invoke(kRunCallName, input);
    const TimePoint inference_end = clock.now();
    if (recorder != nullptr) recorder->end(inference_end);
    times.latencies.push_back(inference_end - inference_start);
    if (!output) return std::unexpected(BenchError::driver(output.error()).at_inference(i, false));
    if (!matches(std::span<const std::uint8_t>(*output), reference)) {
      return std::unexpected(detail::output_differs(i));
    }
  }
  times.total = clock.now() - loop_start;
  return times;
}

// Runs `count` untimed warm-up inferences of the run call, each checked like a timed one, so
// that caches, page tables and the device are in their steady state when timing starts.
// Failure, ending it at once: the session's error of a call, with its causes; "warm-up inference
// <i> output differs from saved reference run". Both name the warm-up inference that failed.
// With a `recorder`, the first `recorded` of them are recorded like timed ones; the session
// records nothing for the others, whose calls have no open record.
std::expected<void, BenchError> run_warmup(driver::HostSession& session, std::uint64_t count,
                                           std::span<const std::uint8_t> input,
                                           std::span<const std::uint8_t> reference,
                                           driver::PhaseRecorder* recorder = nullptr, std::uint64_t recorded = 0);

}  // namespace zel::bench
