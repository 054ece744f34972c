// The emulated tiles, driven by hand as a host would drive them, so that every check of the
// autoloader and the secondary loaders can be provoked with exactly one thing wrong.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>

#include "emulator_fixture.hpp"
#include "zel/driver/host_buffer.hpp"
#include "zel/driver/loader.hpp"
#include "zel/driver/tile_frame.hpp"
#include "zel/log/capture.hpp"

namespace zel::emulator::testing {
namespace {

constexpr std::uint32_t kControl = 0x2068;
constexpr std::uint32_t kParameter = 0x206c;
constexpr std::uint32_t kData = 0x2070;
constexpr std::uint32_t kMark = 0x302c;

// Public helpers, so that the rows of a table can drive the device.
class EmulatedTiles : public OpenedDevice {
 public:
  using OpenedDevice::load;
  using OpenedDevice::store;

  void SetUp() override { open_device(settings_from("clock=virtual")); }

  // Streams `words` words and runs the stream command with `parameter`.
  void stream(std::size_t words, std::uint32_t parameter) {
    store(kControl, 0);
    for (std::uint32_t w = 0; w < words; ++w) store(kData, 0xb0070000 + w);
    store(kParameter, parameter);
    store(kControl, 0x0010013f);
  }
  // Gives tiles 0 to tiles - 1 a 1024-byte bootloader.
  void bootload(std::size_t tiles) {
    stream(256, 0x02000400);
    (void)load(kControl);
    store(kParameter, 0x0209c001);
    store(kControl, static_cast<std::uint32_t>((tiles - 1) << 9 | 0x13f));
    (void)load(kControl);
  }

  // Attaches a transport buffer of `length` bytes under id 0.
  void attach_transport(std::size_t length = driver::kTransportBufferSize) {
    transport.emplace(*driver::HostBuffer::allocate(length));
    ASSERT_EQ(attach(0, transport->data(), transport->size()), 0);
  }
  std::uint8_t* buffer() { return reinterpret_cast<std::uint8_t*>(transport->data()); }
  void put_word(std::size_t offset, std::uint32_t value) { std::memcpy(buffer() + offset, &value, 4); }
  std::uint32_t word(std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, buffer() + offset, 4);
    return value;
  }

  // Writes the batch of tiles first..first + 63 with images of `image_bytes` bytes, as the loader
  // lays it out. Returns the offset of each descriptor's first frame.
  std::vector<std::size_t> write_batch(std::uint32_t first, std::size_t image_bytes = 1500) {
    std::memset(buffer(), 0, transport->size());
    std::vector<std::size_t> offsets;
    std::size_t next = 4096;
    for (std::uint32_t i = 0; i < 64; ++i) {
      std::vector<std::uint8_t> image(image_bytes);
      std::iota(image.begin(), image.end(), static_cast<std::uint8_t>(first + i));
      const auto framed = *driver::frame_tile(first + i, image);
      put_word(8 * i, static_cast<std::uint32_t>(next));
      put_word(8 * i + 4, static_cast<std::uint32_t>(framed.size() / 1024));
      std::memcpy(buffer() + next, framed.data(), framed.size());
      offsets.push_back(next);
      next += framed.size();
    }
    return offsets;
  }
  void write_sentinel() { std::memset(buffer(), 0xff, transport->size()); }

  // Hands the buffer over; true when the device answered.
  bool offer(std::uint32_t mark = 1) {
    store(kMark, mark);
    return load(kMark) == 0;
  }

  std::optional<driver::HostBuffer> transport;
};

TEST_F(EmulatedTiles, MarkIsAPlainHspRegisterBeforeTheTilesHoldTheBootloader) {
  EXPECT_EQ(emulator->tile_state(), TileState::kReset);
  EXPECT_TRUE(offer(5));
  EXPECT_EQ(emulator->fault_reason(), std::nullopt);
}

TEST_F(EmulatedTiles, TakesBatchesKeepsImagesAndStartsTheApplication) {
  bootload(128);
  ASSERT_EQ(emulator->tile_state(), TileState::kLoading);
  EXPECT_EQ(emulator->bootloaded_tiles(), 128u);
  EXPECT_EQ(emulator->tile_bootloader().size(), 1024u);
  EXPECT_EQ(emulator->tile_bootloader()[0], 0x00);
  EXPECT_EQ(emulator->tile_bootloader()[3], 0xb0);
  attach_transport();
  for (std::uint32_t first : {0u, 64u}) {
    write_batch(first);
    ASSERT_TRUE(offer()) << emulator->fault_reason().value_or("");
  }
  EXPECT_EQ(emulator->loaded_batches(), 2u);
  const auto image = emulator->tile_image(70);
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->size(), 2 * 992u);  // whole payloads, as the frames delivered them
  std::vector<std::uint8_t> expected(2 * 992, 0);
  std::iota(expected.begin(), expected.begin() + 1500, std::uint8_t{70});
  EXPECT_TRUE(std::ranges::equal(*image, expected));
  EXPECT_EQ(emulator->tile_image(128), std::nullopt);

