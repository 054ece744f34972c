/*
 * Renders an error as "Error: <message>". When there are causes, it adds "Caused by:" and lists
 * them, each indented and numbered from 0; a single cause is listed without a number.
 */
#include "zel/bench/bench_error.hpp"

#include <fmt/format.h>

namespace zel::bench {

std::string BenchError::report() const {
  std::string report = "Error: " + message_ + "\n";
  if (causes_.empty()) return report;
  report += "\nCaused by:\n";
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    report += causes_.size() == 1 ? fmt::format("    {}\n", causes_[i])
                                  : fmt::format("    {}: {}\n", i, causes_[i]);
  }
  return report;
}

}  // namespace zel::bench
