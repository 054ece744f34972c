// Loading 2048 tiles of 64 KiB images onto the emulated accelerator, beside a baseline that
// hands the device the same framed bytes with one copy each, so that results read as the
// loader's cost over the least any loader must do.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "zel/driver/buffer_attachments.hpp"
#include "zel/driver/exchange_buffer_guard.hpp"
#include "zel/driver/device.hpp"
#include "zel/driver/host_buffer.hpp"
#include "zel/driver/loader.hpp"
#include "zel/driver/tile_frame.hpp"
#include "zel/emulator/emulator.hpp"
#include "zel/package/application.hpp"
#include "zel/tools/elf_writer.hpp"

namespace {

namespace driver = zel::driver;
using zel::emulator::Emulator;

constexpr std::uint32_t kTiles = 2048;
constexpr std::uint32_t kImageBytes = 64 * 1024;

const zel::package::Application& application() {
  static const zel::package::Application loaded = [] {
    zel::package::Application built;
    for (std::uint32_t tile = 0; tile < kTiles; ++tile) {
      std::vector<std::uint8_t> code(kImageBytes);
      for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(tile + i * 7);
      built.tiles.push_back({tile, 0, 0, 0, {{driver::kSecondaryLoaderAddress, kImageBytes, 0, std::move(code)}}});
    }
    return built;
  }();
  return loaded;
}

const std::vector<std::uint8_t>& bootloader_file() {
  static const std::vector<std::uint8_t> file = zel::tools::bootloader_elf(std::vector<std::uint8_t>(1000, 0x5a));
  return file;
}

// An emulated device on the virtual clock, opened, initialized and configured by the driver as
// the runtime leaves it before a load.
struct EmulatedDevice {
  EmulatedDevice()
      : emulator(std::make_shared<Emulator>(*zel::emulator::parse_emulator_settings("clock=virtual"))),
        device(*driver::Device::open(emulator, "/dev/zel0")) {
    std::vector<std::byte> empty_configuration(12, std::byte{0});
    std::memcpy(empty_configuration.data(), "ZELCFG1", 7);
    if (!device.initialize() || !device.replay_configuration(empty_configuration)) std::abort();
  }
  std::shared_ptr<Emulator> emulator;
  driver::Device device;
};

void BM_LoadTilesOntoEmulator(benchmark::State& state) {
  EmulatedDevice emulated;
  const auto loader = *driver::Loader::create(emulated.device, bootloader_file());
  for (auto _ : state) {
    if (!loader.load(application(), 1)) state.SkipWithError("load failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kTiles * kImageBytes);
}
BENCHMARK(BM_LoadTilesOntoEmulator)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The contents of the transport buffer for each batch, framed ahead of time: descriptors, then
// the frames, up to the end of the last frame.
std::vector<std::vector<std::uint8_t>> framed_batches() {
  std::vector<std::vector<std::uint8_t>> batches;
  for (std::size_t first = 0; first < kTiles; first += driver::kTilesPerBatch) {
    std::vector<std::uint8_t> batch(driver::kDescriptorAreaSize);
    for (std::size_t i = 0; i < driver::kTilesPerBatch; ++i) {
      const auto n = static_cast<std::uint32_t>(first + i);
      const auto framed = *driver::frame_tile(n, *application().tile_image(n));
      const std::uint32_t descriptor[2] = {static_cast<std::uint32_t>(batch.size()),
                                           static_cast<std::uint32_t>(framed.size() / driver::kFrameSize)};
      std::memcpy(batch.data() + 8 * i, descriptor, sizeof descriptor);
      batch.insert(batch.end(), framed.begin(), framed.end());
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

// The least a load moves: every framed byte copied once into an attached buffer, and read once
// by the device's secondary loaders.
void BM_CopyFramedBytesOnceBaseline(benchmark::State& state) {
  EmulatedDevice emulated;
  const auto batches = framed_batches();
  const auto bootloader = driver::read_bootloader(bootloader_file()).value();
  auto transport = *driver::HostBuffer::allocate(driver::kTransportBufferSize);
  driver::BufferAttachments attached(emulated.device);
  emulated.device.store32(0x3044, 0x800);
  if (!attached.attach(0, transport.data(), transport.size())) state.SkipWithError("attach failed");
  // The secondary loaders take batches only while the exchange registers are held, as the loader
  // holds them.
  driver::ExchangeBufferGuard guard(emulated.device);
  guard.restore_bank_a();
  for (auto _ : state) {
    state.PauseTiming();
    (void)emulated.device.initialize_tile_memory(kTiles, bootloader);  // forgets the last load's images
    state.ResumeTiming();
    for (const auto& batch : batches) {
      std::memcpy(transport.data(), batch.data(), batch.size());
      emulated.device.store32(0x302c, 1);
      if (emulated.device.load32(0x302c) != 0) state.SkipWithError("batch refused");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kTiles * kImageBytes);
}
BENCHMARK(BM_CopyFramedBytesOnceBaseline)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The two parts of a load that the baseline leaves out, so that the load's time reads as the
// baseline plus these: the transport buffer's life (pinned, pre-faulted, zeroed, filled with
// the execute sentinel, unmapped) and the rebuilding of every tile's image from its segments.
void BM_LoadPartTransportBufferLifetime(benchmark::State& state) {
  for (auto _ : state) {
    auto transport = *driver::HostBuffer::allocate(driver::kTransportBufferSize);
    std::memset(transport.data(), driver::kExecuteSentinelByte, transport.size());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LoadPartTransportBufferLifetime)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_LoadPartTileImagesOfAllTiles(benchmark::State& state) {
  for (auto _ : state) {
    for (std::uint32_t n = 0; n < kTiles; ++n) benchmark::DoNotOptimize(application().tile_image(n));
  }
}
BENCHMARK(BM_LoadPartTileImagesOfAllTiles)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
