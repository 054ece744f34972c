/*
 * These tests cover successful loads on the emulated device: the exact register and ioctl traffic,
 * the image each tile holds afterwards, tiles of several segments read from memory or a package
 * file, reordered tiles, reloading, a final mark of zero, the log events, and the transport
 * buffer's contents for each batch. They also cover the argument checks of initialize_tile_memory
 * and Loader::create. expected_trace rebuilds the traffic from the bootloader, the tile count and
 * the final mark. TransportWatcher is installed as the log receiver, so it reads the buffer
 * through the emulator's DMA at the moments the loader reports a batch or completion.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <filesystem>

#include "loader_fixture.hpp"
#include "zel/driver/tile_frame.hpp"
#include "zel/log/capture.hpp"
#include "zel/log/log.hpp"
#include "zel/tools/package_writer.hpp"

namespace zel::driver {
namespace {

using namespace testing;

// The exact device traffic of a load, from the autoloader to the last register restore.
std::vector<std::string> expected_trace(std::span<const std::uint8_t> bootloader, std::size_t tiles,
                                        std::uint32_t final_mark) {
  // The traffic begins by writing 0 to 0x2068; the bootloader words follow.
  std::vector<std::string> trace{"store 0x2068 0x0"};
  for (std::size_t i = 0; i < bootloader.size() / 4; ++i) {
    const std::uint8_t* b = bootloader.data() + 4 * i;
    // The bootloader goes to 0x2070 as little-endian words, with 0x2068 read back after every 32
    // words. A 1024-byte bootloader gives 256 stores and 8 loads.
    trace.push_back("store 0x2070 " + hex(static_cast<std::uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24)));
    if ((i + 1) % 32 == 0) trace.push_back("load 0x2068");
  }
  const auto length = static_cast<std::uint32_t>(bootloader.size());
  // The byte length and the length in KiB are each combined with a fixed high part. The 0x2068
  // value for 64 tiles is 64 × 512 − 193 = 32575, which is 0x7f3f. The transport buffer is
  // attached after 0x3044 is written.
  trace.insert(trace.end(), {"store 0x206c " + hex(length | 0x02000000), "store 0x2068 0x10013f", "load 0x2068",
                             "store 0x206c " + hex(length / 1024 | 0x0209c000),
                             "store 0x2068 " + hex(static_cast<std::uint32_t>(tiles * 512 - 193)), "load 0x2068",
                             "store 0x3044 0x800", "ioctl 0xc008ed0b 0 0x2842000", "load 0x2000"});
  auto bank = [&](std::uint32_t first, std::uint32_t value) {
    // Eight registers 0x400 apart, each given the same value.
    for (std::uint32_t k = 0; k < 8; ++k) trace.push_back("store " + hex(first + 0x400 * k) + " " + hex(value));
  };
  auto restore = [&] {
    bank(0x5404, 0x2);
    bank(0x1b804, 0x20820a);
    trace.insert(trace.end(), {"store 0x2000 0x402", "load 0x2000"});
  };
  // Both banks are first set to 0x07fffffa and 0x2000 is cleared. Then the first bank goes back to
  // 0x2 before any batch.
  bank(0x5404, 0x07fffffa);
  bank(0x1b804, 0x07fffffa);
  trace.insert(trace.end(), {"store 0x2000 0x0", "load 0x2000"});
  bank(0x5404, 0x2);
  for (std::size_t batch = 0; batch < tiles / 64; ++batch) {
    // Each batch is handed over by writing 1 to 0x302c and reading it twice.
    trace.insert(trace.end(), {"store 0x302c 0x1", "load 0x302c", "load 0x302c"});
  }
  // After the batches come the execute sentinel handshake and then the final mark's handshake.
  trace.insert(trace.end(), {"load 0x302c", "store 0x302c 0x1", "load 0x302c", "load 0x302c",
                             "store 0x302c " + hex(final_mark), "load 0x302c", "load 0x302c"});
  restore();  // after the initial synchronization
  // The register restore runs twice, once after the initial synchronization and once more from the
  // guard on the way out, before the detach.
  restore();  // the guard, on its way out
  trace.push_back("ioctl 0xc008ed0c 0");
  return trace;
}

TEST_F(LoaderTest, LoadsOneBatchWithTheExactDeviceTraffic) {
  open();
  const auto application = application_of(64);
  ASSERT_TRUE(loader->load(application, 0x1234).has_value());
  // The expectation is built from the loader's padded bootloader, not from the 1000 raw bytes.
  EXPECT_EQ(emulator->trace(), expected_trace(loader->bootloader(), 64, 0x1234));
  EXPECT_EQ(emulator->fault_reason(), std::nullopt);
  EXPECT_TRUE(emulator->attached_buffers().empty());
}

TEST_F(LoaderTest, TilesHoldTheirImagesAfterALoad) {
  struct Case {
    std::size_t tiles;
    std::uint32_t memory_size;
    std::uint32_t data_size;
  };
  const Case cases[] = {
      {64, 0x100, 0x80},           // padded to the smallest image: 17 frames
      {128, 16692, 16692},         // exactly the smallest image
      {64, 16693, 16000},          // one byte more: 17 frames still, the last one fuller
      {64, 643 * 992, 643 * 992},  // the largest image: 643 frames
      {2048, 0x4000, 0x4000},      // the most tiles: 32 batches
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tiles << " tiles of " << c.memory_size << " bytes");
    open();
    const auto application = application_of(c.tiles, c.memory_size, c.data_size);
    auto loaded = loader->load(application, 7);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(emulator->fault_reason(), std::nullopt);
    EXPECT_EQ(emulator->tile_state(), emulator::TileState::kRunning);
    EXPECT_EQ(emulator->bootloaded_tiles(), c.tiles);
    // Every tile received the same padded bootloader the loader holds.
    EXPECT_TRUE(std::ranges::equal(emulator->tile_bootloader(), loader->bootloader()));
    EXPECT_EQ(emulator->loaded_batches(), c.tiles / 64);
    ASSERT_EQ(emulator->loaded_tiles().size(), c.tiles);
    for (std::uint32_t tile = 0; tile < c.tiles; ++tile) {
      const auto held = emulator->tile_image(tile);
      ASSERT_TRUE(held.has_value()) << "tile " << tile;
      // The device's copy must match the package image padded to the smallest size and to whole
      // frame payloads.
      ASSERT_TRUE(std::ranges::equal(*held, expected_device_image(application, tile))) << "tile " << tile;
    }
  }
}

// Tiles of several segments (out of order, with gaps, with a segment without data), in memory
// and read from a package file, whose bytes stay in the file's mapping and are let go batch by
// batch as the device takes them: the device holds exactly the images tile_image builds, and the
// records read the same after the load.
TEST_F(LoaderTest, TilesOfSeveralSegmentsInMemoryOrFromAFileHoldTheirImages) {
  package::Application in_memory = application_of(128);
  for (auto& tile : in_memory.tiles) {
    const std::uint32_t n = tile.physical_tile;
    // Segment one lies above the secondary-loader address, segment two starts at it with a data
    // size that varies by n % 13, and segment three has no data. The images therefore differ in
    // length and hold gaps.
    tile.segments = {package::Segment{0x50000 + 0x100 * (n % 13), 0x3000, 0, tile_bytes(n + 1, 0x2345)},
                     package::Segment{kSecondaryLoaderAddress, 0x1000, 0, tile_bytes(n, 0x400 + 0x40 * (n % 13))},
                     package::Segment{0x4D010, 0x200, 0, {}}};
  }
  const auto path = std::filesystem::path(::testing::TempDir()) / "several_segments.pkg";
  ASSERT_TRUE(tools::PackageWriter(in_memory).write_file(path).has_value());
  auto from_file = package::Application::read(
      std::make_unique<package::FileInputStream>(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  std::filesystem::remove(path);
  ASSERT_TRUE(from_file.has_value()) << from_file.error().message();

  for (const package::Application* application : {&in_memory, &*from_file}) {
    open();
    auto loaded = loader->load(*application, 7);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(emulator->fault_reason(), std::nullopt);
    for (std::uint32_t tile = 0; tile < 128; ++tile) {
      ASSERT_TRUE(std::ranges::equal(*emulator->tile_image(tile), expected_device_image(in_memory, tile)))
          << "tile " << tile;
    }
    // The load must leave the application's records unchanged, whether they came from memory or
    // from the file.
    EXPECT_EQ(*application, in_memory);
  }
}

TEST_F(LoaderTest, PhysicalTileNumbersNeedNotFollowThePackageOrder) {
  open();
  auto application = application_of(128);
  // After reversing, index 0 holds physical tile 127. The images must follow the physical numbers,
  // not the package order.
  std::ranges::reverse(application.tiles);
  ASSERT_TRUE(loader->load(application, 7).has_value());
  for (std::uint32_t tile = 0; tile < 128; ++tile) {
    EXPECT_TRUE(std::ranges::equal(*emulator->tile_image(tile), expected_device_image(application, tile)));
  }
}

// A second load onto the same device starts over: the tiles hold only the new images.
TEST_F(LoaderTest, LoadingAgainReplacesEveryImage) {
  open();
  // The first load leaves 128 tiles of 40 frames. The second application has fewer and shorter
  // tiles, so leftovers would show.
  ASSERT_TRUE(loader->load(application_of(128, 40 * 992, 40 * 992), 7).has_value());
  auto second = application_of(64, 0x2000, 0x1800);
  for (auto& tile : second.tiles) {
    std::vector<std::uint8_t> changed(tile.segments[0].data.begin(), tile.segments[0].data.end());
    // Flipping the first byte makes each new image differ from what the same tile number held
    // before.
    changed[0] ^= 0xFF;
    tile.segments[0].data = std::move(changed);
  }
  ASSERT_TRUE(loader->load(second, 7).has_value());
  EXPECT_EQ(emulator->fault_reason(), std::nullopt);
  EXPECT_EQ(emulator->bootloaded_tiles(), 64u);
  ASSERT_EQ(emulator->loaded_tiles().size(), 64u);
  for (std::uint32_t tile = 0; tile < 64; ++tile) {
    EXPECT_TRUE(std::ranges::equal(*emulator->tile_image(tile), expected_device_image(second, tile)));
  }
}

TEST_F(LoaderTest, FinalMarkZeroSelectsTheBatchCount) {
  open();
  ASSERT_TRUE(loader->load(application_of(128), 0).has_value());
  // With two batches, mark zero writes the batch count 2. The value 1 is written three times: once
  // per batch and once for the execute sentinel.
  EXPECT_EQ(count_of(emulator->trace(), "store 0x302c 0x2"), 1u);
  EXPECT_EQ(count_of(emulator->trace(), "store 0x302c 0x1"), 3u);  // two batches, the execute sentinel
}

TEST_F(LoaderTest, ReportsTheLoadAndEachBatch) {
  open();
  log::ScopedCapture capture(log::Level::kDebug);
  auto application = application_of(128);
  // Tile 70 sits in the second batch, which grows by 3 frames.
  application.tiles[70].segments[0].memory_size = 20 * 992;  // 20 frames instead of 17
  ASSERT_TRUE(loader->load(application, 9).has_value());

  using log::FieldValue;
  const auto started = capture.with_message("loading application");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].level, log::Level::kInfo);
  EXPECT_EQ(started[0].target, "zel_driver");
  EXPECT_EQ(started[0].field("tile_count"), FieldValue(std::uint64_t{128}));
  EXPECT_EQ(started[0].field("final_mark"), FieldValue(std::uint64_t{9}));

  const auto batches = capture.with_message("submitting application tile batch");
  ASSERT_EQ(batches.size(), 2u);
  for (std::uint64_t b = 0; b < 2; ++b) {
    EXPECT_EQ(batches[b].level, log::Level::kDebug);
    EXPECT_EQ(batches[b].field("batch"), FieldValue(b));
    EXPECT_EQ(batches[b].field("first_tile"), FieldValue(64 * b));
  }
  // Each batch takes 4096 bytes of descriptors plus its frames: 4096 + 1088 × 1024 = 1118208 for
  // the first, and 4096 + 1091 × 1024 = 1121280 for the second.
  EXPECT_EQ(batches[0].field("transport_bytes"), FieldValue(std::uint64_t{4096 + 64 * 17 * 1024}));
  EXPECT_EQ(batches[1].field("transport_bytes"), FieldValue(std::uint64_t{4096 + (63 * 17 + 20) * 1024}));

  const auto done = capture.with_message("application loaded and initial synchronization completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].level, log::Level::kInfo);
  EXPECT_EQ(done[0].field("tile_count"), FieldValue(std::uint64_t{128}));
}

// Watches the transport buffer as the device is about to see it: when the loader reports a
// batch it is about to hand over, and when it reports the load done (the buffer still attached
// and holding the execute sentinel).
class TransportWatcher final : public log::Receiver {
 public:
  TransportWatcher(emulator::Emulator& emulator, const package::Application& application)
      : emulator_(emulator), application_(application) {}

  log::Level max_level() const noexcept override { return log::Level::kDebug; }
  // Only the driver's events are received, down to debug level, which is where the batch events
  // are logged.
  bool accepts(log::Level, std::string_view target) const noexcept override { return target == "zel_driver"; }
  void receive(const log::Event& event) noexcept override {
    if (event.message == "submitting application tile batch") {
      // Each batch event is checked against the layout for the next batch in order; handed_over
      // counts them.
      mismatched_batches += !matches(batch_layout(handed_over++));
    } else if (event.message == "application loaded and initial synchronization completed") {
      // When the load reports completion, the whole buffer must read 0xFF, which is the execute
      // sentinel.
      sentinel_matches = matches(std::vector<std::uint8_t>(kBufferBytes, 0xFF));
    }
  }

  std::size_t handed_over = 0;
  std::size_t mismatched_batches = 0;
  bool sentinel_matches = false;

 private:
  // The transport buffer's size, the smallest image and the frame layout, written out here
  // rather than taken from the loader, so that the expectation does not share its mistakes.
  static constexpr std::size_t kBufferBytes = 0x2842000;

  // The buffer of a batch as the layout describes it: built from nothing, every byte.
  std::vector<std::uint8_t> batch_layout(std::size_t batch) const {
    std::vector<std::uint8_t> buffer(kBufferBytes, 0);
    // The first 4096 bytes hold one 8-byte descriptor per tile: frame offset, then frame count.
    // Frames start right after that area.
    std::size_t next = 4096;
    for (std::size_t i = 0; i < 64; ++i) {
      const package::TileImage& tile = application_.tiles[64 * batch + i];
      auto image = application_.tile_image(tile.physical_tile).value();
      // Images shorter than 16692 bytes are padded to it, so every tile has at least 17 frames.
      image.resize(std::max<std::size_t>(image.size(), 16692));
      const std::size_t frames = (image.size() + 991) / 992;
      const std::uint32_t descriptor[2] = {static_cast<std::uint32_t>(next), static_cast<std::uint32_t>(frames)};
      std::memcpy(buffer.data() + 8 * i, descriptor, sizeof descriptor);
      for (std::size_t e = 0; e < frames; ++e) {
        std::uint8_t* frame = buffer.data() + next + 1024 * e;
        const std::uint32_t header[4] = {static_cast<std::uint32_t>(e), tile.physical_tile,
                                         e + 1 == frames ? 0x08000000u : 0u, 0};
        std::memcpy(frame, header, sizeof header);
        // Only the last frame can be short; the rest of its payload stays zero from the buffer's
        // initialization.
        const std::size_t payload = std::min<std::size_t>(992, image.size() - 992 * e);
        std::memcpy(frame + 16, image.data() + 992 * e, payload);
        std::memset(frame + 1008, 0xFF, 16);
      }
      next += 1024 * frames;
    }
    return buffer;
  }

  bool matches(const std::vector<std::uint8_t>& expected) const {
    // The comparison reads the emulator's view of buffer 0. A failed read counts as a mismatch.
    const auto seen = emulator_.dma(0, 0, kBufferBytes);
    return seen && std::memcmp(seen->data(), expected.data(), expected.size()) == 0;
  }

  emulator::Emulator& emulator_;
  const package::Application& application_;
};

// Each batch overwrites the one before; what a longer earlier batch left past a shorter later
// one must read as zero again, as if the whole buffer had been cleared.
TEST_F(LoaderTest, DeviceSeesEachBatchAsIfTheBufferWereRebuilt) {
  open();
  // Batch 0 uses 40 frames per tile, batch 1 the minimum 17 and batch 2 25. Each later batch is
  // shorter than batch 0, so bytes it leaves behind must read as zero.
  auto application = application_of(192, 40 * 992, 40 * 992);
  for (std::uint32_t tile = 64; tile < 192; ++tile) {
    const std::uint32_t size = tile < 128 ? 0x100 : 25 * 992;
    application.tiles[tile].segments[0] = package::Segment{kSecondaryLoaderAddress, size, 0, tile_bytes(tile, size)};
  }
  auto watcher = std::make_unique<TransportWatcher>(*emulator, application);
  // The reference is taken before ownership moves to the log, so the counts stay readable after
  // the receiver is swapped back.
  TransportWatcher& watched = *watcher;
  auto previous = log::replace_receiver(std::move(watcher));
  const auto loaded = loader->load(application, 5);
  // The previous receiver is put back before any assertion can end the test early.
  auto mine = log::replace_receiver(std::move(previous));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(watched.handed_over, 3u);
  EXPECT_EQ(watched.mismatched_batches, 0u);
  EXPECT_TRUE(watched.sentinel_matches);
}

TEST(InitializeTileMemory, RefusesBadArgumentsWithoutTouchingTheDevice) {
  auto emulator = std::make_shared<emulator::Emulator>(emulator::parse_emulator_settings("clock=virtual").value());
  auto device = Device::open(emulator, "/dev/zel0");
  ASSERT_TRUE(device.has_value());
  emulator->enable_trace();
  struct Case {
    std::size_t tiles;
    std::size_t bytes;
  };
  // The cases are zero tiles, 2049 tiles, no bytes, 1000 and 1028 bytes (not whole 1024-byte
  // blocks), and 5120 bytes (above 4096). All are refused with the same message.
  for (const Case& c : {Case{0, 1024}, Case{2049, 1024}, Case{64, 0}, Case{64, 1000}, Case{64, 5120}, Case{64, 1028}}) {
    SCOPED_TRACE(::testing::Message() << c.tiles << " tiles, " << c.bytes << " bytes");
    const std::vector<std::uint8_t> bootloader(c.bytes);
    auto initialized = device->initialize_tile_memory(c.tiles, bootloader);
    ASSERT_FALSE(initialized.has_value());
    EXPECT_EQ(initialized.error(), DriverError::invalid("invalid autoloader memory initialization"));
  }
  // The trace was enabled before the cases, so it shows that none of them reached the device.
  EXPECT_TRUE(emulator->trace().empty());
}

TEST(InitializeTileMemory, GivesEveryTileTheBootloader) {
  // This covers the extremes of 1 and 2048 tiles and of 1024 and 4096 bytes.
  for (std::size_t tiles : {std::size_t{1}, std::size_t{2048}}) {
    for (std::size_t bytes : {std::size_t{1024}, std::size_t{4096}}) {
      auto emulator = std::make_shared<emulator::Emulator>(emulator::parse_emulator_settings("clock=virtual").value());
      auto device = open_ready(emulator);
      ASSERT_TRUE(device.has_value());
      const auto bootloader = bootloader_code(bytes);
      ASSERT_TRUE(device->initialize_tile_memory(tiles, bootloader).has_value());
      EXPECT_EQ(emulator->fault_reason(), std::nullopt);
      // Initialization alone leaves the tiles loading; only a full load brings them to running.
      EXPECT_EQ(emulator->tile_state(), emulator::TileState::kLoading);
      EXPECT_EQ(emulator->bootloaded_tiles(), tiles);
      EXPECT_TRUE(std::ranges::equal(emulator->tile_bootloader(), bootloader));
    }
  }
}

TEST(LoaderCreate, TakesTheBootloaderWithoutTouchingTheDevice) {
  auto emulator = std::make_shared<emulator::Emulator>(emulator::parse_emulator_settings("clock=virtual").value());
  auto device = Device::open(emulator, "/dev/zel0");
  ASSERT_TRUE(device.has_value());
  emulator->enable_trace();
  auto loader = Loader::create(*device, tools::bootloader_elf(bootloader_code(1000)));
  ASSERT_TRUE(loader.has_value());
  auto expected = bootloader_code(1000);
  // The 1000 bytes of code are padded with zeros to one 1024-byte block.
  expected.resize(1024);
  EXPECT_TRUE(std::ranges::equal(loader->bootloader(), expected));

  // Raw bytes that are not an ELF file are refused as an ELF error. Neither call produces device
  // traffic.
  auto refused = Loader::create(*device, bootloader_code(100));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), DriverError::Kind::kElf);
  EXPECT_TRUE(emulator->trace().empty());
}

}  // namespace
}  // namespace zel::driver
