// Configuration replay and single configuration writes, against the emulator's trace.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "emulated_device.hpp"
#include "zel/log/capture.hpp"

namespace zel::driver {
namespace {

using testing::open_emulated;
using Trace = std::vector<std::string>;

// One record of a configuration image: a register offset and the value to store there.
struct Record {
  std::uint32_t offset;
  std::uint32_t value;
};

// This writes the low byte first, so 0x12345678 is appended as the bytes 78 56 34 12.
void append_le32(std::vector<std::byte>& bytes, std::uint32_t word) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(std::byte(word >> shift));
}

// A configuration image of these records; `count` overrides the record count of the header.
std::vector<std::byte> image(std::vector<Record> records,
                             std::optional<std::uint32_t> count = std::nullopt) {
  // The image layout is an 8-byte magic, a 32-bit record count, then 8 bytes per record. The
  // header is therefore 12 bytes, and an image with one record is 20 bytes.
  std::vector<std::byte> bytes;
  // The explicit length of 8 keeps the zero byte that ends the magic. A view built from the
  // literal alone would stop before that zero byte.
  for (char c : std::string_view("ZELCFG1\0", 8)) bytes.push_back(std::byte(c));
  // The count defaults to the number of records given. Overriding it lets a test make the header
  // disagree with the records that follow.
  append_le32(bytes, count.value_or(static_cast<std::uint32_t>(records.size())));
  for (const auto& record : records) {
    append_le32(bytes, record.offset);
    append_le32(bytes, record.value);
  }
  return bytes;
}

// Each of the two HSP registers is stored with zero and read back, 0x302c before 0x3030. This
// closes every replay that gets past the records.
const Trace kHspClears{"store 0x302c 0x0", "load 0x302c", "store 0x3030 0x0", "load 0x3030"};

std::uint64_t unsigned_field(const log::CapturedEvent& event, std::string_view name) {
  const auto value = event.field(name);
  // A missing field yields all ones, so it cannot accidentally match an expected count such as 0.
  // std::get throws if the field holds a value of another type.
  return value ? std::get<std::uint64_t>(*value) : ~std::uint64_t{0};
}

TEST(ReplayConfiguration, SkipsHspRecordsAndReadsExchangeControlAfterEachWrite) {
  auto emulated = open_emulated();
  log::ScopedCapture capture;
  // Of the five records, the two at the HSP offsets 0x302C and 0x3030 are skipped. The other three
  // are stored in order, and each store is followed by a load of 0x2000.
  ASSERT_TRUE(emulated.device.replay_configuration(
      image({{0x302C, 5}, {0x100, 7}, {0x3030, 1}, {0x7FFFC, 0xDEADBEEF}, {0x100, 8}})));
  const Trace expected{"store 0x100 0x7",         "load 0x2000",      "store 0x7fffc 0xdeadbeef",
                       "load 0x2000",             "store 0x100 0x8",  "load 0x2000",
                       "store 0x302c 0x0",        "load 0x302c",      "store 0x3030 0x0",
                       "load 0x3030"};
  EXPECT_EQ(emulated.trace(), expected);
  // Both writes to 0x100 are stored, and the later value 8 is the one left in the register.
  EXPECT_EQ(emulated.emulator->peek(0x100), 8u);

  const auto& events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::Level::kInfo);
  EXPECT_EQ(events[0].message, "replaying device configuration");
  // register_writes counts every record of the image, including the two HSP records that are not
  // written.
  EXPECT_EQ(unsigned_field(events[0], "register_writes"), 5u);
  EXPECT_EQ(events[1].level, log::Level::kDebug);
  EXPECT_EQ(events[1].message, "discarded captured HSP protocol writes");
  EXPECT_EQ(unsigned_field(events[1], "skipped_host_sync_writes"), 2u);
}

TEST(ReplayConfiguration, EmptyImageOnlyClearsTheHspRegisters) {
  auto emulated = open_emulated();
  log::ScopedCapture capture;
  ASSERT_TRUE(emulated.device.replay_configuration(image({})));
  EXPECT_EQ(emulated.trace(), kHspClears);
  const auto discarded = capture.with_message("discarded captured HSP protocol writes");
  ASSERT_EQ(discarded.size(), 1u);
  // The debug event is still logged when nothing was skipped, with a count of 0.
  EXPECT_EQ(unsigned_field(discarded[0], "skipped_host_sync_writes"), 0u);
}

