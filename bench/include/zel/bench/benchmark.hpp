#pragma once

#include <expected>

#include "zel/bench/args.hpp"
#include "zel/bench/bench_error.hpp"

namespace zel::bench {

// The whole run after the command line: prepares it (prepare_run), then runs the device phase
// (run_device_phase). Every resource of the run is released before this returns, so the caller
// reports the error with nothing held.
std::expected<void, BenchError> run_benchmark(const Args& args);

}  // namespace zel::bench
