#include "zel/bench/trace_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "trace_reading.hpp"

namespace zel::bench {
namespace {

namespace fs = std::filesystem;
using driver::PhaseRecorder;
using testing::TracedInference;

// Records one call the way the session and the loop do: the caller's start, each boundary in
// order (the closing handshake's when `closing`), the output capture and the caller's end. A call
// that fails after `stop_after` boundaries records nothing more until the output capture, which
// the session marks whether the call succeeded or not.
void record_call(PhaseRecorder& recorder, bool closing,
                 std::optional<std::size_t> stop_after = std::nullopt) {
  std::vector<std::function<void()>> boundaries = {[&] { recorder.input_copied(); },
                                                   [&] { recorder.command_written(); }};
  for (std::uint32_t phase = 0; phase < recorder.layout().phases; ++phase) {
    boundaries.push_back([&, phase] { recorder.ready(phase); });
    boundaries.push_back([&, phase] { recorder.signalled(phase); });
    boundaries.push_back([&, phase] { recorder.taken(phase); });
  }
  if (closing) {
    boundaries.push_back([&] { recorder.closing_signalled(); });
    boundaries.push_back([&] { recorder.closing_taken(); });
  }
  recorder.begin(PhaseRecorder::Clock::now());
  for (std::size_t i = 0; i < boundaries.size() && i < stop_after.value_or(boundaries.size()); ++i)
    boundaries[i]();
  recorder.output_captured();
  recorder.end(PhaseRecorder::Clock::now());
}

PhaseRecorder recorder_of(std::size_t calls, std::uint32_t phases) {
  auto recorder = PhaseRecorder::create(calls, phases);
  EXPECT_TRUE(recorder) << recorder.error().message();
  return std::move(*recorder);
}

std::vector<TracedInference> read_back(const std::string& document) {
  const auto trace = nlohmann::json::parse(document);
  auto inferences = testing::traced_inferences(trace);
  testing::expect_nested_in_time_order(inferences);
  return inferences;
}

std::vector<std::string> handshakes(std::uint32_t from, std::uint32_t to) {
  std::vector<std::string> names;
  for (std::uint32_t k = from; k < to; ++k) {
    for (const char* step : {"ready-wait", "signal", "taken-wait"})
      names.push_back("handshake " + std::to_string(k) + " " + step);
  }
  return names;
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct IntervalsCase {
  const char* shows;
  std::uint32_t phases;
  bool closing;
  std::optional<std::size_t> stop_after;
  std::vector<std::string> intervals;
};

TEST(TraceFile, EachCallsIntervalsAreNamedAfterItsBoundariesAndFillItsEvent) {
  const IntervalsCase cases[] = {
      {"two phases",
       2,
       false,
       {},
       concat({{"input copy", "command"}, handshakes(0, 2), {"output copy"}})},
      {"odd phase count with the closing handshake",
       3,
       true,
       {},
       concat({{"input copy", "command"},
               handshakes(0, 3),
               {"closing handshake signal", "closing handshake taken-wait", "output copy"}})},
      {"no phases", 0, false, {}, {"input copy", "command", "output copy"}},
      {"failed waiting for phase 1: nothing after its last boundary", 2, false, 5,
       concat({{"input copy", "command"}, handshakes(0, 1)})},
      {"failed in the closing wait", 1, true, 6,
       concat({{"input copy", "command"}, handshakes(0, 1), {"closing handshake signal"}})},
      {"failed copying the input", 2, false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shows);
    PhaseRecorder recorder = recorder_of(2, c.phases);
    record_call(recorder, c.closing, c.stop_after);
    const auto inferences = read_back(trace_document(recorder, {}));
    ASSERT_EQ(inferences.size(), 1u);
    EXPECT_EQ(inferences[0].span.name, "inference 0");
    EXPECT_EQ(inferences[0].interval_names(), c.intervals);
    // The inference spans the caller's clock reads, exactly.
    const auto record = recorder.record(0);
    EXPECT_EQ(inferences[0].span.start_ns, 0);
    EXPECT_EQ(inferences[0].span.end_ns - inferences[0].span.start_ns,
              (record[recorder.layout().end()] - record[PhaseRecorder::Layout::kStart]).count());
  }
}

struct SelectionCase {
  const char* shows;
  std::size_t warmup_calls;
  std::size_t timed_calls;
  TraceSelection selection;
  std::vector<std::string> inferences;
  std::string failed = "";  // the one marked as failed
};

TEST(TraceFile, WarmUpInferencesAreMarkedAndTheLimitBoundsEachKind) {
  const SelectionCase cases[] = {
      {"all, warm-up first",
       2,
       2,
       {2, kDefaultTraceLimit, {}},
       {"warm-up inference 0", "warm-up inference 1", "inference 0", "inference 1"}},
      {"the first of each kind up to the limit",
       3,
       5,
       {3, 2, {}},
       {"warm-up inference 0", "warm-up inference 1", "inference 0", "inference 1"}},
      {"a limit of one with no warm-up", 0, 3, {0, 1, {}}, {"inference 0"}},
      {"the run failed in its warm-up",
       2,
       0,
       {5, 10, FailedInference{1, true}},
       {"warm-up inference 0", "warm-up inference 1"},
       "warm-up inference 1"},
      {"the run failed at a timed inference",
       1,
       3,
       {1, 10, FailedInference{2, false}},
       {"warm-up inference 0", "inference 0", "inference 1", "inference 2"},
       "inference 2"},
      {"a limit of zero", 1, 1, {1, 0, {}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shows);
    PhaseRecorder recorder = recorder_of(c.warmup_calls + c.timed_calls, 1);
    for (std::size_t i = 0; i < c.warmup_calls + c.timed_calls; ++i) record_call(recorder, true);
    const auto inferences = read_back(trace_document(recorder, c.selection));
    std::vector<std::string> names;
    for (const auto& inference : inferences) {
      names.push_back(inference.span.name);
      const bool warmup = inference.span.name.starts_with("warm-up");
      EXPECT_EQ(inference.span.args.value("warmup", false), warmup) << inference.span.name;
      EXPECT_EQ(inference.span.args.value("failed", false), inference.span.name == c.failed)
          << inference.span.name;
    }
    EXPECT_EQ(names, c.inferences);
    if (!inferences.empty()) {
      EXPECT_EQ(inferences.front().span.start_ns, 0);
    }
  }
}

TEST(TraceFile, IsWrittenWholeThroughItsAtomicFile) {
  const fs::path dir = fs::temp_directory_path() / ("zel_trace_file_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  PhaseRecorder recorder = recorder_of(3, 2);
  for (int i = 0; i < 3; ++i) record_call(recorder, false);

  auto file = AtomicFile::create(dir / "run.trace.json", "trace file");
  ASSERT_TRUE(file) << file.error().report();
  ASSERT_TRUE(write_trace_file(*file, recorder, {}));
  std::ifstream in(dir / "run.trace.json");
  const auto inferences = testing::traced_inferences(nlohmann::json::parse(in));
  EXPECT_EQ(inferences.size(), 3u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);  // no temporary left beside it
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zel::bench
