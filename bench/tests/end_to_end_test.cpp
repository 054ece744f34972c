// Whole runs of the built benchmark on the emulated accelerator.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "bench_process.hpp"
#include "model_workload.hpp"

namespace zel::bench {
namespace {

using testing::BenchOptions;
using testing::BenchResult;
using testing::Model;
using testing::ModelOptions;
using testing::ModelWorkload;
using testing::run_bench;

// Every test here compares standard error whole, so log lines are switched off.
const BenchOptions kQuiet = testing::with_env({{"ZEL_LOG", "off"}});

using test_support::lines_of;

// Holds the figures of one report: one latency per inference line, and the rest from the summary
// line.
struct Summary {
  std::uint64_t inferences = 0;
  std::uint64_t input_bytes = 0;
  std::uint64_t output_bytes = 0;
  std::string poll_us;
  double total_ms = 0;
  double mean_ms = 0;
  double per_second = 0;
  std::vector<double> latencies_us;
};

// Checks the report's form line by line and returns its figures.
Summary parse_report(const std::string& out) {
  // regex_match must cover the whole line: the index, then a latency with exactly three decimals.
  const std::regex inference_line(R"(inference=(\d+) latencyUs=(\d+\.\d{3}))");
  const std::regex summary_line(
      R"(inferences=(\d+) inputBytes=(\d+) outputBytes=(\d+) pollUs=(\d+) totalMs=(\d+\.\d{3}) )"
      R"(meanMs=(\d+\.\d{6}) inferencesPerSecond=(\d+\.\d{3}))");
  Summary summary;
  const auto lines = lines_of(out);
  EXPECT_TRUE(out.ends_with("\n"));
  EXPECT_GE(lines.size(), 3u);
  // Fewer than three lines cannot hold one inference line, a summary and a verdict, and returning
  // here keeps the indexing below inside the vector.
  if (lines.size() < 3) return summary;
  std::smatch match;
  // All lines but the last two are inference lines, indexed from 0 in order; for example, a report
  // of 5 lines has inferences 0, 1 and 2.
  for (std::size_t k = 0; k + 2 < lines.size(); ++k) {
    EXPECT_TRUE(std::regex_match(lines[k], match, inference_line)) << lines[k];
    EXPECT_EQ(match[1].str(), std::to_string(k));
    summary.latencies_us.push_back(std::stod(match[2].str()));
  }
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2], match, summary_line)) << lines[lines.size() - 2];
  // Eight submatches (the whole line plus seven groups) exist only if the summary line matched,
  // because a failed match leaves the results empty.
  if (match.size() == 8) {
    summary.inferences = std::stoull(match[1].str());
    summary.input_bytes = std::stoull(match[2].str());
    summary.output_bytes = std::stoull(match[3].str());
    summary.poll_us = match[4].str();
    summary.total_ms = std::stod(match[5].str());
    summary.mean_ms = std::stod(match[6].str());
    summary.per_second = std::stod(match[7].str());
  }
  EXPECT_EQ(lines.back(), "hostExchangeReplay=PASS");
  return summary;
}

