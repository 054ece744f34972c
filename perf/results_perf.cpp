// The benchmark's results beside its timed loop.
//
// BM_TimedLoop runs the benchmark's own timed loop (run_inferences) over a session on the
// emulated accelerator's null application (64-byte input and output, latency 0, poll interval
// 0), then what a run does after timing: nothing more (options 0), or the statistics and the
// JSON result document of --stats --json (options 1). Its counter loopNsPerInference is the
// loop's own total per inference, the figure the options must not change: the loop is the same
// code either way, and everything the options add runs after it.
//
// BM_ReportWriting and BM_ResultDocument write a report of n lines to /dev/null and build the
// JSON result of n latencies (statistics, histogram, the list up to 10^6), for 10^6 and 10^7.
//
// BM_TraceDocument formats the trace of --trace from the phase records of n calls of four phases
// made on the emulated accelerator (17 events each), for the default limit of 10^4 and for 10^5.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "zel/bench/inference_loop.hpp"
#include "zel/bench/report.hpp"
#include "zel/bench/run_result.hpp"
#include "zel/bench/trace_file.hpp"
#include "zel/driver/device.hpp"
#include "zel/driver/host_session.hpp"
#include "zel/emulator/emulator.hpp"

namespace {

using std::chrono::nanoseconds;
using zel::package::HostCall;
using zel::package::HostExchange;
using zel::package::HostSlice;

HostExchange loop_exchange(std::uint32_t phases = 2) {
  HostExchange exchange;
  exchange.command_page = 3;
  exchange.pages = {{1, 64}, {2, 64}, {3, 4096}};
  exchange.page_table = {1, 2, 3};
  HostCall call;
  call.name = "run";
  call.command = 1;
  call.phases = phases;
  call.inputs = {HostSlice{1, 0, 0, 64}};
  call.outputs = {HostSlice{2, 0, 0, 64}};
  call.input_batch_ends = {1};
  call.output_batch_ends = {1};
  exchange.calls = {call};
  return exchange;
}

void BM_TimedLoop(benchmark::State& state) {
  const bool with_options = state.range(0) != 0;
  constexpr std::uint32_t kInferences = 1000;
  auto emulator = std::make_shared<zel::emulator::Emulator>(*zel::emulator::parse_emulator_settings("clock=virtual"));
  auto device = zel::driver::Device::open(emulator, "/dev/zel0");
  if (!device) return state.SkipWithError(device.error().message().c_str());
  auto session = zel::driver::HostSession::create(*device, loop_exchange());
  if (!session) return state.SkipWithError(session.error().message().c_str());
  if (auto started = session->start(); !started) return state.SkipWithError(started.error().message().c_str());
  session->set_poll_interval(nanoseconds::zero());
  const std::vector<std::uint8_t> input(64, 0x3C);
  // The null application leaves the output as the session prepared it: that is the reference.
  auto reference = session->invoke("run", input);
  if (!reference) return state.SkipWithError(reference.error().message().c_str());

  zel::bench::Args args;
  if (with_options) {
    args.stats = true;
    args.json = "/dev/null";
  }
  double loop_ns = 0;
  for (auto _ : state) {
    auto times = zel::bench::run_inferences(*session, kInferences, input, *reference);
    if (!times) return state.SkipWithError(times.error().text().c_str());
    loop_ns += static_cast<double>(times->total.count());
    zel::bench::RunResult result;
    auto details = zel::bench::record_timed_inferences(args, result, std::move(*times));
    if (with_options) benchmark::DoNotOptimize(zel::bench::result_document(args, result, nullptr));
    benchmark::DoNotOptimize(details);
  }
  state.counters["loopNsPerInference"] = loop_ns / static_cast<double>(state.iterations() * kInferences);
}

std::vector<nanoseconds> demo_like_latencies(std::size_t n) {
  std::mt19937_64 random(7);
  std::lognormal_distribution<double> latency(std::log(43'000.0), 0.1);
  std::vector<nanoseconds> latencies(n);
  for (auto& value : latencies) value = nanoseconds(static_cast<std::int64_t>(latency(random)));
  return latencies;
}

void BM_ReportWriting(benchmark::State& state) {
  const auto latencies = demo_like_latencies(static_cast<std::size_t>(state.range(0)));
  std::FILE* null = std::fopen("/dev/null", "w");
  const std::vector<std::string> details = {"latencyStatsUs min=1.000"};
  for (auto _ : state) {
    auto written = zel::bench::write_report(
        null, zel::bench::ReportFigures{latencies, nanoseconds(1'000'000'000), 256, 256, 0, details});
    if (!written) return state.SkipWithError("write failed");
  }
  std::fclose(null);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_ResultDocument(benchmark::State& state) {
  const auto latencies = demo_like_latencies(static_cast<std::size_t>(state.range(0)));
  zel::bench::Args args;
  args.json = "/dev/null";
  for (auto _ : state) {
    zel::bench::RunResult result;
    zel::bench::InferenceTimes times;
    times.latencies.assign(latencies.begin(), latencies.end());
    times.total = nanoseconds(1'000'000'000);
    auto details = zel::bench::record_timed_inferences(args, result, std::move(times));
    benchmark::DoNotOptimize(details);
    benchmark::DoNotOptimize(zel::bench::result_document(args, result, nullptr));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_TraceDocument(benchmark::State& state) {
  const auto calls = static_cast<std::size_t>(state.range(0));
  auto emulator = std::make_shared<zel::emulator::Emulator>(*zel::emulator::parse_emulator_settings("clock=virtual"));
  auto device = zel::driver::Device::open(emulator, "/dev/zel0");
  if (!device) return state.SkipWithError(device.error().message().c_str());
  auto session = zel::driver::HostSession::create(*device, loop_exchange(4));
  if (!session) return state.SkipWithError(session.error().message().c_str());
  if (auto started = session->start(); !started) return state.SkipWithError(started.error().message().c_str());
  session->set_poll_interval(nanoseconds::zero());
  auto recording = zel::bench::PhaseRecording::create(0, static_cast<std::uint32_t>(calls), 4);
  if (!recording) return state.SkipWithError(recording.error().text().c_str());
  zel::driver::PhaseRecorder* recorder = &recording->recorder;
  session->set_phase_recorder(recorder);
  const std::vector<std::uint8_t> input(64, 0x3C);
  for (std::size_t i = 0; i < calls; ++i) {
    recorder->begin(zel::driver::PhaseRecorder::Clock::now());
    auto output = session->invoke("run", input);
    recorder->end(zel::driver::PhaseRecorder::Clock::now());
    if (!output) return state.SkipWithError(output.error().message().c_str());
  }
  session->set_phase_recorder(nullptr);
  const zel::bench::TraceSelection selection{calls, {}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string document = zel::bench::trace_document(&*recording, selection);
    bytes = document.size();
    benchmark::DoNotOptimize(document.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_TimedLoop)->ArgName("options")->Arg(0)->Arg(1)->Arg(0)->Arg(1);
BENCHMARK(BM_ReportWriting)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResultDocument)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TraceDocument)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