  write_sentinel();
  ASSERT_TRUE(offer());
  EXPECT_EQ(emulator->tile_state(), TileState::kRunning);
  EXPECT_EQ(emulator->fault_reason(), std::nullopt);
  EXPECT_EQ(emulator->loaded_tiles().size(), 128u);
}

// Each row breaks one thing in the first batch of 64 tiles of 1500-byte images (two frames each).
TEST_F(EmulatedTiles, ProtocolViolationsOfABatchFaultTheDeviceNamingTheFrame) {
  struct Case {
    const char* name;
    std::function<void(EmulatedTiles&, const std::vector<std::size_t>&)> corrupt;
    std::string reason;
  };
  const Case cases[] = {
      {"frame index", [](auto& t, auto& at) { t.put_word(at[3] + 1024, 5); },
       "bootloader batch 0 descriptor 3 frame 1: frame index 5"},
      {"tile number", [](auto& t, auto& at) { t.put_word(at[3] + 1024 + 4, 9); },
       "bootloader batch 0 descriptor 3 frame 1: names tile 9, but the descriptor's first frame names tile 3"},
      {"last-frame flag missing", [](auto& t, auto& at) { t.put_word(at[7] + 1024 + 8, 0); },
       "bootloader batch 0 descriptor 7 frame 1: last-frame word 0x0, expected 0x8000000"},
      {"last-frame flag early", [](auto& t, auto& at) { t.put_word(at[7] + 8, 0x08000000); },
       "bootloader batch 0 descriptor 7 frame 0: last-frame word 0x8000000, expected 0x0"},
      {"trailer", [](auto& t, auto& at) { t.buffer()[at[63] + 1024 + 1023] = 0xfe; },
       "bootloader batch 0 descriptor 63 frame 1: trailer is not 16 bytes of 0xff"},
      {"descriptor offset", [](auto& t, auto&) { t.put_word(8 * 2, t.word(8 * 2) + 1024); },
       "bootloader batch 0 descriptor 2: frames at offset 9216, not at 8192 where the previous tile's frames end"},
      {"no frames", [](auto& t, auto&) { t.put_word(8 * 63 + 4, 0); },
       "bootloader batch 0 descriptor 63: 0 frames; an image takes 1 to 643 frames, ending at or before 0xe7bb0"},
      {"644 frames", [](auto& t, auto&) { t.put_word(8 * 63 + 4, 644); },
       "bootloader batch 0 descriptor 63: 644 frames; an image takes 1 to 643 frames, ending at or before 0xe7bb0"},
      {"tile without bootloader", [](auto& t, auto& at) { t.put_word(at[5] + 4, 64); },
       "bootloader batch 0 descriptor 5 frame 0: tile 64 holds no bootloader; the autoloader gave 64 tiles"},
      {"tile twice",
       [](auto& t, auto& at) {
         t.put_word(at[5] + 4, 4);
         t.put_word(at[5] + 1024 + 4, 4);
       },
       "bootloader batch 0 descriptor 5 frame 0: tile 4 is loaded twice"},
      {"sentinel byte", [](auto& t, auto&) { std::memset(t.buffer(), 0xff, 4096), t.buffer()[100] = 0; },
       "execute sentinel: descriptor area byte 100 is 0x0, not 0xff"},
      {"sentinel before the tiles have images", [](auto& t, auto&) { t.write_sentinel(); },
       "execute sentinel after 0 of 64 tiles received their images"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_device(settings_from("clock=virtual"));
    bootload(64);
    attach_transport();
    const auto offsets = write_batch(0);
    c.corrupt(*this, offsets);
    log::ScopedCapture capture(log::Level::kWarn);
    EXPECT_FALSE(offer());
    EXPECT_EQ(emulator->fault_reason(), c.reason);
    const auto warnings = capture.with_message("emulated accelerator fault");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].target, "zel_emulator");
    EXPECT_EQ(warnings[0].field("reason"), log::FieldValue(c.reason));
    emulator->sleep(std::chrono::seconds(10));
    EXPECT_EQ(load(kMark), 1u);  // a faulted device never answers
  }
}

