#pragma once

// Runs the built benchmark binary as a child process and captures how it ended.

#include <string>
#include <vector>

#include "zel/test_support/child_process.hpp"

namespace zel::bench::testing {

using BenchResult = test_support::ProcessResult;
using BenchOptions = test_support::ProcessOptions;
using BenchProcess = test_support::ChildProcess;
using test_support::with_env;

// Starts the benchmark with these arguments after the program name.
inline BenchProcess start_bench(const std::vector<std::string>& args,
                                const BenchOptions& options = {}) {
  return BenchProcess::start(ZEL_BENCH_BINARY, args, options);
}

inline BenchResult run_bench(const std::vector<std::string>& args, const BenchOptions& options = {}) {
  return start_bench(args, options).wait();
}

}  // namespace zel::bench::testing
