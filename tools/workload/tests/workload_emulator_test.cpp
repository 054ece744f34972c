// A written workload put onto the emulated accelerator the way the benchmark does it.

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "workload_fixture.hpp"
#include "zel/driver/device.hpp"
#include "zel/driver/host_session.hpp"
#include "zel/driver/loader.hpp"
#include "zel/emulator/device_program.hpp"
#include "zel/emulator/emulator.hpp"

namespace zel::tools::testing {
namespace {

namespace fs = std::filesystem;

struct EmulatedCase {
  std::string storage;
  std::string tiles;
  std::string image_bytes = "0";  // --tile-image-bytes
  std::string last_batch_image_bytes = "0";  // --last-batch-image-bytes
  std::vector<std::string> more = {};        // further options
};

void PrintTo(const EmulatedCase& c, std::ostream* out) {
  *out << c.storage << " on " << c.tiles << " tiles of " << c.image_bytes << " image bytes, "
       << c.last_batch_image_bytes << " in the last batch";
  for (const std::string& option : c.more) *out << " " << option;
}

class WorkloadOnEmulator : public ::testing::TestWithParam<EmulatedCase> {
 protected:
  void SetUp() override {
    std::vector<std::string> args{dir().string(), "--storage", GetParam().storage, "--tiles", GetParam().tiles,
                                  "--invocations", "3", "--tile-image-bytes", GetParam().image_bytes,
                                  "--last-batch-image-bytes", GetParam().last_batch_image_bytes};
    args.insert(args.end(), GetParam().more.begin(), GetParam().more.end());
    const ToolResult result = run_tool(args);
    ASSERT_EQ(result.status, 0) << result.err;
    application = read_package(dir() / "application.pkg");
    emulator::EmulatorSettings settings;
    settings.clock = emulator::ClockKind::kVirtual;
    emulator = std::make_shared<emulator::Emulator>(settings);
    auto opened = driver::Device::open(emulator, "/dev/zel0");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    device.emplace(std::move(*opened));
    ASSERT_TRUE(device->initialize().has_value());
  }

  fs::path dir() const { return scratch.path() / "workload"; }

  // Replays the configuration image, loads the application with the exchange's startup mark and
  // applies the package's configuration writes, as the runtime does.
  void load() {
    const auto configuration = file_bytes(dir() / "device.cfg");
    const auto replayed = device->replay_configuration(std::as_bytes(std::span(configuration)));
    ASSERT_TRUE(replayed.has_value()) << replayed.error().message();
    const auto bootloader = file_bytes(dir() / "sdk/bin/zel/tile_bootloader_cc_zel21.elf");
    const auto loader = driver::Loader::create(*device, bootloader);
    ASSERT_TRUE(loader.has_value()) << loader.error().message();
    const auto loaded = loader->load(application, application.host_exchange.startup_mark);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message() << " / " << emulator->fault_reason().value_or("");
    for (const auto& write : application.device_config_writes) {
      ASSERT_TRUE(device->write_config(write.offset, write.value).has_value());
    }
  }

