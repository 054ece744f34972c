// Register traffic through the emulated accelerator, beside the same accesses through the
// Linux port on ordinary memory, so that results read as the emulator's cost per access.

#include <benchmark/benchmark.h>

#include <vector>

#include "zel/driver/linux_device_port.hpp"
#include "zel/emulator/emulator.hpp"

namespace {

using zel::emulator::Emulator;

// A fresh device opened and given back, as each test and each configuration fuzz input makes
// one: the register file's cost comes with it.
void BM_EmulatorCreate(benchmark::State& state) {
  const auto settings = *zel::emulator::parse_emulator_settings("clock=virtual");
  for (auto _ : state) {
    Emulator emulator(settings);
    const int fd = *emulator.open("/dev/zel0");
    std::byte* window = *emulator.map(fd, zel::driver::kRegisterWindowSize);
    benchmark::DoNotOptimize(emulator.load32(window, 0x2000));
    emulator.unmap(window, zel::driver::kRegisterWindowSize);
    emulator.close(fd);
  }
}
BENCHMARK(BM_EmulatorCreate);

// A host wait polls one register with loads: the emulator's hot path.
void BM_LinuxPortLoad(benchmark::State& state) {
  std::vector<std::uint32_t> memory(zel::driver::kRegisterWindowSize / 4);
  zel::driver::LinuxDevicePort port;
  auto* window = reinterpret_cast<std::byte*>(memory.data());
  for (auto _ : state) benchmark::DoNotOptimize(port.load32(window, 0x3030));
}
BENCHMARK(BM_LinuxPortLoad);

void BM_EmulatorLoad(benchmark::State& state) {
  Emulator emulator(*zel::emulator::parse_emulator_settings("clock=virtual"));
  const int fd = *emulator.open("/dev/zel0");
  std::byte* window = *emulator.map(fd, zel::driver::kRegisterWindowSize);
  for (auto _ : state) benchmark::DoNotOptimize(emulator.load32(window, 0x3030));
  emulator.unmap(window, zel::driver::kRegisterWindowSize);  // the port's audit wants both back
  emulator.close(fd);
}
BENCHMARK(BM_EmulatorLoad);

// One handshake: the host writes 1, the device answers, the host sees 0.
void BM_EmulatorHandshake(benchmark::State& state) {
  Emulator emulator(*zel::emulator::parse_emulator_settings("clock=virtual"));
  const int fd = *emulator.open("/dev/zel0");
  std::byte* window = *emulator.map(fd, zel::driver::kRegisterWindowSize);
  for (auto _ : state) {
    emulator.store32(window, 0x3030, 1);
    benchmark::DoNotOptimize(emulator.load32(window, 0x3030));
  }
  emulator.unmap(window, zel::driver::kRegisterWindowSize);
  emulator.close(fd);
}
BENCHMARK(BM_EmulatorHandshake);

}  // namespace
