// Every failure point of a whole run, provoked one at a time: each kernel-side call of the run
// fails in turn (fail-call), and the device falls off the bus after a spread of register accesses
// that reaches every stage (unplug). Each run must end as a failed run does: exit status 1,
// nothing on standard output, "Error: " and what failed on standard error; and nothing may be
// left behind: the emulated accelerator's audit and, in sanitizer builds, LeakSanitizer check
// every run. The virtual clock lets every device timeout expire at once.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "bench_process.hpp"

namespace zel::bench {
namespace {

using testing::BenchOptions;
using testing::BenchProcess;
using testing::BenchResult;

// No log lines (the error report is not a log line), leaks found in every child, and sanitizer
// reports set apart from the benchmark's own exit status 1.
const BenchOptions kSweepEnv = testing::with_env({{"ZEL_LOG", "off"},
                                                  {"ASAN_OPTIONS", "detect_leaks=1:exitcode=66"},
                                                  {"UBSAN_OPTIONS", "exitcode=67"}});

// A small sample workload: two loader batches, "initialize" and two inferences.
class SweepWorkload {
 public:
  SweepWorkload() {
    std::string templ = (std::filesystem::temp_directory_path() / "zel_fault_sweep.XXXXXX").string();
    EXPECT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    const BenchResult tool = BenchProcess::start(ZEL_MAKE_WORKLOAD_BINARY,
                                                 {"--tiles", "128", "--invocations", "2", dir_.string()},
                                                 kSweepEnv)
                                 .wait();
    EXPECT_EQ(tool.status, 0) << tool.err;
  }
  ~SweepWorkload() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A run with these emulator settings; `slot` picks the lock file, so that runs of different
  // slots do not wait for each other.
  BenchProcess start(const std::string& settings, int slot = 0) const {
    return testing::start_bench(
        {(dir_ / "application.pkg").string(), (dir_ / "device.cfg").string(), "--data",
         (dir_ / "data").string(), "--sdk", (dir_ / "sdk").string(), "--device",
         "emu:clock=virtual," + settings, "--device-lock",
         (dir_ / ("device." + std::to_string(slot) + ".lock")).string()},
        kSweepEnv);
  }

  // Runs every settings text, two at a time (the machine's two cores).
  std::vector<BenchResult> run_all(const std::vector<std::string>& settings) const {
    std::vector<BenchResult> results(settings.size());
    for (std::size_t i = 0; i < settings.size(); i += 2) {
      BenchProcess first = start(settings[i], 0);
      if (i + 1 < settings.size()) results[i + 1] = start(settings[i + 1], 1).wait();
      results[i] = first.wait();
    }
    return results;
  }

