// What the default log filter costs an inference: one host call through HostSession::invoke on
// the emulated accelerator's null application (latency 0, virtual clock, poll interval 0, 64
// bytes in and out), with the benchmark's line receiver writing to a regular file, as standard
// error redirected to a file is. The filter keeps warnings only (nothing of a call), or info (the
// call's two events, "invoking host exchange call" and "host exchange call completed") as text
// lines with colour escapes (the default), plain text, or JSON lines. The difference between a
// logging case and "warn" is what the two events cost one inference.
//
// BM_LogEvent is one such event alone, to the same file (destination 0) or to /dev/null
// (destination 1: the receiver's own work, without the kernel's cost of storing the bytes).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "zel/driver/device.hpp"
#include "zel/driver/host_session.hpp"
#include "zel/emulator/emulator.hpp"
#include "zel/log/log.hpp"
#include "zel/runtime/line_receiver.hpp"

namespace {

using zel::runtime::LineFormat;
using zel::runtime::LineSettings;
using zel::runtime::LogFilter;

enum Logging : std::int64_t { kWarnOnly, kInfoColourText, kInfoText, kInfoJson };

LineSettings settings_of(std::int64_t logging) {
  switch (logging) {
    case kInfoColourText:
      return {LogFilter::info(), LineFormat::kText, true};
    case kInfoText:
      return {LogFilter::info(), LineFormat::kText, false};
    case kInfoJson:
      return {LogFilter::info(), LineFormat::kJson, false};
    default:
      return {*LogFilter::parse("warn"), LineFormat::kText, true};
  }
}

// The line receiver on a temporary file for the duration of a benchmark. The file is emptied
// now and then outside the timing, so that a long run does not fill the disk.
class LogToFile {
 public:
  explicit LogToFile(std::int64_t logging, bool null_device = false)
      : file_(null_device ? std::fopen("/dev/null", "w") : std::tmpfile()), grows_(!null_device) {
    previous_ = zel::log::replace_receiver(
        zel::runtime::make_line_receiver(settings_of(logging), ::fileno(file_)));
  }
  ~LogToFile() {
    zel::log::replace_receiver(std::move(previous_));  // writes out what it kept
    std::fclose(file_);
  }
  LogToFile(const LogToFile&) = delete;
  LogToFile& operator=(const LogToFile&) = delete;

  void empty_now_and_then(benchmark::State& state, std::int64_t iteration) {
    if (!grows_ || iteration % (1 << 16) != 0) return;
    state.PauseTiming();
    if (::ftruncate(::fileno(file_), 0) != 0 || ::lseek(::fileno(file_), 0, SEEK_SET) != 0) {
      state.SkipWithError("cannot empty the log file");
    }
    state.ResumeTiming();
  }

 private:
  std::FILE* file_;
  bool grows_;
  std::unique_ptr<zel::log::Receiver> previous_;
};

zel::package::HostExchange bench_exchange() {
  zel::package::HostExchange exchange;
  exchange.command_page = 3;
  exchange.pages = {{1, 64}, {2, 64}, {3, 4096}};
  exchange.page_table = {1, 2, 3};
  zel::package::HostCall call;
  call.name = "run";
  call.command = 1;
  call.phases = 2;
  call.inputs = {{1, 0, 0, 64}};
  call.outputs = {{2, 0, 0, 64}};
  call.input_batch_ends = {1};
  call.output_batch_ends = {1};
  exchange.calls = {call};
  return exchange;
}

void BM_InvokeLogged(benchmark::State& state) {
  auto emulator = std::make_shared<zel::emulator::Emulator>(
      *zel::emulator::parse_emulator_settings("clock=virtual"));
  auto device = zel::driver::Device::open(emulator, "/dev/zel0");
  if (!device) return state.SkipWithError(device.error().message().c_str());
  auto session = zel::driver::HostSession::create(*device, bench_exchange());
  if (!session) return state.SkipWithError(session.error().message().c_str());
  if (auto started = session->start(); !started)
    return state.SkipWithError(started.error().message().c_str());
  session->set_poll_interval(std::chrono::nanoseconds::zero());

  LogToFile log(state.range(0));
  const std::vector<std::uint8_t> input(64, 0x3C);
  std::int64_t iteration = 0;
  for (auto _ : state) {
    auto output = session->invoke("run", input);
    if (!output) return state.SkipWithError(output.error().message().c_str());
    benchmark::DoNotOptimize(output->data());
    log.empty_now_and_then(state, ++iteration);
  }
}

void BM_LogEvent(benchmark::State& state) {
  LogToFile log(state.range(0), state.range(1) != 0);
  const std::string name = "run";
  std::uint32_t command = 1;
  std::int64_t iteration = 0;
  for (auto _ : state) {
    if (zel::log::enabled(zel::log::Level::kInfo, "zel_driver")) {
      zel::log::emit(zel::log::Level::kInfo, "zel_driver", "invoking host exchange call",
                     {{"call", name}, {"command", command}, {"phases", 4u}});
    }
    benchmark::DoNotOptimize(command);
    log.empty_now_and_then(state, ++iteration);
  }
}

const bool kRegistered = [] {
  for (std::int64_t logging : {kWarnOnly, kInfoColourText, kInfoText, kInfoJson}) {
    benchmark::RegisterBenchmark("BM_InvokeLogged", BM_InvokeLogged)
        ->ArgName("logging")
        ->Arg(logging);
  }
  for (std::int64_t destination : {0, 1}) {
    for (std::int64_t logging : {kInfoColourText, kInfoJson}) {
      benchmark::RegisterBenchmark("BM_LogEvent", BM_LogEvent)
          ->ArgNames({"logging", "destination"})
          ->Args({logging, destination});
    }
  }
  return true;
}();

}  // namespace
