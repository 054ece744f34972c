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

// The autoloader's control, parameter and data registers, and the HSP mark register through which
// the host hands over the transport buffer.
constexpr std::uint32_t kControl = 0x2068;
constexpr std::uint32_t kParameter = 0x206c;
constexpr std::uint32_t kData = 0x2070;
constexpr std::uint32_t kMark = 0x302c;

// Public helpers, so that the rows of a table can drive the device.
class EmulatedTiles : public OpenedDevice {
 public:
  using OpenedDevice::load;
  using OpenedDevice::store;

  // Every test starts with a device that is open and brought up; tests that need a fresh device
  // call open_ready again.
  void SetUp() override { open_ready(); }

  // Opens a device ready for its tiles to be loaded.
  void open_ready(std::string_view settings = "clock=virtual") {
    open_device(settings_from(settings));
    bring_up();
  }

  // Streams `words` words, reading the control register after every 32nd as the stream is
  // paced, and runs the stream command with `parameter`.
  void stream(std::size_t words, std::uint32_t parameter) {
    // Control is cleared before the data words. Each word is 0xb0070000 plus its index, so the
    // first word's little-endian bytes are 00 00 07 b0. The command 0x0010013f is stored only
    // after the parameter.
    store(kControl, 0);
    for (std::uint32_t w = 0; w < words; ++w) {
      store(kData, 0xb0070000 + w);
      if ((w + 1) % 32 == 0) (void)load(kControl);
    }
    store(kParameter, parameter);
    store(kControl, 0x0010013f);
  }
  // Gives tiles 0 to tiles - 1 a 1024-byte bootloader.
  void bootload(std::size_t tiles) {
    // 256 words make the 1024-byte bootloader. The copy command puts tiles - 1 above bit 9: for 64
    // tiles, 63 << 9 | 0x13f is 0x7f3f, and for 128 tiles it is 0xff3f.
    stream(256, 0x02000400);
    wait_autoloader();
    store(kParameter, 0x0209c001);
    store(kControl, static_cast<std::uint32_t>((tiles - 1) << 9 | 0x13f));
    wait_autoloader();
  }
  void wait_autoloader() {
    // Polls at most 100 times, sleeping 10 us after each busy read, and then returns silently.
    // With a latency beyond about 1 ms, callers must wait on their own, as the patience test does.
    for (int polls = 0; polls < 100 && (load(kControl) & 0x100) != 0; ++polls) {
      emulator->sleep(std::chrono::microseconds(10));
    }
  }

  // Attaches a transport buffer of `length` bytes under id 0 and takes the exchange registers
  // over as the loader does: bank B and exchange control bits 1 and 10 held, bank A given back.
  void attach_transport(std::size_t length = 0x2842000) {
    // The default length, 0x2842000, is the one size the secondary loaders read; a shorter buffer
    // is refused when it is offered.
    transport.emplace(*driver::HostBuffer::allocate(length));
    store(0x3044, 0x800);
    ASSERT_EQ(attach(0, transport->data(), transport->size()), 0);
    // Bank B's eight registers are held at 0x07fffffa while bank A keeps its reset value 0x2. The
    // mask clears bits 1 and 10 of 0x2000, whose reset value 0x402 has exactly those bits set.
    for (std::uint32_t k = 0; k < 8; ++k) store(0x1b804 + 0x400 * k, 0x07fffffa);
    store(0x2000, load(0x2000) & 0xfffffbfd);
  }
  std::uint8_t* buffer() { return reinterpret_cast<std::uint8_t*>(transport->data()); }
  // memcpy lets the words sit at any offset without an aligned pointer cast.
  void put_word(std::size_t offset, std::uint32_t value) { std::memcpy(buffer() + offset, &value, 4); }
  std::uint32_t word(std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, buffer() + offset, 4);
    return value;
  }

  // Writes the batch of tiles first..first + 63 with images of `image_bytes` bytes (by default
  // the smallest image, 17 frames), as the loader lays it out. Returns the offset of each
  // descriptor's first frame.
  std::vector<std::size_t> write_batch(std::uint32_t first, std::size_t image_bytes = 16692) {
    // The whole buffer is zeroed first, because the device requires zero bytes after the
    // descriptors and after the last frame. The 64 eight-byte descriptors (frame offset, frame
    // count) take bytes 0 to 511, and frames begin at 4096.
    std::memset(buffer(), 0, transport->size());
    std::vector<std::size_t> offsets;
    std::size_t next = 4096;
    for (std::uint32_t i = 0; i < 64; ++i) {
      std::vector<std::uint8_t> image(image_bytes);
      // Image bytes count up from the tile number, truncated to 8 bits, so each tile's image is
      // told apart. Tile 70's image is 70, 71, 72, and so on.
      std::iota(image.begin(), image.end(), static_cast<std::uint8_t>(first + i));
      const auto framed = *driver::frame_tile(first + i, image);
      put_word(8 * i, static_cast<std::uint32_t>(next));
      // The frames are 1024 bytes each. A 16692-byte image takes 17 frames of 992 payload bytes,
      // so each tile advances `next` by 17408, and tile i starts at 4096 + 17408 i.
      put_word(8 * i + 4, static_cast<std::uint32_t>(framed.size() / 1024));
      std::memcpy(buffer() + next, framed.data(), framed.size());
      offsets.push_back(next);
      next += framed.size();
    }
    return offsets;
  }
  // A buffer filled entirely with 0xff is the execute sentinel, which starts the application once
  // every tile holds its image.
  void write_sentinel() { std::memset(buffer(), 0xff, transport->size()); }

  int request(unsigned long request, std::uintptr_t argument) { return emulator->ioctl(fd, request, argument); }

  // Hands the buffer over; true when the device answered.
  bool offer(std::uint32_t mark = 1) {
    store(kMark, mark);
    return load(kMark) == 0;
  }

  std::optional<driver::HostBuffer> transport;
};

