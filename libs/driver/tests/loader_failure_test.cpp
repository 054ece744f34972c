/*
 * These tests cover loads that fail on the emulated device set up by LoaderTest: refused
 * applications, bad tiles inside a batch, timed-out waits, a busy autoloader, a failing buffer
 * attach and an out-of-range final mark. Each test checks the error's kind and text and what the
 * emulator's trace, registers and attached buffers show afterwards. expect_released_after_attach
 * gathers the checks for every failure after the transport buffer was attached, with clean_up_tail
 * giving the port calls that must end the trace. mapped_bytes reads the process's address-space
 * size to show that the transport buffer's mapping does not outlive the load.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "loader_fixture.hpp"

namespace zel::driver {
namespace {

using namespace testing;

// The process's mapped address space in bytes, from /proc/self/status.
std::size_t mapped_bytes() {
  // VmSize is given in kB after the 7-character "VmSize:" prefix; stoull skips the spaces and
  // stops at " kB". For example, "VmSize:  123456 kB" gives 126418944 bytes.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  ADD_FAILURE() << "no VmSize in /proc/self/status";
  // The failure is already recorded; 0 only lets the caller go on.
  return 0;
}

// The last port calls of every load that got as far as attaching the transport buffer: the guard
// restores the exchange registers, then buffer id 0 is detached.
std::vector<std::string> clean_up_tail() {
  std::vector<std::string> tail;
  // Each bank is eight registers 0x400 apart: 0x5404 to 0x7004, then 0x1b804 to 0x1d404.
  for (std::uint32_t k = 0; k < 8; ++k) tail.push_back("store " + hex(0x5404 + 0x400 * k) + " 0x2");
  for (std::uint32_t k = 0; k < 8; ++k) tail.push_back("store " + hex(0x1b804 + 0x400 * k) + " 0x20820a");
  // The write to 0x2000 is read back before the detach, which is the last call.
  tail.insert(tail.end(), {"store 0x2000 0x402", "load 0x2000", "ioctl 0xc008ed0c 0"});
  return tail;
}

class LoaderFailureTest : public LoaderTest {
 protected:
  // Checks what every failed load leaves behind once the transport buffer was attached.
  void expect_released_after_attach() {
    const auto& trace = emulator->trace();
    // Attached exactly once with the transport buffer's size and detached exactly once; the ioctl
    // 0xed12 is never issued.
    EXPECT_EQ(count_of(trace, "ioctl 0xc008ed0b 0 0x2842000"), 1u);
    EXPECT_EQ(count_of(trace, "ioctl 0xc008ed0c 0"), 1u);
    EXPECT_EQ(count_of(trace, "ioctl 0xed12 0"), 0u);
    const auto tail = clean_up_tail();
    ASSERT_GE(trace.size(), tail.size());
    // The trace's last entries must equal the tail in order, so nothing may run after the detach.
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), trace.end() - static_cast<std::ptrdiff_t>(tail.size())));
    EXPECT_TRUE(emulator->attached_buffers().empty());
    // The register state is checked directly as well: the first register of one bank, the last of
    // the other and 0x2000 hold the restored values.
    EXPECT_EQ(emulator->peek(0x5404), 0x2u);
    EXPECT_EQ(emulator->peek(0x1d404), 0x20820au);
    EXPECT_EQ(emulator->peek(0x2000), 0x402u);
  }
};

// Refused before the device is told anything: nothing at all reaches it.
TEST_F(LoaderFailureTest, BadApplicationsAreRefusedBeforeTheDeviceIsTouched) {
  struct Case {
    const char* name;
    package::Application application;
    DriverError::Kind kind;
    std::string message;
  };
  auto duplicate = application_of(64);
  // Tiles from application_of have physical numbers equal to their index, so tile 9 now repeats
  // tile 8.
  duplicate.tiles[9].physical_tile = 8;
  // 65 is not a whole number of 64-tile batches. 2112 is 33 batches, one more than the 2048 tiles
  // a successful load shows, and it gets the same message.
  const Case cases[] = {
      {"no tiles", package::Application{}, DriverError::Kind::kPackage,
       "package error: invalid package: application has no tiles"},
      {"invalid", duplicate, DriverError::Kind::kPackage, "package error: invalid package: duplicate physical tile 8"},
      {"65 tiles", application_of(65), DriverError::Kind::kInvalid,
       "invalid device data: tile count is not complete loader batches"},
      {"2112 tiles", application_of(2112, 0x10, 0), DriverError::Kind::kInvalid,
       "invalid device data: tile count is not complete loader batches"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens a fresh emulator whose trace starts after the loader was created, so an
    // empty trace means the load reached the device with nothing.
    open();
    auto loaded = loader->load(c.application, 1);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), c.kind);
    EXPECT_EQ(loaded.error().message(), c.message);
    // Checked for every case, so none of these refusals may touch the device.
    EXPECT_TRUE(emulator->trace().empty());
  }
}

// Refused while a batch is filled: the failing batch never reaches the device, the batches
// before it did, and the transport buffer is released in order.
TEST_F(LoaderFailureTest, BadTilesAreRefusedBeforeTheirBatchIsHandedOver) {
  struct Case {
    const char* name;
    std::size_t tile;  // the tile of 128 that is changed
    std::vector<package::Segment> segments;
    std::string message;
  };
  // The addresses appear in decimal in the message: 311296 is 0x4C000 and 311328 is 0x4C020. 643 ×
  // 992 + 1 bytes needs one frame more than 643.
  const Case cases[] = {
      {"starts below", 3, {package::Segment{0x4C000, 0x100, 0, {}}},
       "invalid device data: tile 3 begins at Some(311296), not secondary-loader address 0x4c010"},
      {"starts above", 64, {package::Segment{0x4C020, 0x100, 0, {}}, package::Segment{0x50000, 0x10, 0, {}}},
       "invalid device data: tile 64 begins at Some(311328), not secondary-loader address 0x4c010"},
      {"no segments", 70, {}, "invalid device data: tile 70 begins at None, not secondary-loader address 0x4c010"},
      {"644 frames", 127, {package::Segment{0x4C010, 643 * 992 + 1, 0, {}}},
       "invalid device data: tile 127 application image needs 644 frames, but the secondary loader accepts at "
       "most 643; image ends beyond 0xe7bb0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    auto application = application_of(128);
    application.tiles[c.tile].segments = c.segments;
    auto loaded = loader->load(application, 1);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), DriverError::invalid(c.message.substr(std::string("invalid device data: ").size())));
    EXPECT_EQ(loaded.error().message(), c.message);
    // Each handed-over batch writes 1 to 0x302c once. The batches before the failing tile's are
    // sent: tile 3 is in batch 0, so none are, and tiles 64 to 127 are in batch 1, so one is.
    EXPECT_EQ(count_of(emulator->trace(), "store 0x302c 0x1"), c.tile / 64);
    EXPECT_EQ(emulator->loaded_batches(), c.tile / 64);
    EXPECT_EQ(emulator->fault_reason(), std::nullopt);
    expect_released_after_attach();
  }
}

// Every wait of the load gives up after 10 s of the device's clock and names its step; the
// display then shows the timeout prefix twice, and the wait's own error is no source.
TEST_F(LoaderFailureTest, WaitsTimeOutNamingTheirStep) {
  // 10 s in sleeps of at least 100 µs allows at most 100000 polls; the extra 100 give margin,
  // making 100100.
  const std::size_t polls_in_ten_seconds = 10'000'000 / 100 + 100;  // a 100 us sleep at least each
  struct Case {
    const char* name;
    std::string settings;
    std::size_t tiles;
    std::vector<std::uint32_t> scripted_mark_loads;
    std::string text;
  };
  std::vector<std::uint32_t> busy_before_sentinel{1, 0};  // batch 0: read back, then answered
  // Batch 0's wait reads 1 and then 0. After that, every read of 0x302c shows 1 for longer than
  // the timeout, so the wait before the sentinel is the one that gives up.
  busy_before_sentinel.resize(2 + polls_in_ten_seconds, 1);
  // In the last case the observed value 4660 is 0x1234, the final mark passed to load.
  const Case cases[] = {
      {"first batch", "stall=302c@0", 64, {}, "bootloader batch 0: device timeout: HSP register 0x302c: expected 0, observed 1"},
      {"second batch", "stall=302c@1", 128, {}, "bootloader batch 1: device timeout: HSP register 0x302c: expected 0, observed 1"},
      {"before the execute sentinel", "", 64, busy_before_sentinel,
       "before execute sentinel: device timeout: HSP register 0x302c: expected 0, observed 1"},
      {"execute sentinel", "stall=302c@1", 64, {}, "execute sentinel: device timeout: HSP register 0x302c: expected 0, observed 1"},
      {"initial synchronization", "stall=302c@2", 64, {},
       "application initial sync: device timeout: HSP register 0x302c: expected 0, observed 4660"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Extra settings are appended to the virtual clock, separated by a comma.
    open("clock=virtual" + (c.settings.empty() ? "" : "," + c.settings));
    if (!c.scripted_mark_loads.empty()) emulator->script_loads(0x302c, c.scripted_mark_loads);
    auto loaded = loader->load(application_of(c.tiles), 0x1234);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), DriverError::timeout(c.text));
    EXPECT_EQ(loaded.error().message(), "device timeout: " + c.text);
    // The timeout is the error itself, not a wrapper around a lower error.
    EXPECT_TRUE(loaded.error().source_chain().empty());
    // The virtual clock must have moved on by the full timeout before the load gives up.
    EXPECT_GE(emulator->now(), std::chrono::seconds(10));
    expect_released_after_attach();
  }
}

TEST_F(LoaderFailureTest, BusyAutoloaderTimesOutBeforeAnyBuffer) {
  open("clock=virtual,autoloader-busy");
  auto loaded = loader->load(application_of(64), 1);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), DriverError::timeout("hardware autoloader"));
  // The autoloader wait lasts at least 2 s of the device's clock, and the transport buffer is
  // never attached or detached.
  EXPECT_GE(emulator->now(), std::chrono::seconds(2));
  EXPECT_EQ(count_of(emulator->trace(), "ioctl 0xc008ed0b 0 0x2842000"), 0u);
  EXPECT_EQ(count_of(emulator->trace(), "ioctl 0xc008ed0c 0"), 0u);
}

TEST_F(LoaderFailureTest, FailedAttachIssuesNoDetachAndUnmapsTheBuffer) {
  open("clock=virtual,fail-ioctl=c008ed0b:12");
  // Measured after open, so the loader's own mappings are already counted.
  const std::size_t before = mapped_bytes();
  auto loaded = loader->load(application_of(64), 1);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), DriverError::io("attach host buffer", OsError{12}));
  const auto& trace = emulator->trace();
  EXPECT_EQ(trace.back(), "ioctl 0xc008ed0b 0 0x2842000");  // no detach, no guard
  EXPECT_EQ(count_of(trace, "ioctl 0xc008ed0c 0"), 0u);
  // Growth of less than one transport buffer means the buffer's mapping was released even though
  // the attach failed.
  EXPECT_LT(mapped_bytes(), before + kTransportBufferSize);
}

TEST_F(LoaderFailureTest, TransportBufferIsUnmappedOnEveryWayOut) {
  // One load succeeds and one times out in its first batch; both must leave no transport mapping
  // behind.
  for (const char* settings : {"clock=virtual", "clock=virtual,stall=302c@0"}) {
    SCOPED_TRACE(settings);
    open(settings);
    const std::size_t before = mapped_bytes();
    (void)loader->load(application_of(64), 1);
    EXPECT_LT(mapped_bytes(), before + kTransportBufferSize);
  }
}

TEST_F(LoaderFailureTest, FinalMarkOutOfRangeIsReturnedUnwrapped) {
  open();
  auto loaded = loader->load(application_of(64), 0x10000);
  ASSERT_FALSE(loaded.has_value());
  // The error is returned as an invalid-data error of its own, not wrapped in a step's name, and
  // clean-up still runs.
  EXPECT_EQ(loaded.error(), DriverError::invalid("HSP mark out of range"));
  expect_released_after_attach();
}

}  // namespace
}  // namespace zel::driver
