// --trace and --trace-limit, run end to end on the emulated accelerator: the trace of a passing
// and of a failing run, its bounds, and the options' errors.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "bench_process.hpp"
#include "model_workload.hpp"
#include "trace_reading.hpp"

namespace zel::bench {
namespace {

namespace fs = std::filesystem;
using testing::BenchResult;
using testing::ModelOptions;
using testing::ModelWorkload;
using testing::run_bench;
using testing::TracedInference;

// With log lines off, standard error holds only the error report.
const testing::BenchOptions kQuiet = testing::with_env({{"ZEL_LOG", "off"}});

// Takes args by value and returns the extended copy, so the base arguments stay as they were.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Also runs testing::expect_nested_in_time_order on what it read, so every test that reads a trace
// file applies that check.
std::vector<TracedInference> read_trace(const fs::path& path) {
  std::ifstream in(path);
  const auto inferences = testing::traced_inferences(nlohmann::json::parse(in));
  testing::expect_nested_in_time_order(inferences);
  return inferences;
}

std::vector<std::string> names_of(const std::vector<TracedInference>& inferences) {
  std::vector<std::string> names;
  for (const auto& inference : inferences) names.push_back(inference.span.name);
  return names;
}

TEST(Trace, APassingRunsTraceHoldsEveryInferenceWithItsPhasesAndLeavesTheReportAsItWas) {
  ModelWorkload workload(ModelOptions{false, 4, 3}, "latency-us=20");
  const fs::path path = workload.dir / "run.trace.json";
  const BenchResult run = run_bench(
      with(workload.args(), {"--warmup", "2", "--inferences", "5", "--trace", path.string()}),
      kQuiet);
  ASSERT_EQ(run.status, 0) << run.err;
  // Five timed inference lines plus two more lines, the same report as a run without --trace.
  EXPECT_EQ(std::ranges::count(run.out, '\n'), 5 + 2) << "--trace adds nothing to the report";

  const auto inferences = read_trace(path);
  EXPECT_EQ(names_of(inferences),
            (std::vector<std::string>{"warm-up inference 0", "warm-up inference 1", "inference 0",
                                      "inference 1", "inference 2", "inference 3", "inference 4"}));
  // Each timed inference lasts exactly the latency the report gives it: the same two clock reads.
  const std::regex line(R"(inference=(\d+) latencyUs=(\d+)\.(\d{3}))");
  std::smatch match;
  // The two warm-up inferences lead the trace but have no report line, so matching starts at trace
  // entry 2.
  std::size_t timed = 2;
  for (const auto& text : test_support::lines_of(run.out)) {
    if (!std::regex_match(text, match, line)) continue;
    ASSERT_LT(timed, inferences.size());
    const auto& span = inferences[timed++].span;
    // The report's microseconds with three decimals convert to whole nanoseconds: latencyUs=21.345
    // gives 21 * 1000 + 345 = 21345 ns, which must equal the span's length.
    EXPECT_EQ(span.end_ns - span.start_ns, std::stoll(match[2]) * 1000 + std::stoll(match[3]))
        << text;
  }
  // Every timed inference in the trace was matched by a report line, and none is left over.
  EXPECT_EQ(timed, inferences.size());
  for (const auto& inference : inferences) {
    SCOPED_TRACE(inference.span.name);
    // Each inference has three phases and the closing handshake, the interval list that
    // call_intervals(3, true) gives.
    EXPECT_EQ(inference.interval_names(), testing::call_intervals(3, true));
    EXPECT_EQ(inference.intervals.back().end_ns, inference.span.end_ns)
        << "the intervals add up to the inference";
    EXPECT_EQ(inference.span.args.value("warmup", false),
              inference.span.name.starts_with("warm-up"));
    EXPECT_FALSE(inference.span.args.contains("failed"));
    // The device answers 20 µs after each signal: the waits hold that time, not the copies.
    std::int64_t waited = 0;
    for (const auto& interval : inference.intervals) {
      if (interval.name.ends_with("-wait")) waited += interval.end_ns - interval.start_ns;
    }
    // Three phases plus the closing handshake make four signals, each with a wait of at least 20
    // µs.
    EXPECT_GE(waited, 4 * 20'000);
  }
  for (const auto& entry : fs::directory_iterator(workload.dir)) {
    // No file whose name begins with the hidden form of the trace's name may remain beside the
    // trace once the run ends.
    EXPECT_FALSE(entry.path().filename().string().starts_with(".run.trace.json")) << entry.path();
  }
}

TEST(Trace, TheLimitBoundsTheTimedAndTheWarmUpInferencesAlike) {
  ModelWorkload workload(ModelOptions{false, 4});
  const fs::path path = workload.dir / "run.trace.json";
  const BenchResult run = run_bench(
      with(workload.args(),
           {"--warmup", "4", "--inferences", "6", "--trace", path.string(), "--trace-limit", "3"}),
      kQuiet);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      names_of(read_trace(path)),
      (std::vector<std::string>{"warm-up inference 0", "warm-up inference 1", "warm-up inference 2",
                                "inference 0", "inference 1", "inference 2"}));
}

// A failed run writes its trace all the same: the inferences before the failure and the failed
// one, marked, as far as its call got.
TEST(Trace, AFailedRunStillWritesItsTraceUpToTheFailingInference) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string settings;
    std::vector<std::string> inferences;
    std::vector<std::string> failed_intervals;
  };
  // Each complete call here has two phases and no closing handshake, so every inference before the
  // failing one must show exactly this interval list.
  const std::vector<std::string> two_phases = testing::call_intervals(2, false);
  const Case cases[] = {
      {"the output of inference 2 differs",
       {"--warmup", "1"},
       "clock=virtual,corrupt-output=3",
       {"warm-up inference 0", "inference 0", "inference 1", "inference 2"},
       two_phases},
      {"a warm-up output differs",
       {"--warmup", "2"},
       "clock=virtual,corrupt-output=1",
       {"warm-up inference 0", "warm-up inference 1"},
       two_phases},
      {"the device stops answering in phase 1 of inference 1",
       {},
       "clock=virtual,stall=3030@4",
       {"inference 0", "inference 1"},
       {two_phases.begin(), two_phases.begin() + 7}},
      {"no device: nothing recorded", {}, "fail-open=2", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case's device settings reach the emulated device through the workload.
    ModelWorkload workload(ModelOptions{false, 4}, c.settings);
    const fs::path path = workload.dir / "run.trace.json";
    const BenchResult run =
        run_bench(with(workload.args(), with({"--trace", path.string()}, c.options)), kQuiet);
    // Every case fails with status 1 and prints nothing, yet read_trace below still finds a trace
    // file to parse, even when no inference was recorded.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const auto inferences = read_trace(path);
    EXPECT_EQ(names_of(inferences), c.inferences);
    for (std::size_t i = 0; i < inferences.size(); ++i) {
      // Only the last inference in the trace is marked failed; all those before it are complete.
      const bool last = i + 1 == inferences.size();
      EXPECT_EQ(inferences[i].span.args.value("failed", false), last) << inferences[i].span.name;
      // The failing inference shows only the intervals its call reached, such as the first seven
      // in the stall case.
      EXPECT_EQ(inferences[i].interval_names(), last ? c.failed_intervals : two_phases)
          << inferences[i].span.name;
    }
  }
}

TEST(Trace, BadTraceOptionsFailBeforeTheLockIsTaken) {
  ModelWorkload workload(ModelOptions{false, 2});
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string err;
  };
  // The parent directory does not exist, so creating the trace file fails.
  const fs::path unwritable = workload.dir / "missing" / "run.trace.json";
  const Case cases[] = {
      {{"--trace", unwritable.string()},
       1,
       "Error: cannot write trace file " + unwritable.string() + "\n\nCaused by:\n"},
      {{"--trace", workload.dir.string()},
       1,
       "Error: cannot write trace file " + workload.dir.string() + "\n"},
      {{"--trace"}, 2, "error: --trace: 1 required FILE missing"},
      {{"--trace", "a.json", "--trace", "b.json"},
       2,
       "error: --trace: At Most 1 required but received 2"},
      {{"--trace", "a.json", "--trace-limit", "0"},
       2,
       "error: --trace-limit: invalid value '0': expected a decimal number from 1 to 4294967295"},
      {{"--trace", "a.json", "--trace-limit", "4294967296"},
       2,
       "error: --trace-limit: invalid value '4294967296'"},
      {{"--trace-limit", "5"}, 2, "error: --trace-limit requires --trace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const BenchResult run = run_bench(with(workload.args(), c.options), kQuiet);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    // Compared by prefix, because file-system errors go on after "Caused by:" and option errors
    // may carry more text.
    EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
    // Whether a case fails as a usage error with status 2 or as a file error with status 1, it
    // fails before the device lock file is created.
    EXPECT_FALSE(fs::exists(workload.lock)) << "the device lock is never taken";
  }
}

}  // namespace
}  // namespace zel::bench