TEST_F(EmulatedTiles, MarkIsAPlainHspRegisterBeforeTheTilesHoldTheBootloader) {
  // Before any bootloader, even a mark of 5 is answered without a fault.
  EXPECT_EQ(emulator->tile_state(), TileState::kReset);
  EXPECT_TRUE(offer(5));
  EXPECT_EQ(emulator->fault_reason(), std::nullopt);
}

TEST_F(EmulatedTiles, TakesBatchesKeepsImagesAndStartsTheApplication) {
  // Two batches of 64 cover the 128 bootloaded tiles; a third offer, the sentinel, moves the tiles
  // to running.
  bootload(128);
  ASSERT_EQ(emulator->tile_state(), TileState::kLoading);
  EXPECT_EQ(emulator->bootloaded_tiles(), 128u);
  EXPECT_EQ(emulator->tile_bootloader().size(), 1024u);
  // The stored bootloader starts with the first streamed word's bytes: byte 0 is 0x00 and byte 3
  // is 0xb0.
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
  // 17 whole payloads are 16864 bytes, so the 16692 image bytes are followed by 172 zero bytes of
  // padding.
  ASSERT_EQ(image->size(), 17 * 992u);  // whole payloads, as the frames delivered them
  std::vector<std::uint8_t> expected(17 * 992, 0);
  std::iota(expected.begin(), expected.begin() + 16692, std::uint8_t{70});
  EXPECT_TRUE(std::ranges::equal(*image, expected));
  // Only tiles 0 to 127 were bootloaded, so tile 128 has no image.
  EXPECT_EQ(emulator->tile_image(128), std::nullopt);

  write_sentinel();
  ASSERT_TRUE(offer());
  EXPECT_EQ(emulator->tile_state(), TileState::kRunning);
  EXPECT_EQ(emulator->fault_reason(), std::nullopt);
  EXPECT_EQ(emulator->loaded_tiles().size(), 128u);
}