TEST(EndToEnd, PassingRunsReportEveryInference) {
  struct Case {
    const char* what;
    ModelOptions options;
    std::string settings;
    std::vector<std::string> extra_args;
    std::string poll_us;
  };
  // Each case sets the model, the emulator settings, any extra arguments, and the pollUs value the
  // report must echo. A run without --poll-us reports 100.
  const Case cases[] = {
      {"weights handed over, default polling", {true, 5}, "clock=virtual", {}, "100"},
      {"no initialize call: weights.bin is never used", {false, 3}, "clock=virtual", {}, "100"},
      {"one inference", {true, 1}, "clock=virtual", {}, "100"},
      {"polling without sleeping", {true, 3}, "latency-us=20", {"--poll-us", "0"}, "0"},
      {"polling every 1.5 s of the device's clock", {true, 3}, "clock=virtual,latency-us=20",
       {"--poll-us", "1500000"}, "1500000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Model model = testing::model(c.options);
    ModelWorkload workload(model, c.settings);
    auto args = workload.args();
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    const BenchResult run = run_bench(args, kQuiet);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    const Summary summary = parse_report(run.out);
    EXPECT_EQ(summary.inferences, c.options.invocations);
    EXPECT_EQ(summary.latencies_us.size(), c.options.invocations);
    EXPECT_EQ(summary.input_bytes, model.input.size());
    EXPECT_EQ(summary.output_bytes, model.reference_output.size());
    EXPECT_EQ(summary.poll_us, c.poll_us);
    // Each latency is part of the loop's total; the mean is the total per inference.
    double latency_sum_ms = 0;
    // Latencies are given in microseconds and the total in milliseconds, hence the division.
    for (const double latency : summary.latencies_us) latency_sum_ms += latency / 1000;
    // This allows a slack of 0.001 ms per inference; with 5 inferences, the latencies may add up
    // to 0.005 ms beyond totalMs.
    EXPECT_LE(latency_sum_ms, summary.total_ms + 0.001 * c.options.invocations);
    // totalMs is printed to 0.001 ms, so it may be off by 0.0005 ms, and dividing by the count
    // only shrinks that error. The 1e-9 absorbs floating-point rounding.
    EXPECT_NEAR(summary.mean_ms, summary.total_ms / c.options.invocations, 0.0005 + 1e-9);
    EXPECT_GT(summary.per_second, 0);
    // With one inference, the mean is the total itself.
    if (c.options.invocations == 1) {
      EXPECT_NEAR(summary.mean_ms, summary.total_ms, 0.0005 + 1e-9);
    }
  }
}

// Each case breaks one thing before the run. The run must exit 1, print nothing to standard
// output, and leave exactly the expected report on standard error.
TEST(EndToEnd, EveryDevicePhaseFailureEndsTheRunWithItsReportAndNothingOnStandardOutput) {
  const ModelOptions with_weights{true, 4};
  const ModelOptions tagging{false, 4};
  // The stall position is one past the count of handshakes before inference 2, so the emulator
  // stops answering within inference 2.
  const std::string stall_in_inference_2 =
      "clock=virtual,stall=3030@" + std::to_string(testing::handshakes_before_inference(with_weights, 2) + 1);
  struct Case {
    const char* what;
    ModelOptions options;
    std::string settings;
    std::function<void(ModelWorkload&, const Model&)> arrange;
    std::string report;
  };
  auto nothing = [](ModelWorkload&, const Model&) {};
  const auto mismatch = [](int inference) {
    return "Error: inference " + std::to_string(inference) + " output differs from saved reference run\n";
  };
  // Makes an arrange step that writes the model's reference output, altered by change, over
  // output.bin.
  auto reference = [](std::function<void(std::vector<std::uint8_t>&)> change) {
    return [change](ModelWorkload& w, const Model& m) {
      auto output = m.reference_output;
      change(output);
      ModelWorkload::write(w.data / "output.bin", output);
    };
  };
  // corrupt-output counts the initialize call among the device calls. With weights, 3 hits
  // inference 2, just as 2 does for the model without initialize.
  const std::vector<Case> cases = {
      {"the device corrupts inference 2", tagging, "clock=virtual,corrupt-output=2", nothing, mismatch(2)},
      {"the device corrupts inference 2 after initialize", with_weights, "clock=virtual,corrupt-output=3", nothing,
       mismatch(2)},
      // It answers the first handshake of inference 2 (phase 0), not the second.
      {"the device stops answering in inference 2", with_weights, stall_in_inference_2, nothing,
       "Error: device timeout: host call run phase 1/2: device timeout: HSP register 0x3030: expected 0, "
       "observed 1\n"},
      {"reference one byte longer", with_weights, "clock=virtual",
       reference([](auto& output) { output.push_back(0); }), mismatch(0)},
      {"reference one byte shorter", with_weights, "clock=virtual",
       reference([](auto& output) { output.pop_back(); }), mismatch(0)},
      {"reference differs in its last byte", tagging, "clock=virtual",
       reference([](auto& output) { output.back() ^= 1; }), mismatch(0)},
      {"weights one byte short", with_weights, "clock=virtual",
       [](ModelWorkload& w, const Model& m) {
         // Drops the last byte of the weights.
         ModelWorkload::write(w.data / "weights.bin", {m.weights.begin(), m.weights.end() - 1});
       },
       "Error: weight size does not match package\n"},
      // The package reader refuses a call without invocations before the device is opened.
      {"no inference invocations", {true, 0}, "clock=virtual", nothing,
       "Error: invalid package: host call run has no invocations\n"},
      {"no bootloader file", with_weights, "clock=virtual",
       [](ModelWorkload& w, const Model&) { std::filesystem::remove_all(w.sdk); },
       "Error: No such file or directory (os error 2)\n"},
      {"the emulated device file does not open", with_weights, "fail-open=2", nothing, testing::kNoDeviceReport},
      {"a malformed emulator setting", with_weights, "clock=virtual,bogus", nothing,
       "Error: invalid device data: invalid emulator setting bogus\n"},
      {"no device file", with_weights, "clock=virtual",
       [](ModelWorkload& w, const Model&) { w.device = (w.dir / "zel0").string(); }, testing::kNoDeviceReport},
  };
  // Each case starts from a fresh workload, which arrange then alters before the run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Model model = testing::model(c.options);
    ModelWorkload workload(model, c.settings);
    c.arrange(workload, model);
    const BenchResult run = run_bench(workload.args(), kQuiet);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.report);
  }
}

