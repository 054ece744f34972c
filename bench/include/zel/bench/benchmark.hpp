#pragma once

#include <expected>
#include <span>

#include "zel/bench/args.hpp"
#include "zel/bench/bench_error.hpp"

namespace zel::bench {

// The whole run after the command line: with --json and --trace, creates the result file's and
// then the trace file's temporary first (an unwritable path fails before anything else); applies
// the run conditions; prepares the run (prepare_run), then runs the device phase
// (run_device_phase); once everything else is released, writes the trace with --trace (the
// inferences recorded up to a failure) and the result with --json, passed or failed. The run's
// own error comes first, then the trace file's, then the result file's. Every resource of the run is released
// before this returns, so the caller reports the error with nothing held. `command_line` (the
// program name first) is recorded in the result.
std::expected<void, BenchError> run_benchmark(const Args& args, std::span<const char* const> command_line = {});

}  // namespace zel::bench