// Each row breaks one thing in the first batch of 64 tiles of 16692-byte images (17 frames each,
// so tile i's frames begin at 4096 + 17408 i).
TEST_F(EmulatedTiles, ProtocolViolationsOfABatchFaultTheDeviceNamingTheFrame) {
  struct Case {
    const char* name;
    std::function<void(EmulatedTiles&, const std::vector<std::size_t>&)> corrupt;
    std::string reason;
  };
  // In a frame, the words at +0, +4, +8 and +12 hold the frame index, tile number, last-frame word
  // and a reserved word, and the last 16 bytes are the 0xff trailer. Moving descriptor 2 by 1024
  // gives 39936 instead of 4096 + 2 * 17408 = 38912. The last frame of tile 63 ends at 4096 + 64 *
  // 17408 = 1118208, and 0x2842000 - 1 is byte 42213375.
  const Case cases[] = {
      {"frame index", [](auto& t, auto& at) { t.put_word(at[3] + 1024, 5); },
       "bootloader batch 0 descriptor 3 frame 1: frame index 5"},
      {"tile number", [](auto& t, auto& at) { t.put_word(at[3] + 1024 + 4, 9); },
       "bootloader batch 0 descriptor 3 frame 1: names tile 9, but the descriptor's first frame names tile 3"},
      {"last-frame flag missing", [](auto& t, auto& at) { t.put_word(at[7] + 16 * 1024 + 8, 0); },
       "bootloader batch 0 descriptor 7 frame 16: last-frame word 0x0, expected 0x8000000"},
      {"last-frame flag early", [](auto& t, auto& at) { t.put_word(at[7] + 8, 0x08000000); },
       "bootloader batch 0 descriptor 7 frame 0: last-frame word 0x8000000, expected 0x0"},
      {"trailer", [](auto& t, auto& at) { t.buffer()[at[63] + 1024 + 1023] = 0xfe; },
       "bootloader batch 0 descriptor 63 frame 1: trailer is not 16 bytes of 0xff"},
      {"reserved header word", [](auto& t, auto& at) { t.put_word(at[9] + 2 * 1024 + 12, 2); },
       "bootloader batch 0 descriptor 9 frame 2: reserved header word 0x2, expected 0"},
      {"descriptor offset", [](auto& t, auto&) { t.put_word(8 * 2, t.word(8 * 2) + 1024); },
       "bootloader batch 0 descriptor 2: frames at offset 39936, not at 38912 where the previous tile's frames end"},
      {"no frames", [](auto& t, auto&) { t.put_word(8 * 63 + 4, 0); },
       "bootloader batch 0 descriptor 63: 0 frames; an image takes 17 frames (the smallest image, 16692 bytes) to "
       "643, ending at or before 0xe7bb0"},
      {"below the smallest image", [](auto& t, auto&) { t.put_word(8 * 63 + 4, 16); },
       "bootloader batch 0 descriptor 63: 16 frames; an image takes 17 frames (the smallest image, 16692 bytes) "
       "to 643, ending at or before 0xe7bb0"},
      {"644 frames", [](auto& t, auto&) { t.put_word(8 * 63 + 4, 644); },
       "bootloader batch 0 descriptor 63: 644 frames; an image takes 17 frames (the smallest image, 16692 bytes) "
       "to 643, ending at or before 0xe7bb0"},
      {"descriptor area after the descriptors", [](auto& t, auto&) { t.buffer()[4095] = 1; },
       "bootloader batch 0: descriptor area byte 4095 is not 0; the bytes after the 64 descriptors are zero"},
      {"leftover after the last frame", [](auto& t, auto&) { t.buffer()[4096 + 64 * 17408 + 5000] = 7; },
       "bootloader batch 0: transport buffer byte 1123208 is not 0; the bytes after the last frame at 1118208 are "
       "zero"},
      {"last byte of the buffer", [](auto& t, auto&) { t.buffer()[0x2842000 - 1] = 7; },
       "bootloader batch 0: transport buffer byte 42213375 is not 0; the bytes after the last frame at 1118208 "
       "are zero"},
      {"exchange control bit 10 set again", [](auto& t, auto&) { t.store(0x2000, 0x400); },
       "bootloader batch 0: exchange control 0x2000 reads 0x400; bits 1 and 10 are clear while the loader holds "
       "the exchange buffer registers"},
      {"bank A still taken over", [](auto& t, auto&) { t.store(0x6c04, 0x07fffffa); },
       "bootloader batch 0: exchange buffer register 0x6c04 (bank A) reads 0x7fffffa, expected 0x2 while the "
       "loader holds the exchange buffer registers"},
      {"bank B given back early", [](auto& t, auto&) { t.store(0x1d404, 0x20820a); },
       "bootloader batch 0: exchange buffer register 0x1d404 (bank B) reads 0x20820a, expected 0x7fffffa while "
       "the loader holds the exchange buffer registers"},
      {"tile without bootloader", [](auto& t, auto& at) { t.put_word(at[5] + 4, 64); },
       "bootloader batch 0 descriptor 5 frame 0: tile 64 holds no bootloader; the autoloader gave 64 tiles"},
      {"tile twice",
       [](auto& t, auto& at) {
         // Both frames of descriptor 5 are renamed to tile 4, so the descriptor stays
         // self-consistent and only the second load of tile 4 is reported.
         t.put_word(at[5] + 4, 4);
         t.put_word(at[5] + 1024 + 4, 4);
       },
       "bootloader batch 0 descriptor 5 frame 0: tile 4 is loaded twice"},
      {"sentinel byte", [](auto& t, auto&) { std::memset(t.buffer(), 0xff, 4096), t.buffer()[100] = 0; },
       "execute sentinel: transport buffer byte 100 is 0x0, not 0xff; the sentinel fills the whole buffer"},
      {"sentinel short of the buffer's end", [](auto& t, auto&) { t.write_sentinel(), t.buffer()[0x2842000 - 1] = 0; },
       "execute sentinel: transport buffer byte 42213375 is 0x0, not 0xff; the sentinel fills the whole buffer"},
      {"sentinel before the tiles have images", [](auto& t, auto&) { t.write_sentinel(); },
       "execute sentinel after 0 of 64 tiles received their images"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts over with 64 bootloaded tiles and a freshly written first batch, so the
    // row's corruption is the only thing wrong.
    open_ready();
    bootload(64);
    attach_transport();
    const auto offsets = write_batch(0);
    c.corrupt(*this, offsets);
    // Capture starts only now, so that warnings from setting up are not counted.
    log::ScopedCapture capture(log::Level::kWarn);
    EXPECT_FALSE(offer());
    EXPECT_EQ(emulator->fault_reason(), c.reason);
    const auto warnings = capture.with_message("emulated accelerator fault");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].target, "zel_emulator");
    EXPECT_EQ(warnings[0].field("reason"), log::FieldValue(c.reason));
    emulator->sleep(std::chrono::seconds(10));
    // Ten seconds later the mark still reads 1, so the fault also blocks any late answer.
    EXPECT_EQ(load(kMark), 1u);  // a faulted device never answers
  }
}

