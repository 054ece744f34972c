/*
 * Runs the benchmark on workloads whose runs are expected to fail with status 1, and checks how
 * standard error is laid out: log lines first, then the error report. One test checks the default
 * text format at INFO level. The other checks that, in the JSON format at trace level, every line
 * before the report parses as an object with a string message, for a good package and a damaged
 * one.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "bench_process.hpp"
#include "workload.hpp"
#include "zel/tools/sample_application.hpp"

namespace zel::bench {
namespace {

using testing::run_bench;
using testing::Workload;

using test_support::lines_of;

// The log lines before the error report, and the report itself.
std::pair<std::vector<std::string>, std::string> split_report(const std::string& err) {
  // The report starts at 0 when no log line precedes it, otherwise just after the newline before
  // "Error: ".
  const std::size_t report = err.starts_with("Error: ") ? 0 : err.find("\nError: ") + 1;
  return {lines_of(err.substr(0, report)), err.substr(report)};
}

TEST(BenchLogging, TextLinesOnStandardErrorAtInfoByDefault) {
  Workload workload(tools::sample_application());
  const auto run = run_bench(workload.args(), testing::with_env({{"NO_COLOR", "1"}}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  const auto [lines, report] = split_report(run.err);
  EXPECT_EQ(report, testing::kNoDeviceReport);
  ASSERT_FALSE(lines.empty());
  // A UTC timestamp with microseconds, two spaces and the INFO level; NO_COLOR is set so no colour
  // codes get in the pattern's way.
  const std::regex kLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO .*)");
  for (const auto& line : lines) {
    EXPECT_TRUE(std::regex_match(line, kLine)) << line;
    EXPECT_EQ(line.find("zel_package"), std::string::npos) << line;
  }
}

TEST(BenchLogging, JsonLinesEveryLineButTheReport) {
  Workload good(tools::sample_application());
  Workload damaged(tools::sample_application());
  // Overwrites the second workload's package with eight bytes, so the JSON lines are checked on a
  // run that fails on a damaged package too.
  Workload::write(damaged.package, {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0});
  for (const Workload* workload : {&good, &damaged}) {
    const auto run = run_bench(workload->args(), testing::with_env({{"ZEL_LOG_FORMAT", "json"}, {"ZEL_LOG", "trace"}}));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const auto [lines, report] = split_report(run.err);
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines) {
      const auto event = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(event.is_object()) << line;
      EXPECT_TRUE(event.at("fields").at("message").is_string()) << line;
    }
    EXPECT_TRUE(report.starts_with("Error: ")) << report;
  }
}

}  // namespace
}  // namespace zel::bench
