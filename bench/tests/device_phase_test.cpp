// The device phase on an emulated accelerator that the test holds, so that what the phase did
// to the device can be read from its trace.

#include "zel/bench/device_phase.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "model_workload.hpp"
#include "zel/bench/args.hpp"
#include "zel/bench/run_preparation.hpp"
#include "zel/emulator/emulator.hpp"

namespace zel::bench {
namespace {

// "initialize" runs at the session's default polling interval of 100 µs whatever --poll-us says;
// only the inferences poll at --poll-us. The device answers each signal 10 µs after it, so every
// wait for an answer sleeps at least once, and the trace shows how long each sleep was.
TEST(DevicePhase, InitializePollsAtTheDefaultIntervalWhateverPollUsSays) {
  const testing::ModelOptions options{.initialize = true, .invocations = 2};
  testing::ModelWorkload workload(testing::model(options));
  std::vector<std::string> words = {"zel_host_exchange_bench"};
  for (const std::string& word : workload.args()) words.push_back(word);
  words.insert(words.end(), {"--poll-us", "7"});
  std::vector<const char*> argv;
  for (const std::string& word : words) argv.push_back(word.c_str());
  const auto args = parse_args(argv);
  ASSERT_TRUE(args);
  auto run = prepare_run(*args);
  ASSERT_TRUE(run) << run.error().report();
  auto port = std::make_shared<emulator::Emulator>(emulator::parse_emulator_settings("clock=virtual,latency-us=10").value());
  port->enable_trace(/*with_clock=*/true);
  RunResult result = RunResult::begin(argv);
  const auto done = run_device_phase(*args, *run, result, port);
  ASSERT_TRUE(done) << done.error().report();

  // The signals on 0x3030: the session start's, those of "initialize", then the inferences'.
  const std::vector<std::string>& trace = port->trace();
  std::vector<std::size_t> signals;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    if (trace[i] == "store 0x3030 0x1") signals.push_back(i);
  }
  const std::size_t first_inference = testing::handshakes_before_inference(options, 0);
  ASSERT_EQ(signals.size(), testing::handshakes_before_inference(options, options.invocations));
  const auto sleeps = [&](std::size_t from, std::size_t to) {
    std::vector<std::string> found;
    std::copy_if(trace.begin() + from, trace.begin() + to, std::back_inserter(found),
                 [](const std::string& entry) { return entry.starts_with("sleep "); });
    return found;
  };
  const std::vector<std::string> initialize = sleeps(signals[1], signals[first_inference]);
  const std::vector<std::string> inferences = sleeps(signals[first_inference], trace.size());
  ASSERT_FALSE(initialize.empty());
  ASSERT_FALSE(inferences.empty());
  EXPECT_EQ(initialize, std::vector<std::string>(initialize.size(), "sleep 100000ns"));
  EXPECT_EQ(inferences, std::vector<std::string>(inferences.size(), "sleep 7000ns"));
}

}  // namespace
}  // namespace zel::bench
