// One host call through HostSession::invoke on the emulated accelerator's null application
// (latency 0, virtual clock, poll interval 0), beside a baseline in the same run that moves the
// same bytes slice by slice with memcpy and memset and nothing else: the input copy, the output
// fill (prepared path only) and the output capture into an image that already exists. The
// difference is the session's own cost: lookup, handshakes, the output image's allocation.
//
// Arguments: image bytes, slice count, path (0 prepared, 1 streaming). Every slice has the same
// length; inputs lie back to back on page 1, outputs on page 2 (prepared) or on the inputs'
// own bytes (streaming, which such storage reuse selects).

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "zel/driver/device.hpp"
#include "zel/driver/host_session.hpp"
#include "zel/driver/phase_recorder.hpp"
#include "zel/emulator/emulator.hpp"

namespace {

using zel::package::HostCall;
using zel::package::HostExchange;
using zel::package::HostSlice;

HostExchange bench_exchange(std::size_t bytes, std::size_t slices, bool streaming) {
  HostExchange exchange;
  exchange.command_page = 3;
  exchange.pages = {{1, bytes}, {2, bytes}, {3, 4096}};
  exchange.page_table = {1, 2, 3};
  HostCall call;
  call.name = "run";
  call.command = 1;
  call.phases = 2;
  const std::size_t length = bytes / slices;
  for (std::size_t i = 0; i < slices; ++i) {
    call.inputs.push_back(HostSlice{1, i * length, i * length, length});
    call.outputs.push_back(HostSlice{streaming ? 1u : 2u, i * length, i * length, length});
  }
  call.input_batch_ends = {static_cast<std::uint32_t>(slices)};
  call.output_batch_ends = {static_cast<std::uint32_t>(slices)};
  exchange.calls = {call};
  return exchange;
}

void BM_SessionInvoke(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const auto slices = static_cast<std::size_t>(state.range(1));
  const bool streaming = state.range(2) != 0;
  auto emulator = std::make_shared<zel::emulator::Emulator>(
      *zel::emulator::parse_emulator_settings("clock=virtual"));
  auto device = zel::driver::Device::open(emulator, "/dev/zel0");
  if (!device) return state.SkipWithError(device.error().message().c_str());
  auto session =
      zel::driver::HostSession::create(*device, bench_exchange(bytes, slices, streaming));
  if (!session) return state.SkipWithError(session.error().message().c_str());
  if (auto started = session->start(); !started)
    return state.SkipWithError(started.error().message().c_str());
  session->set_poll_interval(std::chrono::nanoseconds::zero());

  const std::vector<std::uint8_t> input(bytes, 0x3C);
  for (auto _ : state) {
    auto output = session->invoke("run", input);
    if (!output) return state.SkipWithError(output.error().message().c_str());
    benchmark::DoNotOptimize(output->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_SessionBaseline(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const auto slices = static_cast<std::size_t>(state.range(1));
  const bool streaming = state.range(2) != 0;
  const std::size_t length = bytes / slices;
  const std::vector<std::uint8_t> input(bytes, 0x3C);
  std::vector<std::uint8_t> host(2 * bytes);
  std::vector<std::uint8_t> output(bytes);
  std::uint8_t* in_host = host.data();
  std::uint8_t* out_host = streaming ? host.data() : host.data() + bytes;
  for (auto _ : state) {
    for (std::size_t i = 0; i < slices; ++i)
      std::memcpy(in_host + i * length, input.data() + i * length, length);
    if (!streaming) {
      for (std::size_t i = 0; i < slices; ++i) std::memset(out_host + i * length, 0xA5, length);
    }
    benchmark::ClobberMemory();
    for (std::size_t i = 0; i < slices; ++i)
      std::memcpy(output.data() + i * length, out_host + i * length, length);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The same invoke (64 bytes, one slice) with the session recording its phase boundaries into a
// PhaseRecorder (recorded:1 from the fastest boundary clock, recorded:2 from the monotonic clock)
// and without a recorder (recorded:0), the benchmark's loop opening and closing each call's
// record with its own clock reads as the benchmark does.
void BM_SessionInvokePhases(benchmark::State& state) {
  const bool streaming = state.range(0) != 0;
  const bool recorded = state.range(1) != 0;
  const auto clock = state.range(1) == 2 ? zel::driver::PhaseRecorder::BoundaryClock::kMonotonic
                                         : zel::driver::PhaseRecorder::BoundaryClock::kFastest;
  auto emulator = std::make_shared<zel::emulator::Emulator>(
      *zel::emulator::parse_emulator_settings("clock=virtual"));
  auto device = zel::driver::Device::open(emulator, "/dev/zel0");
  if (!device) return state.SkipWithError(device.error().message().c_str());
  auto session = zel::driver::HostSession::create(*device, bench_exchange(64, 1, streaming));
  if (!session) return state.SkipWithError(session.error().message().c_str());
  if (auto started = session->start(); !started)
    return state.SkipWithError(started.error().message().c_str());
  session->set_poll_interval(std::chrono::nanoseconds::zero());

  // Room for this many calls at a time; a fresh recorder is made outside the timing when full.
  constexpr std::size_t kCalls = 1 << 16;
  std::optional<zel::driver::PhaseRecorder> recorder;
  const auto renew = [&] {
    recorder.reset();
    auto created = zel::driver::PhaseRecorder::create(kCalls, 2, clock);
    if (created) recorder.emplace(std::move(*created));
    session->set_phase_recorder(recorded && recorder ? &*recorder : nullptr);
  };
  renew();
  if (!recorder) return state.SkipWithError("no memory for the phase record");
  using Clock = zel::driver::PhaseRecorder::Clock;
  const std::vector<std::uint8_t> input(64, 0x3C);
  std::size_t calls = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (recorded) recorder->begin(start);
    auto output = session->invoke("run", input);
    const auto end = Clock::now();
    if (recorded) recorder->end(end);
    if (!output) return state.SkipWithError(output.error().message().c_str());
    benchmark::DoNotOptimize(output->data());
    benchmark::DoNotOptimize(end - start);
    if (++calls == kCalls) {
      state.PauseTiming();
      renew();
      calls = 0;
      state.ResumeTiming();
    }
  }
  session->set_phase_recorder(nullptr);
}

// Each case's invoke and baseline are registered side by side, so that they run close in time.
const bool kRegistered = [] {
  for (std::int64_t streaming : {0, 1}) {
    for (std::int64_t bytes : {64, 4096, 1 << 20}) {
      for (std::int64_t slices : {1, 64, 4096}) {
        if (slices > bytes) continue;
        for (auto [name, function] : {std::pair{"BM_SessionInvoke", &BM_SessionInvoke},
                                      std::pair{"BM_SessionBaseline", &BM_SessionBaseline}}) {
          benchmark::RegisterBenchmark(name, function)
              ->ArgNames({"bytes", "slices", "streaming"})
              ->Args({bytes, slices, streaming});
        }
      }
    }
  }
  for (std::int64_t streaming : {0, 1}) {
    for (std::int64_t recorded : {0, 1, 2}) {
      benchmark::RegisterBenchmark("BM_SessionInvokePhases", BM_SessionInvokePhases)
          ->ArgNames({"streaming", "recorded"})
          ->Args({streaming, recorded});
    }
  }
  return true;
}();

}  // namespace
