// --phases: the boundaries the session records for each inference, the parts they delimit, the
// phaseUs report line and the breakdown in the JSON result, on the emulated accelerator.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench_process.hpp"
#include "json_schema.hpp"
#include "model_workload.hpp"
#include "zel/bench/args.hpp"
#include "zel/bench/device_phase.hpp"
#include "zel/bench/phase_breakdown.hpp"
#include "zel/bench/report.hpp"
#include "zel/bench/run_preparation.hpp"
#include "zel/emulator/emulator.hpp"

namespace zel::bench {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::nanoseconds;
using test_support::lines_of;

struct DeviceRun {
  RunResult result;
  std::expected<void, BenchError> outcome;
};

// Runs the device phase in this process, so that the recorder's records can be read afterwards.
DeviceRun run_in_process(const testing::ModelWorkload& workload, const std::vector<std::string>& options,
                         const std::string& settings) {
  std::vector<std::string> words = {"zel_host_exchange_bench"};
  for (const std::string& word : workload.args()) words.push_back(word);
  words.insert(words.end(), options.begin(), options.end());
  std::vector<const char*> argv;
  for (const std::string& word : words) argv.push_back(word.c_str());
  const auto args = parse_args(argv);
  EXPECT_TRUE(args);
  auto run = prepare_run(*args);
  EXPECT_TRUE(run) << run.error().report();
  auto port = std::make_shared<emulator::Emulator>(emulator::parse_emulator_settings(settings).value());
  DeviceRun device_run{RunResult::begin(argv), {}};
  device_run.outcome = run_device_phase(*args, *run, device_run.result, port);
  return device_run;
}

// Each timed inference's parts follow one another from the loop's clock read before the call to
// the one after it: they add up to the latency the loop measured, each is in order, and the
// device's answer time lands in the waits, not in the copies or the signals.
TEST(Phases, EachInferencesPartsAddUpToItsLatency) {
  constexpr nanoseconds kDeviceLatency = std::chrono::microseconds(40);
  struct Case {
    const char* what;
    testing::ModelOptions options;
    std::uint32_t handshakes;
    bool closing;
  };
  const Case cases[] = {
      {"prepared, two phases", {.initialize = true, .invocations = 5}, 2, false},
      {"three phases and the closing handshake", {.initialize = false, .invocations = 5, .run_phases = 3}, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ModelWorkload workload(testing::model(c.options));
    const DeviceRun run = run_in_process(workload, {"--phases", "--warmup", "3", "--poll-us", "0"}, "latency-us=40");
    ASSERT_TRUE(run.outcome) << run.outcome.error().report();
    ASSERT_TRUE(run.result.phase_recording && run.result.timed);
    const PhaseRecording& recording = *run.result.phase_recording;
    const auto& latencies = run.result.timed->latencies;
    EXPECT_EQ(recording.warmup_records, 3u);
    ASSERT_EQ(recording.timed_records(), latencies.size());
    ASSERT_EQ(latencies.size(), 5u);

    for (std::size_t i = 0; i < recording.recorder.recorded(); ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      const auto& layout = recording.recorder.layout();
      const auto record = recording.recorder.record(i);
      for (std::size_t b = 0; b < record.size(); ++b) {
        const bool closing_boundary = b == layout.closing_signalled() || b == layout.closing_taken();
        EXPECT_EQ(record[b] != driver::PhaseRecorder::TimePoint{}, c.closing || !closing_boundary)
            << "boundary " << b << ": every one the call passes is recorded, no other";
      }
      const InferenceParts parts(recording.recorder.record(i), recording.recorder.layout());
      ASSERT_EQ(parts.handshakes(), c.handshakes);
      EXPECT_EQ(parts.has_closing(), c.closing);
      nanoseconds sum = parts.input_copy() + parts.command() + parts.output_copy();
      EXPECT_GE(parts.input_copy().count(), 0);
      EXPECT_GE(parts.command().count(), 0);
      EXPECT_GE(parts.output_copy().count(), 0);
      for (std::uint32_t k = 0; k < parts.handshakes(); ++k) {
        const HandshakeParts handshake = parts.handshake(k);
        EXPECT_GE(handshake.ready_wait.count(), 0);
        EXPECT_GE(handshake.signal.count(), 0);
        // The device counts its 40 µs from the store of the signal, which the signal's part ends with.
        EXPECT_GE(handshake.signal + handshake.taken_wait, kDeviceLatency) << "handshake " << k;
        sum += handshake.ready_wait + handshake.signal + handshake.taken_wait;
      }
      if (c.closing) {
        EXPECT_EQ(parts.handshake(c.handshakes - 1).ready_wait.count(), 0);
      }
      EXPECT_EQ(sum, parts.input_copy() + parts.command() + parts.device_wait() + parts.host_signal() +
                         parts.output_copy());
      EXPECT_EQ(sum, parts.latency());
      if (i >= recording.warmup_records) {
        // The loop's own latency, from its two clock reads, which open and close the record.
        EXPECT_EQ(sum, latencies[i - recording.warmup_records]);
      }
    }

    ASSERT_TRUE(run.result.phases);
    const PhaseBreakdown& breakdown = *run.result.phases;
    EXPECT_EQ(breakdown.inferences, 5u);
    EXPECT_GE(breakdown.clock_resolution_ns, 1);
    ASSERT_EQ(breakdown.handshakes.size(), c.handshakes);
    EXPECT_EQ(breakdown.handshakes.back().closing, c.closing);
    EXPECT_EQ(breakdown.handshakes.back().index, c.handshakes - 1);
    double latency_sum = 0;
    for (const nanoseconds latency : latencies) latency_sum += static_cast<double>(latency.count());
    const double means = breakdown.input_copy.mean_ns + breakdown.command.mean_ns + breakdown.device_wait.mean_ns +
                         breakdown.host_signal.mean_ns + breakdown.output_copy.mean_ns;
    EXPECT_NEAR(means, latency_sum / 5, 1e-6 * latency_sum);
    // The device's time is in the waits: all of it but the moment between the store and its mark.
    EXPECT_GE(breakdown.device_wait.mean_ns, 0.75 * static_cast<double>((kDeviceLatency * c.handshakes).count()));
  }
}

// A failed run keeps the records up to the failing inference, that one's included (closed by the
// loop's clock read after the call), and makes no breakdown.
TEST(Phases, AFailedRunKeepsItsRecordsUpToTheFailure) {
  testing::ModelWorkload workload(testing::model({.initialize = false, .invocations = 6}));
  // Calls counted from 0: two warm-up, then timed inference 2 is call 4.
  const DeviceRun run = run_in_process(workload, {"--phases", "--warmup", "2"}, "clock=virtual,corrupt-output=4");
  ASSERT_FALSE(run.outcome);
  EXPECT_EQ(run.outcome.error().text(), "inference 2 output differs from saved reference run");
  ASSERT_TRUE(run.result.phase_recording);
  const auto& recorder = run.result.phase_recording->recorder;
  EXPECT_EQ(recorder.recorded(), 2u + 3u);
  const InferenceParts failed(recorder.record(4), recorder.layout());
  EXPECT_GT(failed.latency().count(), 0);
  EXPECT_FALSE(run.result.phases);
}

// Warm-up inferences past the recorded ones run without a record, so the timed ones still find
// room behind them.
TEST(Phases, WarmupPastTheRecordedOnesLeavesRoomForTheTimedOnes) {
  testing::ModelWorkload workload(testing::model({.initialize = false, .invocations = 3}));
  const DeviceRun run = run_in_process(
      workload, {"--phases", "--warmup", std::to_string(kRecordedWarmupInferences + 5), "--poll-us", "0"},
      "clock=virtual");
  ASSERT_TRUE(run.outcome) << run.outcome.error().report();
  const PhaseRecording& recording = *run.result.phase_recording;
  EXPECT_EQ(recording.warmup_records, kRecordedWarmupInferences);
  EXPECT_EQ(recording.timed_records(), 3u);
  EXPECT_EQ(run.result.phases->inferences, 3u);
  const auto& recorder = recording.recorder;
  for (std::size_t i = recording.warmup_records; i < recorder.recorded(); ++i) {
    const InferenceParts parts(recorder.record(i), recorder.layout());
    EXPECT_EQ(parts.latency(), run.result.timed->latencies[i - recording.warmup_records]) << i;
  }
}

// The report line and the result's breakdown through the program itself.
TEST(Phases, ReportLineAndResultBreakdown) {
  testing::ModelWorkload workload(testing::model({.initialize = false, .invocations = 4, .run_phases = 3}),
                                  "latency-us=5");
  const fs::path path = workload.dir / "result.json";
  std::vector<std::string> args = workload.args();
  args.insert(args.end(), {"--phases", "--stats", "--json", path.string(), "--inferences", "9"});
  const testing::BenchResult run = testing::run_bench(args, testing::with_env({{"ZEL_LOG", "off"}}));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 9u + 4);
  EXPECT_TRUE(lines[10].starts_with("latencyStatsUs ")) << lines[10];
  EXPECT_EQ(lines[12], "hostExchangeReplay=PASS");
  const std::regex phase_line(
      R"(phaseUs inputCopy=(\d+\.\d{3}) command=(\d+\.\d{3}) deviceWait=(\d+\.\d{3}) hostSignal=(\d+\.\d{3}) )"
      R"(outputCopy=(\d+\.\d{3}))");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[11], match, phase_line)) << lines[11];

  const auto read_json = [](const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
  };
  const json result = read_json(path);
  const auto violations = testing::schema_violations(read_json(ZEL_RESULT_SCHEMA), result);
  EXPECT_TRUE(violations.empty()) << ::testing::PrintToString(violations);
  const json phases = result["measurement"]["phases"];
  EXPECT_EQ(phases["inferences"], 9);
  EXPECT_GE(phases["clockResolutionNs"].get<std::int64_t>(), 1);
  const char* kinds[] = {"inputCopy", "command", "deviceWait", "hostSignal", "outputCopy"};
  for (std::size_t k = 0; k < std::size(kinds); ++k) {
    SCOPED_TRACE(kinds[k]);
    const json& kind = phases["kinds"][kinds[k]];
    EXPECT_EQ(match[k + 1], format_fixed(kind["meanNs"].get<double>() / 1e3, 3)) << "the line gives the means";
    EXPECT_LE(kind["p50Ns"].get<std::int64_t>(), kind["p99Ns"].get<std::int64_t>());
    EXPECT_LE(kind["p99Ns"].get<std::int64_t>(), kind["maxNs"].get<std::int64_t>());
  }
  ASSERT_EQ(phases["handshakes"].size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    const json& handshake = phases["handshakes"][k];
    EXPECT_EQ(handshake["index"], k);
    EXPECT_EQ(handshake["closing"], k == 3);
    for (const char* part : {"readyWaitNs", "signalNs", "takenWaitNs"}) {
      EXPECT_TRUE(handshake[part].contains("meanNs") && handshake[part].contains("maxNs")) << part;
    }
  }
  EXPECT_EQ(phases["handshakes"][3]["readyWaitNs"]["maxNs"], 0) << "the closing handshake has no ready-wait";

  // Without --phases the result has no breakdown at all, and the report no line for it.
  args.erase(std::find(args.begin(), args.end(), "--phases"));
  const testing::BenchResult plain = testing::run_bench(args, testing::with_env({{"ZEL_LOG", "off"}}));
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out.find("phaseUs"), std::string::npos);
  EXPECT_FALSE(read_json(path)["measurement"].contains("phases"));
}

}  // namespace
}  // namespace zel::bench