TEST_F(EmulatedTiles, MarksThatHandOverNothingValidFaultTheDevice) {
  bootload(64);
  // No transport buffer has been attached yet, so the mark hands over nothing.
  EXPECT_FALSE(offer());
  EXPECT_EQ(emulator->fault_reason(), "bootloader batch 0: mark 1 without a transport buffer attached under id 0");

  open_ready();
  bootload(64);
  attach_transport();
  write_batch(0);
  // The fault reason is still empty after a zero store; only a nonzero mark is taken as a
  // handover.
  store(kMark, 0);  // a host clearing the register hands over nothing
  EXPECT_EQ(emulator->fault_reason(), std::nullopt);
  // While the tiles wait for their images, the only mark accepted is 1.
  EXPECT_FALSE(offer(2));
  EXPECT_EQ(emulator->fault_reason(),
            "mark 2 while the tiles wait for their images; the secondary loaders take only 1");

  open_ready();
  bootload(64);
  attach_transport();
  write_batch(0);
  ASSERT_TRUE(offer());
  // The one batch already covered all 64 bootloaded tiles, so a second batch is refused.
  EXPECT_FALSE(offer());
  EXPECT_EQ(emulator->fault_reason(), "bootloader batch 1: all 64 tiles already hold their images");

  // The secondary loaders read a buffer of one size only; a shorter one is never read past.
  open_ready();
  bootload(64);
  // 65536 bytes are far short of 0x2842000, and the device refuses the buffer without reading it.
  attach_transport(64 * 1024);
  EXPECT_FALSE(offer());
  EXPECT_EQ(emulator->fault_reason(),
            "bootloader batch 0: transport buffer attached under id 0 with 65536 bytes; the secondary loaders read "
            "0x2842000");
}

