#include "zel/bench/device_phase.hpp"

namespace zel::bench {

std::expected<void, BenchError> run_device_phase(const Args&, PreparedRun&) {
  return std::unexpected(BenchError::message("device phase not built"));
}

}  // namespace zel::bench