 private:
  std::filesystem::path dir_;
};

// What a run's count-calls line tells.
struct Counts {
  std::uint64_t kernel_calls = 0;
  std::uint64_t register_accesses = 0;
  std::string failed_call;  // the trace text of the call fail-call failed, if any
};

const std::regex kCountLine(
    R"(emulated accelerator: (\d+) kernel-side calls, (\d+) register accesses(; call \d+ failed: ([^\n]*))?\n)");

// Takes the count-calls line out of a run's standard error (the port is released before a failed
// run's error report is written, so the line may come first).
Counts take_counts(BenchResult& run) {
  std::smatch match;
  EXPECT_TRUE(std::regex_search(run.err, match, kCountLine)) << run.err;
  if (match.empty()) return {};
  Counts counts{std::stoull(match[1].str()), std::stoull(match[2].str()), match[4].str()};
  run.err.erase(static_cast<std::size_t>(match.position(0)), static_cast<std::size_t>(match.length(0)));
  return counts;
}

// The clean run: it passes, and its counts give the ranges of the sweeps.
Counts clean_run(const SweepWorkload& workload) {
  BenchResult run = workload.start("count-calls").wait();
  const Counts counts = take_counts(run);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.out.ends_with("\nhostExchangeReplay=PASS\n")) << run.out;
  return counts;
}

// Nothing that a sanitizer or the audit reports, and no crash.
void expect_nothing_left_behind(const BenchResult& run) {
  EXPECT_NE(run.status, -1) << "crashed or aborted\n" << run.err;
  EXPECT_NE(run.status, 66) << run.err;
  EXPECT_NE(run.status, 67) << run.err;
  for (const char* report : {"emulated accelerator audit", "Sanitizer", "runtime error"}) {
    EXPECT_EQ(run.err.find(report), std::string::npos) << run.err;
  }
}

// The error report's first line, without "Error: ".
std::string error_message(const BenchResult& run) {
  if (!run.err.starts_with("Error: ")) return {};
  return run.err.substr(7, run.err.find('\n') - 7);
}

void expect_failed_run(const BenchResult& run) {
  expect_nothing_left_behind(run);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
  EXPECT_FALSE(error_message(run).empty()) << run.err;
}

// Release requests whose errors the driver ignores, as nothing can be done about them: a detach
// (the loader's transport buffer after the load, the session's pages after the report), and the
// unmap and close of the device.
bool ignored_release(const std::string& call) {
  return call.starts_with("ioctl 0xc008ed0c ") || call == "unmap" || call == "close";
}

TEST(FaultSweep, EveryKernelSideCallFailsInTurn) {
  SweepWorkload workload;
  const Counts clean = clean_run(workload);
  ASSERT_GT(clean.kernel_calls, 0u);

  std::vector<std::string> settings;
  for (std::uint64_t n = 1; n <= clean.kernel_calls; ++n) {
    settings.push_back("count-calls,fail-call=" + std::to_string(n));
  }
  auto runs = workload.run_all(settings);
  for (std::uint64_t n = 1; n <= clean.kernel_calls; ++n) {
    SCOPED_TRACE(settings[n - 1]);
    BenchResult& run = runs[n - 1];
    const Counts counts = take_counts(run);
    EXPECT_FALSE(counts.failed_call.empty()) << "the run never made call " << n;
    if (ignored_release(counts.failed_call)) {
      // The run passes, and still leaves nothing behind.
      expect_nothing_left_behind(run);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_TRUE(run.out.ends_with("\nhostExchangeReplay=PASS\n")) << run.out;
      EXPECT_EQ(run.err, "");
      std::cout << "fail-call=" << n << " (" << counts.failed_call << "): passes\n";
    } else {
      expect_failed_run(run);
      std::cout << "fail-call=" << n << " (" << counts.failed_call << "): " << error_message(run) << "\n";
    }
  }
}

TEST(FaultSweep, SurpriseRemovalAtEveryStageEndsTheRun) {
  SweepWorkload workload;
  const Counts counts = clean_run(workload);
  ASSERT_GT(counts.register_accesses, 0u);
  const std::uint64_t last = counts.register_accesses - 1;  // removal after the last access passes

  // A spread over the whole run, then every access between two neighbours whose errors differ:
  // each stage boundary is found and swept access by access.
  std::map<std::uint64_t, BenchResult> runs;
  auto run_points = [&](const std::vector<std::uint64_t>& points) {
    std::vector<std::string> settings;
    for (const auto n : points) settings.push_back("unplug=" + std::to_string(n));
    auto results = workload.run_all(settings);
    for (std::size_t i = 0; i < points.size(); ++i) runs[points[i]] = std::move(results[i]);
  };
  std::vector<std::uint64_t> spread;
  for (std::uint64_t n = 0; n < last; n += 16) spread.push_back(n);
  spread.push_back(last);
  run_points(spread);
  std::vector<std::uint64_t> boundaries;
  for (std::size_t i = 0; i + 1 < spread.size(); ++i) {
    if (error_message(runs[spread[i]]) == error_message(runs[spread[i + 1]])) continue;
    for (std::uint64_t n = spread[i] + 1; n < spread[i + 1]; ++n) boundaries.push_back(n);
  }
  run_points(boundaries);

  std::set<std::string> messages;
  for (const auto& [n, run] : runs) {
    SCOPED_TRACE("unplug=" + std::to_string(n));
    expect_failed_run(run);
    messages.insert(error_message(run));
  }
  for (const std::string& message : messages) std::cout << "unplug: " << message << "\n";
  // Every stage of the run was reached by a removal.
  for (const char* stage :
       {"HSP register 0x302c did not clear", "hardware autoloader", "bootloader batch 0:",
        "bootloader batch 1:", "execute sentinel:", "application initial sync:",
        "host call initialize phase 0/", "host call run phase 0/", "host call run phase 1/",
        "attach ZEL"}) {
    EXPECT_TRUE(std::ranges::any_of(messages, [&](const std::string& m) {
      return m.find(stage) != std::string::npos;
    })) << stage;
  }
}

}  // namespace
}  // namespace zel::bench
