#include "zel/bench/inference_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace zel::bench {

std::expected<InferenceTimes, BenchError> run_inferences(driver::HostSession& session, std::uint32_t count,
                                                         std::span<const std::uint8_t> input,
                                                         std::span<const std::uint8_t> reference,
                                                         driver::PhaseRecorder* recorder) {
  using Clock = std::chrono::steady_clock;
  static_assert(Clock::is_steady);
  if (count == 0) return std::unexpected(BenchError::message("package has no inference invocations"));
  InferenceTimes times;
  // A count from the package or the command line can ask for more than the machine has; that is
  // the run's error, reported with the device released in order, not an abort.
  const auto no_memory = [count] {
    return std::unexpected(BenchError::message(
        fmt::format("not enough memory for the latencies of {} inferences ({} bytes)", count,
                    std::uint64_t{count} * sizeof(std::chrono::nanoseconds))));
  };
  try {
    times.latencies.reserve(count);
  } catch (const std::bad_alloc&) {
    return no_memory();
  } catch (const std::length_error&) {
    return no_memory();
  }

  // Hot path: between the clock reads only the call, the comparison and the output's release.
  const Clock::time_point loop_start = Clock::now();
  for (std::uint32_t i = 0; i < count; ++i) {
    const Clock::time_point inference_start = Clock::now();
    if (recorder != nullptr) recorder->begin(inference_start);
    auto output = session.invoke(kRunCallName, input);
    const Clock::time_point inference_end = Clock::now();
    if (recorder != nullptr) recorder->end(inference_end);
    times.latencies.push_back(inference_end - inference_start);
    if (!output) return std::unexpected(BenchError::driver(output.error()).at_inference(i, false));
    if (!std::ranges::equal(*output, reference)) {
      return std::unexpected(
          BenchError::message(fmt::format("inference {} output differs from saved reference run", i))
              .at_inference(i, false));
    }
  }
  times.total = Clock::now() - loop_start;
  return times;
}

std::expected<void, BenchError> run_warmup(driver::HostSession& session, std::uint64_t count,
                                           std::span<const std::uint8_t> input,
                                           std::span<const std::uint8_t> reference,
                                           driver::PhaseRecorder* recorder, std::uint64_t recorded) {
  using Clock = driver::PhaseRecorder::Clock;
  for (std::uint64_t i = 0; i < count; ++i) {
    const bool recording = recorder != nullptr && i < recorded;
    if (recording) recorder->begin(Clock::now());
    auto output = session.invoke(kRunCallName, input);
    if (recording) recorder->end(Clock::now());
    if (!output) return std::unexpected(BenchError::driver(output.error()).at_inference(i, true));
    if (!std::ranges::equal(*output, reference)) {
      return std::unexpected(
          BenchError::message(fmt::format("warm-up inference {} output differs from saved reference run", i))
              .at_inference(i, true));
    }
  }
  return {};
}

}  // namespace zel::bench
