#pragma once

// The error that ends a benchmark run: a message and the chain of its causes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zel/driver/driver_error.hpp"
#include "zel/package/package_error.hpp"

namespace zel::bench {

struct FailedInference {
  std::uint64_t index = 0;
  bool warmup = false;  // one of the untimed warm-up inferences
  bool operator==(const FailedInference&) const = default;
};

class BenchError {
 public:
  // One of the benchmark's own fixed messages, without causes.
  static BenchError message(std::string text) { return BenchError(std::move(text), {}); }
  // An operating-system error of file access: its text only, without naming the file.
  static BenchError os(const driver::OsError& error) { return BenchError(error.message(), {}); }
  // One of the benchmark's own messages naming what failed, with the system's error as its cause.
  static BenchError with_cause(std::string text, const driver::OsError& error) {
    return BenchError(std::move(text), {error.message()});
  }
  // A library error with its chain of sources as causes.
  static BenchError package(const package::PackageError& error) {
    return BenchError(error.message(), error.source_chain());
  }
  static BenchError driver(const driver::DriverError& error) {
    return BenchError(error.message(), error.source_chain());
  }

  // Marks the error as the failure of one inference, the index counted from 0 among the timed
  // inferences or among the warm-up ones.
  BenchError&& at_inference(std::uint64_t index, bool warmup) && {
    failed_inference_ = FailedInference{index, warmup};
    return std::move(*this);
  }

  const std::string& text() const noexcept { return message_; }
  // The causes, nearest first.
  const std::vector<std::string>& causes() const noexcept { return causes_; }
  // The inference that failed, when an inference did.
  const std::optional<FailedInference>& failed_inference() const noexcept { return failed_inference_; }

  // The report on standard error: "Error: <message>", then, when there are causes, a blank line,
  // "Caused by:" and one indented line per cause (numbered when there are several).
  std::string report() const;

  bool operator==(const BenchError&) const = default;

 private:
  BenchError(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  std::string message_;
  std::vector<std::string> causes_;
  std::optional<FailedInference> failed_inference_;
};

}  // namespace zel::bench
