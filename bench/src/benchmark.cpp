#include "zel/bench/benchmark.hpp"

#include "zel/bench/device_phase.hpp"
#include "zel/bench/run_preparation.hpp"

namespace zel::bench {

std::expected<void, BenchError> run_benchmark(const Args& args) {
  auto prepared = prepare_run(args);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return run_device_phase(args, *prepared);
}

}  // namespace zel::bench
