#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "zel/bench/bench_error.hpp"
#include "zel/driver/host_session.hpp"

namespace zel::bench {

// The name of the call every inference runs.
inline constexpr std::string_view kRunCallName = "run";

struct InferenceTimes {
  std::vector<std::chrono::nanoseconds> latencies;  // each inference's call, in order
  std::chrono::nanoseconds total{0};                // the whole loop, comparisons included
};

// Runs `count` inferences of the run call on a started session, one after the other, each with
// `input`, and checks every output against `reference` byte for byte. Each latency covers the
// call alone, from the monotonic clock; the latency list is made with room for every inference
// before the clock is first read, so the timed loop does not allocate for it. Nothing is
// printed. Failure, ending the loop at once: "package has no inference invocations" for a count
// of 0; the session's error of a call, with its causes; "inference <i> output differs from saved
// reference run" for the first output that differs in length or in any byte.
std::expected<InferenceTimes, BenchError> run_inferences(driver::HostSession& session, std::uint32_t count,
                                                         std::span<const std::uint8_t> input,
                                                         std::span<const std::uint8_t> reference);

}  // namespace zel::bench
