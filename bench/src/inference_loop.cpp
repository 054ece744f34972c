/*
 * Runs the bench's inference loops on a host session. run_inferences hands run_timed_loop a steady
 * clock and a byte-wise comparison of each output with the saved reference. run_warmup invokes the
 * run call untimed and can bracket its first invocations in the phase recorder. The detail helpers
 * turn an oversized latency count into an ordinary error and build the error for a differing timed
 * output. run_warmup stops at its first failing or differing inference and tags the error with
 * that index.
 */
#include "zel/bench/inference_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace zel::bench {

namespace detail {

std::expected<void, BenchError> reserve_latencies(LatencyList& latencies, std::uint32_t count) {
  // A count of zero is an error here, not an empty reservation.
  if (count == 0) return std::unexpected(BenchError::message("package has no inference invocations"));
  // A count from the package or the command line can ask for more than the machine has; that is
  // the run's error, reported with the device released in order, not an abort.
  const auto no_memory = [count] {
    // The byte figure is computed in 64 bits. For example, 4,000,000,000 inferences with 8-byte
    // durations gives 32,000,000,000, which would overflow a 32-bit product.
    return std::unexpected(BenchError::message(
        fmt::format("not enough memory for the latencies of {} inferences ({} bytes)", count,
                    std::uint64_t{count} * sizeof(std::chrono::nanoseconds))));
  };
  // reserve throws length_error when the count exceeds max_size and bad_alloc when the allocation
  // is refused. Both give the same message.
  try {
    latencies.reserve(count);
  } catch (const std::bad_alloc&) {
    return no_memory();
  } catch (const std::length_error&) {
    return no_memory();
  }
  return {};
}

// The false flag marks a timed inference; run_warmup passes true for its own errors.
BenchError output_differs(std::uint32_t inference) {
  return BenchError::message(fmt::format("inference {} output differs from saved reference run", inference))
      .at_inference(inference, false);
}

}  // namespace detail

std::expected<InferenceTimes, BenchError> run_inferences(driver::HostSession& session, std::uint32_t count,
                                                         std::span<const std::uint8_t> input,
                                                         std::span<const std::uint8_t> reference,
                                                         driver::PhaseRecorder* recorder) {
  // A steady clock never goes backwards, so differences between its readings are never negative.
  static_assert(std::chrono::steady_clock::is_steady);
  std::chrono::steady_clock clock;
  return run_timed_loop(
      clock, [](std::span<const std::uint8_t> output, std::span<const std::uint8_t> expected) {
        // ranges::equal also compares lengths, so an output shorter or longer than the reference
        // fails as well.
        return std::ranges::equal(output, expected);
      },
      session, count, input, reference, recorder);
}

std::expected<void, BenchError> run_warmup(driver::HostSession& session, std::uint64_t count,
                                           std::span<const std::uint8_t> input,
                                           std::span<const std::uint8_t> reference,
                                           driver::PhaseRecorder* recorder, std::uint64_t recorded) {
  using Clock = driver::PhaseRecorder::Clock;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Only the first `recorded` warm-up inferences are recorded. With a null recorder nothing is,
    // whatever `recorded` is.
    const bool recording = recorder != nullptr && i < recorded;
    // begin and end bracket the invoke call, so a failing call is still recorded before its error
    // returns.
    if (recording) recorder->begin(Clock::now());
    auto output = session.invoke(kRunCallName, input);
    if (recording) recorder->end(Clock::now());
    // i counts warm-up inferences from 0, separately from the timed ones; true marks the error as
    // a warm-up.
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
