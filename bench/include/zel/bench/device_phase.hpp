#pragma once

#include <expected>
#include <memory>

#include "zel/bench/args.hpp"
#include "zel/bench/bench_error.hpp"
#include "zel/bench/run_preparation.hpp"
#include "zel/bench/run_result.hpp"
#include "zel/driver/device_port.hpp"

namespace zel::bench {

// The second half of a run, with the device lock held:
// - opens and configures the device named by `args.device` with `run.configuration`, which is
//   freed as soon as the device is configured or has failed to be;
// - reads the bootloader file `run.bootloader` and loads the application onto the tiles, with
//   the host exchange's startup mark as final mark; the bootloader bytes go with the load;
// - creates and starts the host exchange session;
// - runs the application's "initialize" call, if it has one, once with `run.weights` ("weight
//   size does not match package" when they are not its input size) at the session's default
//   polling interval, discarding its output;
// - sets the polling interval to `args.poll_us`; with `args.phases` or `args.trace`, makes the
//   phase recorder (PhaseRecording::for_options; kept in `result.phase_recording`, readable after
//   a failure too) and hands it to the session;
//   runs `args.warmup` untimed inferences (run_warmup), then the timed inferences
//   (run_inferences): `args.inferences`, else the run call's invocation count;
// - hands the times to `result` (record_timed_inferences), which adds the statistics when asked;
// - prints the report on standard output, with the lines the options add before the verdict; a
//   failed write of it is an error.
// The first failure ends it, with nothing printed on standard output. Everything it acquires is
// released before it returns, in this order: the session, the device; the latency list lives on
// in `result`, for the result file; `run` keeps the lock and the data, which its owner releases
// after.
// `port`, when given, is the device port the device is opened on, in place of the one that
// `args.device` names (which is then only the path the port is given): a test hands it an
// emulated accelerator whose trace it reads afterwards.
std::expected<void, BenchError> run_device_phase(const Args& args, PreparedRun& run, RunResult& result,
                                                 std::shared_ptr<driver::DevicePort> port = nullptr);

}  // namespace zel::bench
