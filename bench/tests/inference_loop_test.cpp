/*
 * Tests run_inferences and run_timed_loop against a host session on an emulated device with a
 * virtual clock and a 20 µs latency. SetUp opens the device on the port, loads the byte-tagging
 * model with a bootloader image, starts the session, and only then turns on the port's trace. Each
 * test's trace therefore holds only what its own loop does. The tests check how latencies relate
 * to the total, that zero invocations touch nothing, and that a wrong output stops the loop at the
 * failing call.
 */
#include "zel/bench/inference_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "model_workload.hpp"
#include "zel/emulator/emulator.hpp"
#include "zel/runtime/runtime.hpp"
#include "zel/tools/elf_writer.hpp"

namespace zel::bench {
namespace {

// A session started on an emulated device holding the tagging model.
class InferenceLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 20 µs latency means every device answer takes time, which the first test relies on when
    // it expects each latency above zero.
    port = std::make_shared<emulator::Emulator>(emulator::parse_emulator_settings("clock=virtual,latency-us=20").value());
    const std::vector<std::byte> empty_configuration = {
        std::byte{'Z'}, std::byte{'E'}, std::byte{'L'}, std::byte{'C'}, std::byte{'F'}, std::byte{'G'},
        std::byte{'1'}, std::byte{0},   std::byte{0},   std::byte{0},   std::byte{0},   std::byte{0}};
    auto opened = runtime::Runtime::open_on_port(port, "/dev/zel0", empty_configuration);
    ASSERT_TRUE(opened) << opened.error().message();
    device.emplace(std::move(*opened));
    const auto bootloader = tools::bootloader_elf(std::vector<std::uint8_t>(1024, 1));
    auto loaded = runtime::Runtime::load(*device, model.application, bootloader, model.application.host_exchange.startup_mark);
    ASSERT_TRUE(loaded) << loaded.error().message();
    auto created = runtime::Runtime::host_session(*device, model.application);
    ASSERT_TRUE(created) << created.error().message();
    session.emplace(std::move(*created));
    // Tracing starts only after start(), so the session's own startup handshake stays out of the
    // trace counted by the tests.
    ASSERT_TRUE(session->start());
    port->enable_trace();
  }

  // No initialize call, three invocations and the default two run phases.
  testing::Model model = testing::model({false, 3});
  std::shared_ptr<emulator::Emulator> port;
  std::optional<driver::Device> device;
  std::optional<driver::HostSession> session;
};

TEST_F(InferenceLoop, TimesEveryInferenceWithinTheLoopsTotal) {
  const auto times = run_inferences(*session, 3, model.input, model.reference_output);
  ASSERT_TRUE(times) << times.error().report();
  ASSERT_EQ(times->latencies.size(), 3u);
  // A capacity of exactly three shows the latency vector is sized once for the invocation count
  // and never grows.
  EXPECT_EQ(times->latencies.capacity(), 3u);
  for (const auto latency : times->latencies) EXPECT_GT(latency.count(), 0);
  // The total can exceed the latencies' sum because it also covers the steps between calls, such
  // as the output checks.
  EXPECT_GE(times->total, std::accumulate(times->latencies.begin(), times->latencies.end(), std::chrono::nanoseconds(0)));
  // Each phase of each inference makes this store once: 3 inferences × 2 phases = 6.
  EXPECT_EQ(std::ranges::count(port->trace(), "store 0x3030 0x1"), 3 * 2);
}

// Time on the emulated device's virtual clock, which moves only while a call waits for the
// device, plus whatever the output check adds: so the loop's figures show exactly which of its
// steps each clock read covers.
struct CallAndCheckClock {
  emulator::Emulator& device;
  std::chrono::nanoseconds spent_checking{0};
  // Adding the accumulated check time to the emulator's clock makes every check cost exactly one
  // second, so call time and check time can be told apart exactly.
  std::chrono::steady_clock::time_point now() {
    return std::chrono::steady_clock::time_point(device.now() + spent_checking);
  }
};

TEST_F(InferenceLoop, ALatencyIsTheCallAloneAndTheTotalHoldsTheChecks) {
  constexpr auto kSlowCheck = std::chrono::seconds(1);
  CallAndCheckClock clock{*port};
  std::uint32_t checks = 0;
  const auto slow_check = [&](std::span<const std::uint8_t> output, std::span<const std::uint8_t> reference) {
    ++checks;
    clock.spent_checking += kSlowCheck;
    return std::ranges::equal(output, reference);
  };
  const auto times = run_timed_loop(clock, slow_check, *session, 3, model.input, model.reference_output);
  ASSERT_TRUE(times) << times.error().report();
  EXPECT_EQ(checks, 3u);
  ASSERT_EQ(times->latencies.size(), 3u);
  const auto calls = std::accumulate(times->latencies.begin(), times->latencies.end(), std::chrono::nanoseconds(0));
  for (const auto latency : times->latencies) {
    EXPECT_GT(latency, std::chrono::nanoseconds(0));  // the call's waits on the device
    EXPECT_LT(latency, kSlowCheck);                   // and not the check after it
  }
  // Three checks at 1 s each: the total must be the calls' sum plus exactly 3 s, and a check
  // counted inside a latency would push that latency past 1 s.
  EXPECT_EQ(times->total, calls + 3 * kSlowCheck);
}

TEST_F(InferenceLoop, NoInvocationsEndTheRunBeforeAnyCall) {
  const auto times = run_inferences(*session, 0, model.input, model.reference_output);
  ASSERT_FALSE(times);
  EXPECT_EQ(times.error(), BenchError::message("package has no inference invocations"));
  // Zero invocations fail before any device access, so the trace started at the end of SetUp stays
  // empty.
  EXPECT_TRUE(port->trace().empty());
}

TEST_F(InferenceLoop, TheFirstDifferingOutputEndsTheLoop) {
  auto reference = model.reference_output;
  // Flipping the top bit of the last reference byte makes inference 0 differ without changing the
  // output's length.
  reference.back() ^= 0x80;
  const auto times = run_inferences(*session, 3, model.input, reference);
  ASSERT_FALSE(times);
  EXPECT_EQ(times.error(),
            BenchError::message("inference 0 output differs from saved reference run").at_inference(0, false));
  // Only inference 0's two stores happen: the loop stops at the first mismatch instead of running
  // all three.
  EXPECT_EQ(std::ranges::count(port->trace(), "store 0x3030 0x1"), 2);
}

}  // namespace
}  // namespace zel::bench
