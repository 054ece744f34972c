// The benchmark's opt-in results, run end to end on the emulated accelerator: warm-up, the
// inference count, the statistics line, the JSON result file and the run conditions.

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "bench_process.hpp"
#include "json_schema.hpp"
#include "model_workload.hpp"

namespace zel::bench {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BenchOptions;
using testing::BenchResult;
using testing::Model;
using testing::ModelWorkload;
using testing::run_bench;
using test_support::lines_of;

// Child environment with logging off, so each run's stderr holds only what the tests compare
// against exactly.
const BenchOptions kQuiet = testing::with_env({{"ZEL_LOG", "off"}});

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Parsed once on first use and shared by every read_result call.
const json& result_schema() {
  static const json schema = json::parse(read_text(ZEL_RESULT_SCHEMA));
  return schema;
}

// Reads a result file and checks it against the documented schema.
json read_result(const fs::path& path) {
  // The schema check uses EXPECT rather than ASSERT, so a violation is reported while the caller
  // still gets the parsed result to check further.
  const json result = json::parse(read_text(path));
  const auto violations = testing::schema_violations(result_schema(), result);
  EXPECT_TRUE(violations.empty()) << ::testing::PrintToString(violations);
  return result;
}

// Takes the base arguments by value and appends more, so a workload's arguments can be combined
// with each case's options without changing them.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The latencies of the report's per-inference lines, in nanoseconds.
std::vector<std::int64_t> reported_latencies(const std::string& out) {
  // regex_match needs the whole line to match, so the summary, stats and verdict lines are
  // skipped. Exactly three fractional digits are required, and "1234.567" rebuilds to 1234 × 1000
  // + 567 = 1234567 ns.
  const std::regex line(R"(inference=(\d+) latencyUs=(\d+)\.(\d{3}))");
  std::vector<std::int64_t> latencies;
  std::smatch match;
  for (const auto& text : lines_of(out)) {
    if (std::regex_match(text, match, line)) latencies.push_back(std::stoll(match[2]) * 1000 + std::stoll(match[3]));
  }
  return latencies;
}

// The inverse of reported_latencies: 1234567 ns becomes "1234.567", and %03lld zero-pads, so 5 ns
// becomes "0.005".
std::string microseconds(std::int64_t ns) {
  char text[64];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ns / 1000), static_cast<long long>(ns % 1000));
  return text;
}

