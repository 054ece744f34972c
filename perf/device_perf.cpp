// The device's handshake wait, the host's hot path during calls, on the emulated accelerator:
// a bare handshake (store 1, one load seeing the answer) is the baseline; the waits add the
// deadline, the poll loop and the TRACE checks. With TRACE off the events must cost nothing
// measurable; with TRACE on each wait formats and hands over two events.

#include <benchmark/benchmark.h>

#include <memory>

#include "zel/driver/device.hpp"
#include "zel/emulator/emulator.hpp"
#include "zel/log/log.hpp"

namespace {

using namespace std::chrono_literals;
using zel::driver::Device;
namespace log = zel::log;

// Keeps every event up to `max_level` and drops it, so that only the emitting side is measured.
class DroppingReceiver final : public log::Receiver {
 public:
  explicit DroppingReceiver(log::Level max_level) : max_level_(max_level) {}
  log::Level max_level() const noexcept override { return max_level_; }
  bool accepts(log::Level, std::string_view) const noexcept override { return true; }
  void receive(const log::Event& event) noexcept override {
    benchmark::DoNotOptimize(event.fields.size());
  }

 private:
  log::Level max_level_;
};

// Installs a receiver for the benchmark's duration (none for level 0).
class ScopedReceiver {
 public:
  explicit ScopedReceiver(int level)
      : previous_(log::replace_receiver(
            level == 0 ? nullptr
                       : std::make_unique<DroppingReceiver>(static_cast<log::Level>(level)))) {}
  ~ScopedReceiver() { log::replace_receiver(std::move(previous_)); }

 private:
  std::unique_ptr<log::Receiver> previous_;
};

Device open_device() {
  auto emulator = std::make_shared<zel::emulator::Emulator>(
      *zel::emulator::parse_emulator_settings("clock=virtual"));
  return std::move(Device::open(emulator, "/dev/zel0")).value();
}

void BM_BareHandshake(benchmark::State& state) {
  Device device = open_device();
  for (auto _ : state) {
    device.store32(0x3030, 1);
    benchmark::DoNotOptimize(device.load32(0x3030));
  }
}
BENCHMARK(BM_BareHandshake);

// Argument: the receiver's level (0 none, 3 info, 5 trace).
void BM_HandshakeWait(benchmark::State& state) {
  ScopedReceiver receiver(static_cast<int>(state.range(0)));
  Device device = open_device();
  for (auto _ : state) {
    device.store32(0x3030, 1);
    benchmark::DoNotOptimize(device.wait_mark_poll(0x3030, 0, 10s, [] {}));
  }
}
BENCHMARK(BM_HandshakeWait)->Arg(0)->Arg(3)->Arg(5);

}  // namespace