// The log events of a run, from its JSON lines on standard error (the error report excluded).
std::vector<nlohmann::json> events_of(const std::string& err) {
  // Only lines starting with a brace are events; the plain-text error report that ends a failing
  // run is skipped.
  std::vector<nlohmann::json> events;
  for (const auto& line : lines_of(err)) {
    if (line.starts_with("{")) events.push_back(nlohmann::json::parse(line));
  }
  return events;
}

std::vector<std::string> messages_of(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> messages;
  for (const auto& event : events) messages.push_back(event["fields"]["message"]);
  return messages;
}

// JSON at info level gives each event a timestamp and fields.message, which the tests below read.
const BenchOptions kJsonLog = testing::with_env({{"ZEL_LOG_FORMAT", "json"}, {"ZEL_LOG", "info"}});

// A wrong weights.bin is found only once the application is loaded and the session started.
TEST(EndToEnd, WeightSizeIsCheckedAfterTheDeviceWork) {
  const Model model = testing::model({true, 4});
  ModelWorkload workload(model);
  // A three-byte weights.bin, which does not match the package.
  ModelWorkload::write(workload.data / "weights.bin", {1, 2, 3});
  const BenchResult run = run_bench(workload.args(), kJsonLog);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.ends_with("\nError: weight size does not match package\n")) << run.err;
  const auto messages = messages_of(events_of(run.err));
  ASSERT_FALSE(messages.empty());
  // The last logged event is the session start, so the size check failed only after the session
  // was started.
  EXPECT_EQ(messages.back(), "host exchange session started");
}

// The kernel's lock table lists `pid` as waiting for a flock.
bool waits_for_flock(pid_t pid) {
  // /proc/locks marks a process blocked on a lock with "->" before the lock type.
  std::ifstream locks("/proc/locks");
  std::string line;
  // Appended piece by piece: g++ 12 at -O3 misjudges the operator+ chain as overlapping copies.
  std::string who = " ";
  // The pid is framed by spaces so that, say, pid 12 does not match a line for pid 123.
  who += std::to_string(pid);
  who += ' ';
  while (std::getline(locks, line)) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(who) != std::string::npos) return true;
  }
  return false;
}

// From the first device event to the last event of a run: a stretch within its hold of the
// device lock. Timestamps are ISO 8601 in UTC with microseconds, so they compare as text.
std::pair<std::string, std::string> device_stretch(const std::string& err) {
  const auto events = events_of(err);
  auto first = std::ranges::find_if(events, [](const auto& e) { return e["fields"]["message"] == "opening ZEL device"; });
  EXPECT_NE(first, events.end());
  // Without that event the failure is already recorded, and an empty pair keeps the caller's
  // comparison harmless.
  if (first == events.end()) return {};
  return {(*first)["timestamp"], events.back()["timestamp"]};
}

// Two runs on separate workloads share one lock file, and their device stretches must not overlap.
TEST(EndToEnd, RunsOnOneLockFileTakeTheDeviceOneAfterTheOther) {
  // Runs long enough to overlap if nothing kept them apart: the device answers after 200 us.
  const Model model = testing::model({true, 40});
  ModelWorkload first(model, "latency-us=200");
  ModelWorkload second(model, "latency-us=200");
  // Only the lock path is shared; each run keeps its own device, data and configuration.
  second.lock = first.lock;

  // The test holds the lock until both runs wait for it, so that they contend for it.
  const int held = ::open(first.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Both runs start while the test holds the lock, so each must block in flock.
  auto a = testing::start_bench(first.args(), kJsonLog);
  auto b = testing::start_bench(second.args(), kJsonLog);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every millisecond until both children show up as waiters, for at most 60 s.
  while (!(waits_for_flock(a.pid()) && waits_for_flock(b.pid())) && std::chrono::steady_clock::now() < deadline) {
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  EXPECT_TRUE(waits_for_flock(a.pid()) && waits_for_flock(b.pid()));
  ::close(held);

  // Waiting on a first and then b works whichever run took the lock first.
  const BenchResult ra = a.wait();
  const BenchResult rb = b.wait();
  ASSERT_EQ(ra.status, 0) << ra.err;
  ASSERT_EQ(rb.status, 0) << rb.err;
  EXPECT_EQ(parse_report(ra.out).inferences, 40u);
  EXPECT_EQ(parse_report(rb.out).inferences, 40u);
  const auto [a_start, a_end] = device_stretch(ra.err);
  const auto [b_start, b_end] = device_stretch(rb.err);
  // The stretches must be disjoint: one run's last event comes no later than the other's first
  // device event.
  EXPECT_TRUE(a_end <= b_start || b_end <= a_start)
      << "a: " << a_start << " to " << a_end << ", b: " << b_start << " to " << b_end;
}

}  // namespace
}  // namespace zel::bench
