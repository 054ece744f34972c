#pragma once

#include <expected>

#include "zel/bench/args.hpp"
#include "zel/bench/bench_error.hpp"
#include "zel/bench/run_preparation.hpp"

namespace zel::bench {

// The second half of a run, with the device lock held: opens and configures the device named by
// `args.device` with `run.configuration` (which it may free once applied), loads the
// application, starts the host exchange, runs the inferences and prints the report on standard
// output. Everything it acquires is released before it returns, before `run`'s own resources.
//
// Not built yet: it fails with "device phase not built".
std::expected<void, BenchError> run_device_phase(const Args& args, PreparedRun& run);

}  // namespace zel::bench
