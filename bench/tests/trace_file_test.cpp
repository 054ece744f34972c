/*
 * Builds phase recordings by hand, turns them into trace JSON with trace_document or
 * write_trace_file, and reads the result back through the trace_reading helpers. record_call
 * replays one call's boundaries on a PhaseRecorder in the session's order, optionally stopping
 * early to mimic a failure. recording_of wraps a new recorder and a warm-up count in a
 * PhaseRecording. The tests check each call's interval names, inference spans against the
 * recorder's own clock reads, the warm-up and failure marks, the trace limit, the trace of a run
 * without records, and a whole-file write through AtomicFile.
 */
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
  // Each boundary is a closure over the recorder, collected first so that stop_after can cut the
  // list anywhere; input copy and command come before the phases.
  std::vector<std::function<void()>> boundaries = {[&] { recorder.input_copied(); },
                                                   [&] { recorder.command_written(); }};
  for (std::uint32_t phase = 0; phase < recorder.layout().phases; ++phase) {
    // phase is captured by value, because the loop variable no longer exists when the closures run
    // below.
    boundaries.push_back([&, phase] { recorder.ready(phase); });
    boundaries.push_back([&, phase] { recorder.signalled(phase); });
    boundaries.push_back([&, phase] { recorder.taken(phase); });
  }
  if (closing) {
    // The closing handshake's two boundaries follow every phase, and are added only when closing
    // is set.
    boundaries.push_back([&] { recorder.closing_signalled(); });
    boundaries.push_back([&] { recorder.closing_taken(); });
  }
  recorder.begin(PhaseRecorder::Clock::now());
  // stop_after caps how many boundaries run: without it all of them run, and 0 runs none, as in
  // the failed input copy case.
  for (std::size_t i = 0; i < boundaries.size() && i < stop_after.value_or(boundaries.size()); ++i)
    boundaries[i]();
  // The output capture is recorded even after an early stop, as the session records it whatever
  // the call's outcome.
  recorder.output_captured();
  recorder.end(PhaseRecorder::Clock::now());
}

// Room for `calls` calls, the first `warmup_records` of them warm-up inferences.
PhaseRecording recording_of(std::size_t calls, std::uint32_t phases,
                            std::size_t warmup_records = 0) {
  // The recorder has room for `calls` records of `phases` phases each; a creation failure is
  // reported through error().message().
  auto recorder = PhaseRecorder::create(calls, phases);
  EXPECT_TRUE(recorder) << recorder.error().message();
  // warmup_records tells trace_document how many leading records to name as warm-up inferences.
  return PhaseRecording{std::move(*recorder), warmup_records};
}

std::vector<TracedInference> read_back(const std::string& document) {
  const auto trace = nlohmann::json::parse(document);
  auto inferences = testing::traced_inferences(trace);
  // Every trace read back here is also checked with expect_nested_in_time_order.
  testing::expect_nested_in_time_order(inferences);
  return inferences;
}

// The first `count` intervals of a complete call.
std::vector<std::string> first(std::size_t count, const std::vector<std::string>& intervals) {
  // count must not exceed intervals.size().
  return {intervals.begin(), intervals.begin() + static_cast<std::ptrdiff_t>(count)};
}

struct IntervalsCase {
  const char* shows;
  std::uint32_t phases;
  bool closing;
  // How many boundaries record_call runs before stopping; empty for a complete call.
  std::optional<std::size_t> stop_after;
  std::vector<std::string> intervals;
};

TEST(TraceFile, EachCallsIntervalsAreNamedAfterItsBoundariesAndFillItsEvent) {
  const IntervalsCase cases[] = {
      {"two phases", 2, false, {}, testing::call_intervals(2, false)},
      {"odd phase count with the closing handshake",
       3,
       true,
       {},
       {"input copy", "command", "handshake 0 ready-wait", "handshake 0 signal",
        "handshake 0 taken-wait", "handshake 1 ready-wait", "handshake 1 signal",
        "handshake 1 taken-wait", "handshake 2 ready-wait", "handshake 2 signal",
        "handshake 2 taken-wait", "closing handshake signal", "closing handshake taken-wait",
        "output copy"}},
      {"no phases", 0, false, {}, {"input copy", "command", "output copy"}},
      {"failed waiting for phase 1: nothing after its last boundary", 2, false, 5,
       first(5, testing::call_intervals(2, false))},
      {"failed in the closing wait", 1, true, 6, first(6, testing::call_intervals(1, true))},
      {"failed copying the input", 2, false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shows);
    // There is room for two calls but only one is recorded, and the trace holds just that one.
    PhaseRecording recording = recording_of(2, c.phases);
    const PhaseRecorder& recorder = recording.recorder;
    record_call(recording.recorder, c.closing, c.stop_after);
    const auto inferences = read_back(trace_document(&recording, {}));
    ASSERT_EQ(inferences.size(), 1u);
    EXPECT_EQ(inferences[0].span.name, "inference 0");
    EXPECT_EQ(inferences[0].interval_names(), c.intervals);
    // The inference spans the caller's clock reads, exactly.
    const auto record = recorder.record(0);
    // Trace times are shifted so that the first inference starts at 0.
    EXPECT_EQ(inferences[0].span.start_ns, 0);
    EXPECT_EQ(inferences[0].span.end_ns - inferences[0].span.start_ns,
              (record[recorder.layout().end()] - record[PhaseRecorder::Layout::kStart]).count());
    // A failed call stops short of the output copy, so its intervals need not reach the span's
    // end; for example, stop_after 5 yields input copy, command and handshake 0's three intervals.
    if (!c.stop_after) {
      EXPECT_EQ(inferences[0].intervals.back().end_ns, inferences[0].span.end_ns) << "they add up";
    }
  }
}

