// The boundaries a session records into a PhaseRecorder during invoke, on both paths, against
// an emulated device that runs no device program.

#include "zel/driver/phase_recorder.hpp"

#include <gtest/gtest.h>

#include "session_fixture.hpp"

namespace zel::driver::testing {
namespace {

using Layout = PhaseRecorder::Layout;
using TimePoint = PhaseRecorder::TimePoint;

// A call "run" of `phases` phases on the prepared path, or on the streaming path (its outputs on
// its inputs' bytes), with or without outputs.
HostExchange recorded_exchange(std::uint32_t phases, bool streaming, bool outputs) {
  HostExchange exchange = basic_exchange();
  std::vector<HostSlice> output_slices;
  if (outputs) output_slices = {{2, streaming ? 0u : 4096u, 0, 8}};
  exchange.calls = {make_call("run", 7, phases, {{2, 0, 0, 16}}, output_slices)};
  return exchange;
}

// The boundaries a call of this shape passes, in the order it passes them.
std::vector<std::size_t> passed_boundaries(const Layout& layout, bool closing) {
  std::vector<std::size_t> order = {Layout::kStart, Layout::kInputCopied, Layout::kCommandWritten};
  for (std::uint32_t phase = 0; phase < layout.phases; ++phase) {
    order.insert(order.end(),
                 {Layout::ready(phase), Layout::signalled(phase), Layout::taken(phase)});
  }
  if (closing) order.insert(order.end(), {layout.closing_signalled(), layout.closing_taken()});
  order.insert(order.end(), {layout.output_captured(), layout.end()});
  return order;
}

TEST_F(SessionTest, InvokeRecordsEveryBoundaryInOrderOnBothPaths) {
  // The device answers each signal 300 us later on the real clock, so each taken-wait lasts
  // most of that (the device counts from the signal's store, the recorder from just after the
  // read-back): the signal is recorded before the device answers, the wait's end after.
  constexpr auto kLatency = std::chrono::microseconds(150);
  struct Case {
    std::uint32_t phases;
    bool streaming;
    bool outputs;
    bool closing;  // outputs and an odd phase count
  };
  const Case kCases[] = {
      {2, false, true, false}, {3, false, true, true}, {3, false, false, false},
      {0, false, true, false}, {4, true, true, false}, {5, true, true, true},
  };
  for (const auto clock : {PhaseRecorder::BoundaryClock::kFastest, PhaseRecorder::BoundaryClock::kMonotonic})
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << c.phases << " phases" << (c.streaming ? " streaming" : " prepared")
                 << (c.outputs ? "" : " without outputs")
                 << (clock == PhaseRecorder::BoundaryClock::kMonotonic ? ", monotonic clock" : ""));
    start_session(recorded_exchange(c.phases, c.streaming, c.outputs), "clock=real,latency-us=300");
    session->set_poll_interval(std::chrono::nanoseconds::zero());
    auto recorder = PhaseRecorder::create(2, c.phases, clock);
    ASSERT_TRUE(recorder) << recorder.error().message();
    session->set_phase_recorder(&*recorder);
    for (int call = 0; call < 2; ++call) {
      recorder->begin(PhaseRecorder::Clock::now());
      auto output = session->invoke("run", counting(16));
      recorder->end(PhaseRecorder::Clock::now());
      ASSERT_TRUE(output) << output.error().message();
    }
    session->set_phase_recorder(nullptr);

    ASSERT_EQ(recorder->recorded(), 2u);
    const Layout& layout = recorder->layout();
    const auto order = passed_boundaries(layout, c.closing);
    for (std::size_t call = 0; call < 2; ++call) {
      const auto record = recorder->record(call);
      ASSERT_EQ(record.size(), layout.size());
      for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_NE(record[order[i]], TimePoint{}) << "boundary " << order[i];
        if (i > 0) {
          EXPECT_LE(record[order[i - 1]], record[order[i]]) << "boundary " << order[i];
        }
      }
      if (!c.closing) {
        EXPECT_EQ(record[layout.closing_signalled()], TimePoint{});
        EXPECT_EQ(record[layout.closing_taken()], TimePoint{});
      }
      for (std::uint32_t phase = 0; phase < c.phases; ++phase) {
        EXPECT_GE(record[Layout::taken(phase)] - record[Layout::signalled(phase)], kLatency)
            << phase;
      }
      if (c.closing) {
        EXPECT_GE(record[layout.closing_taken()] - record[layout.closing_signalled()], kLatency);
      }
    }
  }
}

// A boundary read from the time-stamp counter becomes the monotonic time it was read at, to
// within the conversion's error, also for records read part-way and closed later.
TEST(PhaseRecorder, CounterReadingsBecomeTheMonotonicTimesTheyWereReadAt) {
  using Clock = PhaseRecorder::Clock;
  constexpr auto kTolerance = std::chrono::microseconds(2);
  const auto spin = [](std::chrono::microseconds length) {
    const auto until = Clock::now() + length;
    while (Clock::now() < until) {
    }
  };
  auto recorder = PhaseRecorder::create(2, 0);
  ASSERT_TRUE(recorder);
  for (std::size_t call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    recorder->begin(Clock::now());
    spin(std::chrono::microseconds(300));
    const auto before = Clock::now();
    recorder->input_copied();
    const auto after = Clock::now();
    spin(std::chrono::microseconds(300));
    recorder->end(Clock::now());
    const auto record = recorder->record(call);
    EXPECT_GE(record[Layout::kInputCopied], before - kTolerance);
    EXPECT_LE(record[Layout::kInputCopied], after + kTolerance);
    EXPECT_EQ(record[Layout::kCommandWritten], TimePoint{}) << "a boundary not passed stays unset";
  }
}

TEST_F(SessionTest, RecorderKeepsToItsRoomAndItsPhaseCount) {
  start_session(recorded_exchange(3, false, true));
  session->set_poll_interval(std::chrono::nanoseconds::zero());
  // Room for one call of two phases: the third phase and the second call find no room.
  auto recorder = PhaseRecorder::create(1, 2);
  ASSERT_TRUE(recorder);
  session->set_phase_recorder(&*recorder);
  for (int call = 0; call < 3; ++call) {
    recorder->begin(PhaseRecorder::Clock::now());
    ASSERT_TRUE(session->invoke("run", counting(16)));
    recorder->end(PhaseRecorder::Clock::now());
  }
  EXPECT_EQ(recorder->recorded(), 1u);
  const auto record = recorder->record(0);
  EXPECT_NE(record[Layout::taken(1)], TimePoint{});
  EXPECT_NE(record[recorder->layout().end()], TimePoint{});

  // Taken away, the session records nothing, also into a record still open.
  session->set_phase_recorder(nullptr);
  const auto before = std::vector<TimePoint>(record.begin(), record.end());
  ASSERT_TRUE(session->invoke("run", counting(16)));
  EXPECT_TRUE(std::ranges::equal(recorder->record(0), before));

  EXPECT_FALSE(PhaseRecorder::create(std::size_t{1} << 62, 3));
}

}  // namespace
}  // namespace zel::driver::testing
