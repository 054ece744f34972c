#pragma once

#include <expected>
#include <span>

#include "zel/bench/args.hpp"
#include "zel/bench/bench_error.hpp"

namespace zel::bench {

// The whole run after the command line: with --json, creates the result file's temporary first
// (an unwritable path fails before anything else); applies the run conditions; prepares the run
// (prepare_run), then runs the device phase (run_device_phase); with --json, writes the result,
// passed or failed, once everything else is released. Every resource of the run is released
// before this returns, so the caller reports the error with nothing held. `command_line` (the
// program name first) is recorded in the result.
std::expected<void, BenchError> run_benchmark(const Args& args, std::span<const char* const> command_line = {});

}  // namespace zel::bench