struct SelectionCase {
  const char* shows;
  std::size_t warmup_records;  // room for warm-up inferences
  std::size_t warmup_calls;    // warm-up inferences recorded
  std::size_t timed_calls;
  TraceSelection selection;
  std::vector<std::string> inferences;
  std::string failed = "";  // the one marked as failed
};

TEST(TraceFile, WarmUpInferencesAreMarkedAndTheLimitBoundsEachKind) {
  const std::vector<std::string> two_of_each = {"warm-up inference 0", "warm-up inference 1",
                                                "inference 0", "inference 1"};
  const SelectionCase cases[] = {
      {"all, warm-up first", 2, 2, 2, {kDefaultTraceLimit, {}}, two_of_each},
      {"the first of each kind up to the limit", 3, 3, 5, {2, {}}, two_of_each},
      {"a limit of one with no warm-up", 0, 0, 3, {1, {}}, {"inference 0"}},
      {"the run failed in its warm-up",
       5,
       2,
       0,
       {10, FailedInference{1, true}},
       {"warm-up inference 0", "warm-up inference 1"},
       "warm-up inference 1"},
      {"the run failed at a timed inference",
       1,
       1,
       3,
       {10, FailedInference{2, false}},
       {"warm-up inference 0", "inference 0", "inference 1", "inference 2"},
       "inference 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shows);
    // Every call has one phase and the closing handshake; warmup_records may exceed the warm-up
    // calls recorded, as in the failed warm-up case, which has room for 5 and records 2.
    PhaseRecording recording = recording_of(c.warmup_calls + c.timed_calls, 1, c.warmup_records);
    for (std::size_t i = 0; i < c.warmup_calls + c.timed_calls; ++i)
      record_call(recording.recorder, true);
    const auto inferences = read_back(trace_document(&recording, c.selection));
    std::vector<std::string> names;
    for (const auto& inference : inferences) {
      names.push_back(inference.span.name);
      const bool warmup = inference.span.name.starts_with("warm-up");
      EXPECT_EQ(inference.span.args.value("warmup", false), warmup) << inference.span.name;
      // Only the inference that the selection names as failed carries the failed mark.
      EXPECT_EQ(inference.span.args.value("failed", false), inference.span.name == c.failed)
          << inference.span.name;
    }
    EXPECT_EQ(names, c.inferences);
    // Whatever the selection, the first inference written starts at 0.
    EXPECT_EQ(inferences.front().span.start_ns, 0);
  }
}

// A run that ended before its first inference has a trace all the same, without inferences.
TEST(TraceFile, ARunWithoutRecordsHasAnEmptyTrace) {
  // A null recording still yields a document that parses.
  const auto trace = nlohmann::json::parse(trace_document(nullptr, {}));
  EXPECT_TRUE(testing::traced_inferences(trace).empty());
  EXPECT_EQ(trace.at("traceEvents").size(), 2u) << "the process's and the thread's names";
}

TEST(TraceFile, IsWrittenWholeThroughItsAtomicFile) {
  // The process id keeps this directory apart from other concurrent runs of the test, and
  // remove_all clears anything left over before it is created.
  const fs::path dir = fs::temp_directory_path() / ("zel_trace_file_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  PhaseRecording recording = recording_of(3, 2);
  for (int i = 0; i < 3; ++i) record_call(recording.recorder, false);

  // "trace file" is the description that errors name, as in the "cannot write trace file" report.
  auto file = AtomicFile::create(dir / "run.trace.json", "trace file");
  ASSERT_TRUE(file) << file.error().report();
  // write_trace_file reports success as a true value.
  ASSERT_TRUE(write_trace_file(*file, &recording, {}));
  std::ifstream in(dir / "run.trace.json");
  const auto inferences = testing::traced_inferences(nlohmann::json::parse(in));
  EXPECT_EQ(inferences.size(), 3u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);  // no temporary left beside it
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zel::bench
