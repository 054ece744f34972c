#include "zel/bench/inference_loop.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zel::bench {

std::expected<InferenceTimes, BenchError> run_inferences(driver::HostSession& session, std::uint32_t count,
                                                         std::span<const std::uint8_t> input,
                                                         std::span<const std::uint8_t> reference) {
  using Clock = std::chrono::steady_clock;
  static_assert(Clock::is_steady);
  if (count == 0) return std::unexpected(BenchError::message("package has no inference invocations"));
  InferenceTimes times;
  times.latencies.reserve(count);

  // Hot path: between the clock reads only the call, the comparison and the output's release.
  const Clock::time_point loop_start = Clock::now();
  for (std::uint32_t i = 0; i < count; ++i) {
    const Clock::time_point inference_start = Clock::now();
    auto output = session.invoke(kRunCallName, input);
    times.latencies.push_back(Clock::now() - inference_start);
    if (!output) return std::unexpected(BenchError::driver(output.error()));
    if (!std::ranges::equal(*output, reference)) {
      return std::unexpected(
          BenchError::message(fmt::format("inference {} output differs from saved reference run", i)));
    }
  }
  times.total = Clock::now() - loop_start;
  return times;
}

}  // namespace zel::bench