  ScratchDirectory scratch;
  package::Application application;
  std::shared_ptr<emulator::Emulator> emulator;
  std::optional<driver::Device> device;
};

TEST_P(WorkloadOnEmulator, LoadsOntoTheTilesWithItsDeviceProgram) {
  ASSERT_NO_FATAL_FAILURE(load());
  EXPECT_EQ(emulator->fault_reason(), std::nullopt);
  EXPECT_EQ(emulator->tile_state(), emulator::TileState::kRunning);
  EXPECT_EQ(emulator->loaded_tiles().size(), application.tiles.size());
  // A chosen image size is the tile's one segment, all of it in the package; the last batch's
  // tiles may have their own.
  const std::uint32_t chosen = std::stoul(GetParam().image_bytes);
  const std::uint32_t last_batch_chosen = std::stoul(GetParam().last_batch_image_bytes);
  for (const auto& tile : application.tiles) {
    const std::uint32_t size =
        tile.physical_tile + 64 >= application.tiles.size() && last_batch_chosen != 0 ? last_batch_chosen : chosen;
    if (size == 0) continue;
    ASSERT_EQ(tile.segments.size(), 1u);
    EXPECT_EQ(tile.segments[0].memory_size, size) << "tile " << tile.physical_tile;
    EXPECT_EQ(tile.segments[0].data.size(), size) << "tile " << tile.physical_tile;
  }
  // The configuration image's own registers were written, its HSP records were not.
  EXPECT_EQ(emulator->peek(0x1000), 3u);
  EXPECT_EQ(emulator->peek(0x100c), 0x80000000u);
  EXPECT_EQ(emulator->peek(0x1104), application.tiles.size() / 64);
  const auto image = emulator->tile_image(0);
  ASSERT_TRUE(image.has_value());
  const auto program = emulator::read_device_program(*image);
  ASSERT_TRUE(program.has_value()) << program.error();
  EXPECT_EQ(program->calls.size(), 2u);
  // The loader's final mark is the startup mark, which the program waits for.
  EXPECT_EQ(program->final_mark, application.host_exchange.startup_mark);
}

// The benchmark's road: the session starts, the initialize call carries the weights (streamed,
// collected without a closing handshake), and every inference of the run call gives exactly the
// reference output that the host computed on its own.
TEST_P(WorkloadOnEmulator, EveryInferenceGivesTheReferenceOutput) {
  ASSERT_NO_FATAL_FAILURE(load());
  const auto input = file_bytes(dir() / "data/input.bin");
  const auto weights = file_bytes(dir() / "data/weights.bin");
  const auto reference = file_bytes(dir() / "data/output.bin");

  auto session = driver::HostSession::create(*device, application.host_exchange);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  const auto started = session->start();
  ASSERT_TRUE(started.has_value()) << started.error().message() << " / " << emulator->fault_reason().value_or("");

  const auto initialize = session->invoke_streaming_deferred("initialize", weights);
  ASSERT_TRUE(initialize.has_value()) << initialize.error().message() << " / "
                                      << emulator->fault_reason().value_or("");
  const auto kept = session->collect(*initialize);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  // The device reports the length of the parameters it kept.
  std::vector<std::uint8_t> kept_length(8);
  for (std::size_t b = 0; b < 8; ++b) kept_length[b] = static_cast<std::uint8_t>(std::uint64_t{weights.size()} >> (8 * b));
  EXPECT_EQ(*kept, kept_length);

  session->set_poll_interval(std::chrono::nanoseconds{0});
  const std::uint32_t invocations = call_named(application, "run").invocations;
  ASSERT_EQ(invocations, 3u);
  for (std::uint32_t i = 0; i < invocations; ++i) {
    const auto output = session->invoke("run", input);
    ASSERT_TRUE(output.has_value()) << "inference " << i << ": " << output.error().message() << " / "
                                    << emulator->fault_reason().value_or("");
    EXPECT_EQ(*output, reference) << "inference " << i;
  }
  EXPECT_EQ(emulator->fault_reason(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Storage, WorkloadOnEmulator,
                         ::testing::Values(EmulatedCase{"prepared", "64"}, EmulatedCase{"streaming", "64"},
                                           EmulatedCase{"prepared", "128"}, EmulatedCase{"streaming", "128"},
                                           // every frame a tile's loader accepts: 643 of 992 bytes
                                           EmulatedCase{"streaming", "64", "637856"},
                                           // a last batch shorter than the two before it, and a final
                                           // mark other than the batch count
                                           EmulatedCase{"prepared", "192", "40000", "256", {"--startup-mark", "9"}}),
                         [](const auto& info) {
                           std::string name = info.param.storage + "_" + info.param.tiles + "_tiles_" +
                                              info.param.image_bytes + "_image_bytes";
                           if (info.param.last_batch_image_bytes != "0") {
                             name += "_last_batch_" + info.param.last_batch_image_bytes;
                           }
                           for (const std::string& option : info.param.more) {
                             for (const char ch : option) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace zel::tools::testing