TEST_F(EmulatedTiles, MarksThatHandOverNothingValidFaultTheDevice) {
  bootload(64);
  EXPECT_FALSE(offer());
  EXPECT_EQ(emulator->fault_reason(), "mark 1 without a transport buffer of at least 4096 bytes attached under id 0");

  open_device(settings_from("clock=virtual"));
  bootload(64);
  attach_transport();
  write_batch(0);
  store(kMark, 0);  // a host clearing the register hands over nothing
  EXPECT_EQ(emulator->fault_reason(), std::nullopt);
  EXPECT_FALSE(offer(2));
  EXPECT_EQ(emulator->fault_reason(),
            "mark 2 while the tiles wait for their images; the secondary loaders take only 1");

  open_device(settings_from("clock=virtual"));
  bootload(64);
  attach_transport();
  write_batch(0);
  ASSERT_TRUE(offer());
  EXPECT_FALSE(offer());
  EXPECT_EQ(emulator->fault_reason(), "bootloader batch 1: all 64 tiles already hold their images");

  // A buffer too short for its frames: the device's reads stay inside the attachment.
  open_device(settings_from("clock=virtual"));
  bootload(64);
  attach_transport(64 * 1024);
  std::memset(buffer(), 0, 64 * 1024);
  for (std::uint32_t i = 0; i < 64; ++i) {
    put_word(8 * i, 4096 + 2048 * i);
    put_word(8 * i + 4, 2);
  }
  std::vector<std::uint8_t> image(1500, 1);
  for (std::uint32_t i = 0; i < 30; ++i) driver::write_tile_frames({buffer() + 4096 + 2048 * i, 2048}, i, image);
  EXPECT_FALSE(offer());
  EXPECT_EQ(emulator->fault_reason(),
            "bootloader batch 0 descriptor 30: 2 frames at offset 65536 leave the transport buffer");
}

TEST_F(EmulatedTiles, AutoloaderProtocolViolationsFaultTheDevice) {
  struct Case {
    const char* name;
    std::function<void(EmulatedTiles&)> drive;
    std::string reason;
  };
  const Case cases[] = {
      {"stream parameter", [](auto& t) { t.stream(256, 0x02000800); },
       "autoloader stream command with parameter 0x2000800, expected 0x2000400 for 1024 streamed bytes"},
      {"partial block", [](auto& t) { t.stream(250, 0x020003e8); },
       "autoloader stream command after 1000 streamed bytes, not 1 to 4 blocks of 1024"},
      {"empty stream", [](auto& t) { t.stream(0, 0x02000000); },
       "autoloader stream command after 0 streamed bytes, not 1 to 4 blocks of 1024"},
      {"stream too long", [](auto& t) { t.stream(1025, 0x02001004); }, "autoloader stream exceeds 4096 bytes"},
      {"copy without stream",
       [](auto& t) {
         t.store(kControl, 0);
         t.store(kParameter, 0x0209c001);
         t.store(kControl, 0x7f3f);
       },
       "autoloader copy command 0x7f3f without a streamed bootloader"},
      {"copy parameter",
       [](auto& t) {
         t.stream(512, 0x02000800);
         (void)t.load(kControl);
         t.store(kParameter, 0x0209c001);
         t.store(kControl, 0x7f3f);
       },
       "autoloader copy command with parameter 0x209c001, expected 0x209c002"},
      {"unknown command", [](auto& t) { t.store(kControl, 0x100); }, "unknown autoloader command 0x100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_device(settings_from("clock=virtual"));
    c.drive(*this);
    EXPECT_EQ(emulator->fault_reason(), c.reason);
    emulator->sleep(std::chrono::seconds(3));
    EXPECT_EQ(load(kControl) & 0x100, 0x100u);  // the command never finishes
    EXPECT_EQ(emulator->tile_state(), TileState::kReset);
  }
}

TEST_F(EmulatedTiles, AutoloaderTakesNothingWhileACommandRuns) {
  for (const bool data : {true, false}) {
    open_device(settings_from("clock=virtual,latency-us=100"));
    stream(256, 0x02000400);
    if (data) {
      store(kData, 7);
      EXPECT_EQ(emulator->fault_reason(), "autoloader data 0x7 stored while a command runs");
    } else {
      store(kControl, 0);
      EXPECT_EQ(emulator->fault_reason(), "autoloader control 0x0 stored while a command runs");
    }
  }
}

}  // namespace
}  // namespace zel::emulator::testing