// The device takes a mark when it answers it, after the latency: until then the mark and the
// buffer it hands over are the device's.
TEST_F(EmulatedTiles, AHostThatDoesNotWaitForTheAnswerIsCaught) {
  struct Case {
    const char* name;
    std::function<void(EmulatedTiles&)> meddle;
    std::string reason;
  };
  const Case cases[] = {
      {"a second mark", [](auto& t) { t.store(kMark, 1); },
       "mark 1 stored while the device still holds mark 1; the host stores a mark only after the device answered "
       "the previous one"},
      {"a frame rewritten", [](auto& t) { t.buffer()[4096 + 500] ^= 1; },
       "bootloader batch 0: the host wrote the transport buffer while the device held mark 1"},
      {"the sentinel written early", [](auto& t) { t.write_sentinel(); },
       "bootloader batch 0: the host wrote the transport buffer while the device held mark 1"},
      {"the transport buffer detached", [](auto& t) { EXPECT_EQ(t.request(kDetachHostBuffer, 0), 0); },
       "host buffer 0 detached 1 us after the host's store to HSP register 0x302c, which the device had not answered "
       "yet; the host waits 10 s for an answer before it gives up and takes its memory back"},
      {"every buffer detached", [](auto& t) { EXPECT_EQ(t.request(kDetachAllHostBuffers, 0), 0); },
       "host buffers detached 1 us after the host's store to HSP register 0x302c, which the device had not answered "
       "yet; the host waits 10 s for an answer before it gives up and takes its memory back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A 50 us latency leaves a window between the store and the answer in which each row meddles.
    // The 50 us sleep comes after bootload and before the transport buffer is attached.
    open_ready("clock=virtual,latency-us=50");
    bootload(64);
    emulator->sleep(std::chrono::microseconds(50));
    attach_transport();
    write_batch(0);
    store(kMark, 1);
    // This load costs 1 us, which is why the detach messages say "1 us after" the store.
    EXPECT_EQ(load(kMark), 1u);  // not answered yet
    // A row either writes the transport buffer, stores again, or detaches buffers before the
    // answer. After the latency the mark is still unanswered and the fault is recorded.
    c.meddle(*this);
    emulator->sleep(std::chrono::microseconds(50));
    EXPECT_EQ(load(kMark), 1u);
    EXPECT_EQ(emulator->fault_reason(), c.reason);
  }

  // Left alone for the latency, the same batch is taken.
  open_ready("clock=virtual,latency-us=50");
  bootload(64);
  emulator->sleep(std::chrono::microseconds(50));
  attach_transport();
  write_batch(0);
  store(kMark, 1);
  emulator->sleep(std::chrono::microseconds(50));
  EXPECT_EQ(load(kMark), 0u);
  EXPECT_EQ(emulator->fault_reason(), std::nullopt);
  EXPECT_EQ(emulator->loaded_batches(), 1u);
}

// A host may take the transport buffer back from a device that does not answer, once it has
// waited its 10 s for the answer, and not before.
TEST_F(EmulatedTiles, TheTransportBufferComesBackOnlyAfterTheHostsPatience) {
  // With a 20 s latency, a detach after waiting 10 s is allowed, while one after 9 s faults. The 9
  // s sleep plus the 1 us load gives the 9000001 us in the message.
  for (const auto& [waited, reason] :
       {std::pair{std::chrono::seconds(10), std::optional<std::string>()},
        std::pair{std::chrono::seconds(9),
                  std::optional<std::string>("host buffer 0 detached 9000001 us after the host's store to HSP "
                                             "register 0x302c, which the device had not answered yet; the host "
                                             "waits 10 s for an answer before it gives up and takes its memory "
                                             "back")}}) {
    SCOPED_TRACE(waited.count());
    // The autoloader steps are driven by hand here, because wait_autoloader gives up long before a
    // 20 s answer.
    open_ready("clock=virtual,latency-us=20000000");  // an answer after 20 s
    stream(256, 0x02000400);
    emulator->sleep(std::chrono::seconds(20));
    ASSERT_EQ(load(kControl) & 0x100, 0u);
    store(kParameter, 0x0209c001);
    // 63 << 9 | 0x13f gives 64 tiles their bootloader, as bootload(64) does.
    store(kControl, 63 << 9 | 0x13f);
    emulator->sleep(std::chrono::seconds(20));
    ASSERT_EQ(load(kControl) & 0x100, 0u);
    attach_transport();
    write_batch(0);
    store(kMark, 1);
    emulator->sleep(waited);
    EXPECT_EQ(load(kMark), 1u);
    // The detach returns 0 in both rows; only the recorded fault reason tells them apart.
    EXPECT_EQ(emulator->ioctl(fd, kDetachHostBuffer, 0), 0);
    EXPECT_EQ(emulator->fault_reason(), reason);
  }
}

TEST_F(EmulatedTiles, AutoloaderProtocolViolationsFaultTheDevice) {
  struct Case {
    const char* name;
    std::function<void(EmulatedTiles&)> drive;
    std::string reason;
  };
  // The byte count appears in the expected parameters: 0x2000400 for 1024 streamed bytes and
  // 0x20003e8 for 1000. A 1025-word stream faults as soon as it passes 4096 bytes. After 2048
  // bytes the copy command expects 0x209c002, not the 0x209c001 that bootload uses after 1024.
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
    open_ready();
    c.drive(*this);
    EXPECT_EQ(emulator->fault_reason(), c.reason);
    emulator->sleep(std::chrono::seconds(3));
    // After a fault the busy bit never clears and the tiles stay in reset, however long the host
    // waits.
    EXPECT_EQ(load(kControl) & 0x100, 0x100u);  // the command never finishes
    EXPECT_EQ(emulator->tile_state(), TileState::kReset);
  }
}

TEST_F(EmulatedTiles, AutoloaderTakesNothingWhileACommandRuns) {
  for (const bool data : {true, false}) {
    // With 100 us of latency, the stream command is still running when the store below comes, so
    // either store faults the device.
    open_ready("clock=virtual,latency-us=100");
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