TEST(ReplayConfiguration, RefusesMalformedImagesBeforeWritingAnything) {
  auto bad_magic = image({});
  // Byte 7 is the zero that ends the magic, so this image differs from a good one in that single
  // byte.
  bad_magic[7] = std::byte{'!'};
  auto short_image = image({});
  // Dropping the last byte of the count leaves 11 bytes, one short of the 12-byte header.
  short_image.pop_back();
  struct Case {
    const char* what;
    std::vector<std::byte> bytes;
    const char* error;
    std::optional<std::uint64_t> announced;  // register_writes of the INFO event, if emitted
  };
  // The first three cases fail the header check before the INFO event is logged. The last three
  // have a valid header, so the event announces the header's count before the size check refuses
  // the image.
  const Case cases[] = {
      {"11 bytes", short_image, "bad configuration image", std::nullopt},
      {"no zero after the magic", bad_magic, "bad configuration image", std::nullopt},
      {"empty", {}, "bad configuration image", std::nullopt},
      {"count beyond the records", image({{0x100, 1}}, 2), "bad configuration image size", 2},
      {"trailing bytes", image({{0x100, 1}}, 0), "bad configuration image size", 0},
      {"count whose size overflows 32 bits", image({{0x100, 1}, {0x104, 2}}, 0xFFFFFFFF),
       "bad configuration image size", 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto emulated = open_emulated();
    log::ScopedCapture capture;
    auto replayed = emulated.device.replay_configuration(c.bytes);
    ASSERT_FALSE(replayed);
    EXPECT_EQ(replayed.error(), DriverError::invalid(c.error));
    // All six cases leave the trace empty, so the whole image is checked before the first store.
    EXPECT_TRUE(emulated.trace().empty());
    const auto announced = capture.with_message("replaying device configuration");
    if (c.announced) {
      ASSERT_EQ(announced.size(), 1u);
      EXPECT_EQ(unsigned_field(announced[0], "register_writes"), *c.announced);
    } else {
      EXPECT_TRUE(announced.empty());
    }
  }
}

TEST(ReplayConfiguration, BadOffsetStopsTheReplayKeepingEarlierWrites) {
  struct Case {
    std::uint32_t offset;
    const char* error;
  };
  // 0x80000 is one word past 0x7FFFC, the highest accepted offset. 0x102 is not a multiple of 4.
  // 0xFFFFFFFC is aligned but far out of range.
  const Case cases[] = {
      {0x80000, "configuration offset 0x80000"},
      {0x102, "configuration offset 0x102"},
      {0xFFFFFFFC, "configuration offset 0xfffffffc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto emulated = open_emulated();
    auto replayed =
        emulated.device.replay_configuration(image({{0x100, 1}, {c.offset, 2}, {0x104, 3}}));
    ASSERT_FALSE(replayed);
    EXPECT_EQ(replayed.error(), DriverError::invalid(c.error));
    // The first record is stored and confirmed before the bad offset stops the replay. That store
    // is not undone, and neither the third record nor the HSP clears are issued.
    EXPECT_EQ(emulated.trace(), (Trace{"store 0x100 0x1", "load 0x2000"}));
  }
}

TEST(ReplayConfiguration, HspRegisterThatDoesNotClearFailsTheReplay) {
  struct Case {
    const char* settings;
    const char* error;
    Trace trace;
  };
  // The stuck setting makes that register read back 1 after the zero store. A stuck 0x302c stops
  // the replay before 0x3030 is touched, while a stuck 0x3030 shows the full clear sequence.
  const Case cases[] = {
      {"clock=virtual,stuck=302c", "HSP register 0x302c did not clear: observed 1",
       {"store 0x302c 0x0", "load 0x302c"}},
      {"clock=virtual,stuck=3030", "HSP register 0x3030 did not clear: observed 1", kHspClears},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    auto emulated = open_emulated(c.settings);
    log::ScopedCapture capture;
    auto replayed = emulated.device.replay_configuration(image({}));
    ASSERT_FALSE(replayed);
    EXPECT_EQ(replayed.error(), DriverError::invalid(c.error));
    EXPECT_EQ(emulated.trace(), c.trace);
    // The debug event about discarded writes is logged only after both HSP registers have cleared.
    EXPECT_TRUE(capture.with_message("discarded captured HSP protocol writes").empty());
  }
}

TEST(ReplayConfiguration, OnlyTheLowHalfOfAnHspRegisterMustClear) {
  auto emulated = open_emulated();
  // 0xABCD0000 has zero in its low 16 bits, so 0x302C counts as cleared. The low half of
  // 0x00010001 is 1, so 0x3030 fails and the error reports 1, not the whole word.
  emulated.emulator->script_loads(0x302C, {0xABCD0000});
  emulated.emulator->script_loads(0x3030, {0x00010001});
  auto replayed = emulated.device.replay_configuration(image({}));
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error(), DriverError::invalid("HSP register 0x3030 did not clear: observed 1"));
}

TEST(WriteConfig, StoresOnlyAtValidOffsets) {
  struct Case {
    std::uint32_t offset;
    const char* error;  // empty when the write is stored
  };
  // 0 and 0x7FFFC are the ends of the accepted range. 0x80000 lies past it, and 0x7FFFD and 0x102
  // are not multiples of 4.
  const Case cases[] = {
      {0x0, ""},
      {0x7FFFC, ""},
      {0x302C, ""},  // single writes are not filtered
      {0x80000, "configuration offset 0x80000"},
      {0x7FFFD, "configuration offset 0x7fffd"},
      {0x102, "configuration offset 0x102"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto emulated = open_emulated();
    auto written = emulated.device.write_config(c.offset, 0x5A);
    // An empty error string marks a case that must be stored, which the test detects from its
    // first character.
    if (*c.error == '\0') {
      EXPECT_TRUE(written);
      // A single write stores the value only; unlike a replayed record, it is not followed by a
      // load of 0x2000.
      EXPECT_EQ(emulated.trace(), Trace{fmt::format("store 0x{:x} 0x5a", c.offset)});
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), DriverError::invalid(c.error));
      EXPECT_TRUE(emulated.trace().empty());
    }
  }
}

}  // namespace
}  // namespace zel::driver
