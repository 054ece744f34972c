#include "zel/bench/device_phase.hpp"

#include <cstdio>
#include <utility>
#include <vector>

#include "zel/bench/file_bytes.hpp"
#include "zel/bench/inference_loop.hpp"
#include "zel/bench/poll_interval.hpp"
#include "zel/bench/report.hpp"
#include "zel/log/log.hpp"
#include "zel/runtime/runtime.hpp"

namespace zel::bench {
namespace {

using runtime::Runtime;

// The application's "initialize" call, once, with the weights. Its output is collected and
// dropped: it only tells that the device has taken the weights.
std::expected<void, BenchError> initialize_model(driver::HostSession& session, const PreparedRun& run) {
  const auto& calls = run.application.host_exchange.calls;
  const auto initialize = std::ranges::find(calls, kInitializeCallName, &package::HostCall::name);
  if (initialize == calls.end()) return {};  // the weights are not used at all
  if (run.weights.size() != input_size(*initialize)) {
    return std::unexpected(BenchError::message("weight size does not match package"));
  }
  auto started = session.invoke_streaming_deferred(kInitializeCallName, run.weights);
  if (!started) return std::unexpected(BenchError::driver(started.error()));
  auto collected = session.collect(*started);
  if (!collected) return std::unexpected(BenchError::driver(collected.error()));
  return {};
}

}  // namespace

std::expected<void, BenchError> run_device_phase(const Args& args, PreparedRun& run, RunResult& result,
                                                 std::shared_ptr<driver::DevicePort> port) {
  const auto configuration = std::as_bytes(std::span(run.configuration));
  auto device = port ? Runtime::open_on_port(std::move(port), args.device, configuration)
                     : Runtime::open(args.device, configuration);
  std::vector<std::uint8_t>().swap(run.configuration);  // applied or refused: not needed again
  if (!device) return std::unexpected(BenchError::driver(device.error()));

  {
    auto bootloader = read_file_bytes(run.bootloader);
    if (!bootloader) return std::unexpected(BenchError::os(bootloader.error()));
    auto loaded = Runtime::load(*device, run.application, *bootloader,
                                run.application.host_exchange.startup_mark);
    if (!loaded) return std::unexpected(BenchError::driver(loaded.error()));
  }

  // Declared after the device it borrows, so it is released first.
  auto session = Runtime::host_session(*device, run.application);
  if (!session) return std::unexpected(BenchError::driver(session.error()));
  if (auto started = session->start(); !started) return std::unexpected(BenchError::driver(started.error()));

  // Checked only now, after the device work, like every other device-phase failure.
  if (auto initialized = initialize_model(*session, run); !initialized) return initialized;

  session->set_poll_interval(session_poll_interval(poll_interval_from_us(args.poll_us)));
  const std::uint32_t timed_count = args.inferences.value_or(run.run_call().invocations);
  // Made before the first inference, so that recording allocates nothing; kept in `result`, which
  // outlives the session that writes into it.
  driver::PhaseRecorder* recorder = nullptr;
  auto recording = PhaseRecording::for_options(args, timed_count, run.run_call().phases);
  if (!recording) return std::unexpected(std::move(recording.error()));
  if (*recording) {
    recorder = &result.phase_recording.emplace(std::move(**recording)).recorder;
    session->set_phase_recorder(recorder);
  }
  const std::uint64_t recorded_warmup = recorder ? result.phase_recording->warmup_records : 0;
  if (auto warm = run_warmup(*session, args.warmup, run.input, run.reference_output, recorder, recorded_warmup); !warm)
    return warm;
  auto times = run_inferences(*session, timed_count, run.input, run.reference_output, recorder);
  if (!times) return std::unexpected(std::move(times.error()));

  // Timing has ended: what the options add to the report is worked out from here on.
  const auto details = record_timed_inferences(args, result, std::move(*times));
  if (!details) return std::unexpected(details.error());
  const InferenceTimes& timed = *result.timed;
  // The run's log lines are out before the report, also where both streams share a file.
  log::flush();
  auto written = write_report(stdout, ReportFigures{timed.latencies, timed.total, run.input.size(),
                                                    run.reference_output.size(), args.poll_us, *details});
  if (!written) return std::unexpected(BenchError::os(written.error()));
  return {};
}

}  // namespace zel::bench