TEST(Results, StatisticsLineComesBeforeTheVerdictAndAgreesWithTheLatencies) {
  ModelWorkload workload({true, 4}, "latency-us=5");
  const BenchResult plain = run_bench(workload.args(), kQuiet);
  // --inferences 37 replaces the package's count. With --stats the output is 37 latency lines, the
  // summary at index 37, the stats line at index 38 and the verdict: 40 lines in all.
  const BenchResult run = run_bench(with(workload.args(), {"--stats", "--inferences", "37", "--warmup", "3"}), kQuiet);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = lines_of(run.out);
  const auto plain_lines = lines_of(plain.out);
  ASSERT_EQ(lines.size(), 37u + 3);
  ASSERT_EQ(plain_lines.size(), 4u + 2) << "without options the report is the plain one";
  EXPECT_TRUE(lines[37].starts_with("inferences=37 inputBytes=")) << lines[37];
  EXPECT_EQ(lines.back(), "hostExchangeReplay=PASS");

  // Nearest rank over the reported latencies, computed here by sorting.
  auto sorted = reported_latencies(run.out);
  ASSERT_EQ(sorted.size(), 37u);
  std::sort(sorted.begin(), sorted.end());
  // Traced for p50 with n = 37: (50'000 × 37 + 99'999) / 100'000 = 19, so sorted[18]. For p99.99:
  // (99'990 × 37 + 99'999) / 100'000 = 37, which is the maximum. max(r, 1) keeps a zero rank from
  // indexing before the start.
  const auto rank = [&](int per_mille_of_percent) {  // ceil(p * n / 100), p in thousandths
    const std::size_t r = (static_cast<std::size_t>(per_mille_of_percent) * sorted.size() + 99'999) / 100'000;
    return microseconds(sorted[std::max<std::size_t>(r, 1) - 1]);
  };
  const std::regex stats_line(
      R"(latencyStatsUs min=(\S+) p50=(\S+) p90=(\S+) p99=(\S+) p99\.9=(\S+) p99\.99=(\S+) max=(\S+) )"
      R"(mean=(\d+\.\d{3}) stddev=(\d+\.\d{3}))");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[38], match, stats_line)) << lines[38];
  EXPECT_EQ(match[1], microseconds(sorted.front()));
  EXPECT_EQ(match[2], rank(50'000));
  EXPECT_EQ(match[3], rank(90'000));
  EXPECT_EQ(match[4], rank(99'000));
  EXPECT_EQ(match[5], rank(99'900));
  EXPECT_EQ(match[6], rank(99'990));
  EXPECT_EQ(match[7], microseconds(sorted.back()));
  double sum = 0;
  for (auto v : sorted) sum += static_cast<double>(v);
  // The tolerance allows for the mean's three-digit rounding on top of floating-point error in the
  // sum.
  EXPECT_NEAR(std::stod(match[8]), sum / 37 / 1000, 0.0011);
}

// The warm-up inferences come first and are checked; the count of timed ones replaces the
// package's. The emulated device corrupts the output of one host call, counted from 0 with the
// session's calls ("initialize" not being one here).
TEST(Results, WarmupInferencesAreCheckedAndTheTimedCountReplacesThePackages) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string settings;
    int status;
    std::string err;
  };
  // The calls are counted from 0. With 3 warm-ups, calls 0 to 2 are warm-up, so corrupt-output=1
  // hits warm-up 1. Call 4 is timed inference 1. With 2 timed inferences the last call is 4, so
  // call 5 is never made and the run passes.
  const Case cases[] = {
      {"warm-up 1 of 3 differs", {"--warmup", "3"}, "clock=virtual,corrupt-output=1", 1,
       "Error: warm-up inference 1 output differs from saved reference run\n"},
      {"timed inference 1 after 3 warm-up", {"--warmup", "3", "--inferences", "2"}, "clock=virtual,corrupt-output=4", 1,
       "Error: inference 1 output differs from saved reference run\n"},
      {"the corrupted call lies past the 2 timed ones", {"--warmup", "3", "--inferences", "2"},
       "clock=virtual,corrupt-output=5", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelWorkload workload({false, 4}, c.settings);
    const BenchResult run = run_bench(with(workload.args(), c.options), kQuiet);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    if (c.status == 0) {
      EXPECT_EQ(reported_latencies(run.out).size(), 2u);
      EXPECT_TRUE(run.out.find("\ninferences=2 ") != std::string::npos) << run.out;
    } else {
      // A failed run writes nothing to stdout, not even the latencies of the inferences that
      // passed.
      EXPECT_EQ(run.out, "");
    }
  }
}

TEST(Results, APassingRunsResultFileHoldsEveryFigure) {
  const Model model = testing::model({true, 6});
  ModelWorkload workload(model, "latency-us=3");
  const fs::path path = workload.dir / "result.json";
  const BenchResult run = run_bench(
      with(workload.args(), {"--json", path.string(), "--warmup", "2", "--timer-slack-ns", "2000"}), kQuiet);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // 6 latency lines plus the summary and the verdict.
  EXPECT_EQ(std::ranges::count(run.out, '\n'), 6 + 2) << "--json adds nothing to the report";
  const json result = read_result(path);

  EXPECT_EQ(result["format"], "zel-host-exchange-bench-result/1");
  EXPECT_EQ(result["verdict"], "PASS");
  EXPECT_EQ(result["error"], nullptr);
  EXPECT_EQ(result["commandLine"][0], ZEL_BENCH_BINARY);
  // The command line is the binary, the workload's arguments and the six options added above.
  // Padding with six empty strings only counts them.
  EXPECT_EQ(result["commandLine"].size(), with(workload.args(), {"", "", "", "", "", ""}).size() + 1);
  EXPECT_EQ(result["device"], workload.device);
  EXPECT_EQ(result["package"]["path"], workload.package.string());
  EXPECT_EQ(result["package"]["bytes"], fs::file_size(workload.package));
  EXPECT_EQ(result["pollUs"], 100);
  EXPECT_EQ(result["warmupInferences"], 2);
  EXPECT_EQ(result["inferences"], 6);
  EXPECT_EQ(result["inputBytes"], model.input.size());
  EXPECT_EQ(result["outputBytes"], model.reference_output.size());
  EXPECT_EQ(result["runConditions"]["timerSlackNs"], 2000);
  EXPECT_EQ(result["runConditions"]["observed"]["timerSlackNs"], 2000) << "read back from the kernel";
  // No --cpu was given, so the CPU condition is null while the host affinity is still recorded.
  EXPECT_EQ(result["runConditions"]["cpu"], nullptr);
  EXPECT_FALSE(result["host"]["affinity"].empty());
  EXPECT_GE(result["host"]["logicalCpus"].get<int>(), 1);

  // Every latency, exactly as the report's lines give it, and statistics over them.
  const json& measurement = result["measurement"];
  const auto latencies = measurement["latenciesNs"].get<std::vector<std::int64_t>>();
  EXPECT_EQ(latencies, reported_latencies(run.out));
  const auto [min, max] = std::ranges::minmax(latencies);
  EXPECT_EQ(measurement["latencyNs"]["count"], 6);
  EXPECT_EQ(measurement["latencyNs"]["min"], min);
  EXPECT_EQ(measurement["latencyNs"]["max"], max);
  auto sorted = latencies;
  std::ranges::sort(sorted);
  EXPECT_EQ(measurement["latencyNs"]["p50"], sorted[2]);  // rank ceil(0.5 * 6) = 3
  // p90 is at rank ceil(0.9 × 6) = ceil(5.4) = 6, which is index 5.
  EXPECT_EQ(measurement["latencyNs"]["p90"], sorted[5]);
  std::uint64_t counted = 0;
  for (const auto& bucket : measurement["histogram"]["buckets"]) counted += bucket["count"].get<std::uint64_t>();
  EXPECT_EQ(counted, 6u);
  // The total covers at least the time spent in the timed inferences, so it can never be below
  // their sum.
  EXPECT_GE(measurement["totalNs"].get<std::int64_t>(), std::accumulate(latencies.begin(), latencies.end(), std::int64_t{0}));

  // Nothing else is left in the directory: the temporary file became the result.
  for (const auto& entry : fs::directory_iterator(workload.dir)) {
    // The result is first written under a name beginning ".result.json", and no such entry may
    // remain once it has been moved into place.
    EXPECT_FALSE(entry.path().filename().string().starts_with(".result.json")) << entry.path();
  }
}

TEST(Results, AFailedRunStillWritesItsResult) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string settings;
    std::string message;
    json failed_inference;
  };
  // failedInference gives the index and whether it was a warm-up, and it is null when the failure
  // comes before any inference, as with a device that never opens.
  const Case cases[] = {
      {"an output differs", {}, "clock=virtual,corrupt-output=2", "inference 2 output differs from saved reference run",
       {{"index", 2}, {"warmup", false}}},
      {"a warm-up output differs", {"--warmup", "2"}, "clock=virtual,corrupt-output=1",
       "warm-up inference 1 output differs from saved reference run", {{"index", 1}, {"warmup", true}}},
      {"the device stops answering", {}, "clock=virtual,stall=3030@4",
       "device timeout: host call run phase 1/2: device timeout: HSP register 0x3030: expected 0, observed 1",
       {{"index", 1}, {"warmup", false}}},
      {"no device", {}, "fail-open=2", "open ZEL device: No such file or directory (os error 2)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelWorkload workload({false, 4}, c.settings);
    const fs::path path = workload.dir / "result.json";
    const BenchResult run = run_bench(with(workload.args(), with({"--json", path.string()}, c.options)), kQuiet);
    EXPECT_EQ(run.status, 1);
    // Even with inferences 0 and 1 passed before a failure at 2, stdout stays empty.
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Error: " + c.message + "\n")) << run.err;
    const json result = read_result(path);
    EXPECT_EQ(result["verdict"], "FAIL");
    EXPECT_EQ(result["measurement"], nullptr);
    EXPECT_EQ(result["error"]["message"], c.message);
    EXPECT_EQ(result["error"]["failedInference"], c.failed_inference);
  }
}

// A result file that cannot be written stops the run before it reads anything or takes the lock.
TEST(Results, AnUnwritableResultPathFailsBeforeTheRunStarts) {
  ModelWorkload workload({false, 2});
  // Creates a regular file, so a path beneath it cannot be created.
  ModelWorkload::write(workload.dir / "plain", {1});
  // Three unwritable targets: a parent directory that does not exist, an existing directory, and a
  // path under a regular file.
  for (const fs::path& path : {workload.dir / "missing" / "result.json", workload.dir, workload.dir / "plain" / "r.json"}) {
    SCOPED_TRACE(path);
    const BenchResult run = run_bench(with(workload.args(), {"--json", path.string()}), kQuiet);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Error: cannot write result file " + path.string() + "\n\nCaused by:\n")) << run.err;
    // The lock file's absence shows the check ran before the device lock was taken.
    EXPECT_FALSE(fs::exists(workload.lock)) << "the device lock is never taken";
  }
}

TEST(Results, MalformedValuesAreUsageErrorsAndNothingIsRead) {
  ModelWorkload workload({false, 2});
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  // Checks use starts_with, so only the first case of an option needs the full accepted range in
  // its message: inferences 1 to 4294967295, realtime 1 to 99, timer slack 1 to 2147483647.
  const Case cases[] = {
      {{"--inferences", "0"}, "--inferences: invalid value '0': expected a decimal number from 1 to 4294967295"},
      {{"--inferences", "4294967296"}, "--inferences: invalid value '4294967296'"},
      {{"--inferences", "-1"}, "--inferences: invalid value '-1'"},
      {{"--inferences", "2.5"}, "--inferences: invalid value '2.5'"},
      {{"--inferences="}, "--inferences: 1 required N missing"},
      {{"--warmup", "-3"}, "--warmup: invalid value '-3'"},
      {{"--warmup", "1e3"}, "--warmup: invalid value '1e3'"},
      {{"--realtime", "0"}, "--realtime: invalid value '0': expected a decimal number from 1 to 99"},
      {{"--realtime", "100"}, "--realtime: invalid value '100'"},
      {{"--timer-slack-ns", "0"}, "--timer-slack-ns: invalid value '0': expected a decimal number from 1 to 2147483647"},
      {{"--cpu", "-1"}, "--cpu: invalid value '-1'"},
      {{"--cpu", ""}, "--cpu: invalid value ''"},
      {{"--json"}, "--json: 1 required FILE missing"},
      {{"--stats", "--stats"}, "--stats: At Most 1 required but received 2"},
      {{"--phases", "--phases"}, "--phases: At Most 1 required but received 2"},
      {{"--inferences", "3", "--inferences", "4"}, "--inferences: At Most 1 required but received 2"},
      {{"--stats=yes"}, "stats was given a disallowed flag override"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const BenchResult run = run_bench(with(workload.args(), c.options), kQuiet);
    // Usage errors exit with 2 and a lowercase "error:", while run failures elsewhere exit with 1
    // and "Error:".
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("error: " + c.message)) << run.err;
    EXPECT_FALSE(fs::exists(workload.lock));
  }
}

// A count whose latency list does not fit in memory is the run's error, reported once the device
// is released, never an abort. The memory is limited for the child: by the sanitizer's own
// allocation limit in an AddressSanitizer build (its shadow memory needs the address space), by
// RLIMIT_AS otherwise.
TEST(Results, ALatencyListLargerThanMemoryIsAnError) {
  // 4294967295 latencies × 8 bytes = 34359738360 bytes.
  const std::string message =
      "Error: not enough memory for the latencies of 4294967295 inferences (34359738360 bytes)\n";
  struct Case {
    const char* what;
    std::uint32_t invocations;
    std::vector<std::string> options;
  };
  // The same failure is reached through the package's own count and through --inferences
  // overriding a count of 2.
  const Case cases[] = {
      {"the package's count", 0xFFFFFFFF, {}},
      {"--inferences", 2, {"--inferences", "4294967295"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelWorkload workload({true, c.invocations});
    const fs::path path = workload.dir / "result.json";
    const auto args = with(workload.args(), with({"--json", path.string()}, c.options));
#if defined(__SANITIZE_ADDRESS__)
    // allocator_may_return_null turns the oversized allocation into a failure the program can
    // report rather than an abort. max_allocation_size_mb caps a single allocation at 4096 MiB,
    // far below the 34 GB asked for.
    const BenchResult run = run_bench(
        args, testing::with_env({{"ZEL_LOG", "off"}, {"ASAN_OPTIONS", "allocator_may_return_null=1:max_allocation_size_mb=4096"}}));
#else
    // prlimit caps the child's address space at 4 GiB (4294967296 bytes), so the latency list
    // cannot be allocated.
    std::vector<std::string> limited = {"--as=4294967296", "--", ZEL_BENCH_BINARY};
    limited.insert(limited.end(), args.begin(), args.end());
    const BenchResult run = test_support::ChildProcess::start("/usr/bin/prlimit", limited, kQuiet).wait();
#endif
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // The sanitizer may warn of the failed mapping first.
    EXPECT_TRUE(run.err.ends_with(message)) << run.err;
    // A sanitizer error report would contain "ERROR", so its absence shows the run did not abort.
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    const json result = read_result(path);
    EXPECT_EQ(result["verdict"], "FAIL");
    // The requested count is still recorded, while failedInference is null because no single
    // inference failed.
    EXPECT_EQ(result["inferences"], 4294967295u);
    EXPECT_EQ(result["error"]["failedInference"], nullptr);
  }
}

// The run conditions take effect before anything is read and are recorded as the system reports
// them; one the system refuses ends the run before it takes the lock, with a FAIL result.
TEST(Results, RunConditionsAreAppliedAndRecorded) {
  ModelWorkload workload({false, 3});
  const fs::path path = workload.dir / "result.json";
  // The CPUs the test itself may run on; the last one is picked so the requested CPU surely exists
  // and is allowed.
  const auto cpus = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) list.push_back(cpu);
    }
    return list;
  }();
  ASSERT_FALSE(cpus.empty());
  const std::string cpu = std::to_string(cpus.back());

  BenchResult run = run_bench(with(workload.args(), {"--json", path.string(), "--cpu", cpu, "--timer-slack-ns", "1"}), kQuiet);
  ASSERT_EQ(run.status, 0) << run.err;
  json result = read_result(path);
  EXPECT_EQ(result["runConditions"]["cpu"], cpus.back());
  EXPECT_EQ(result["runConditions"]["observed"]["affinity"], json::array({cpus.back()}));
  EXPECT_EQ(result["host"]["affinity"], json::array({cpus.back()}));
  EXPECT_EQ(result["runConditions"]["observed"]["timerSlackNs"], 1);
  // mlock is recorded as false when it is not requested.
  EXPECT_EQ(result["runConditions"]["mlock"], false);

  run = run_bench(with(workload.args(), {"--json", path.string(), "--mlock"}), kQuiet);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: --mlock: not available in a build with AddressSanitizer (its shadow memory is too large to lock)\n");
  EXPECT_EQ(read_result(path)["verdict"], "FAIL");
#else
  // Locking memory can be refused without the privilege or the memory-lock limit, so either
  // outcome is accepted, each with its own check.
  if (run.status == 0) {
    EXPECT_EQ(read_result(path)["runConditions"]["mlock"], true);
  } else {
    EXPECT_TRUE(run.err.starts_with("Error: --mlock: cannot lock the process's memory")) << run.err;
  }
#endif

  // The lock file is removed so that the absence check below reflects only this run.
  fs::remove(workload.lock);
  // CPU 4000 is taken to be beyond the machine, so the system refuses the affinity.
  run = run_bench(with(workload.args(), {"--json", path.string(), "--cpu", "4000"}), kQuiet);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Error: --cpu 4000: cannot run on CPU 4000 (this thread may run on CPUs ")) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n\nCaused by:\n    Invalid argument (os error 22)\n")) << run.err;
  EXPECT_FALSE(fs::exists(workload.lock)) << "refused before the lock is taken";
  result = read_result(path);
  EXPECT_EQ(result["verdict"], "FAIL");
  // The refusal comes before the package is read, so neither the run conditions nor the package
  // size are recorded.
  EXPECT_EQ(result["runConditions"], nullptr);
  EXPECT_EQ(result["package"]["bytes"], nullptr);
}

TEST(Results, HelpListsEveryOption) {
  const BenchResult run = run_bench({"--help"});
  EXPECT_EQ(run.status, 0);
  // Each option is searched for together with its argument name, so the help text must show both.
  for (const char* option : {"--warmup N", "--inferences N", "--stats", "--phases", "--json FILE", "--cpu N", "--mlock",
                             "--realtime PRIORITY", "--timer-slack-ns N"}) {
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace zel::bench
