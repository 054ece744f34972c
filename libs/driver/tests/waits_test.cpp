// HSP marks and the polled waits, on the emulator's virtual clock: no test waits for real time.

#include <gtest/gtest.h>

#include <cstring>

#include "emulated_device.hpp"
#include "zel/log/capture.hpp"

namespace zel::driver {
namespace {

using namespace std::chrono_literals;
using testing::concat;
using testing::open_emulated;
using Trace = std::vector<std::string>;

// Each accepted mark is one store to 0x302c followed by one load of it; marks above 0xFFFF fail
// before any register access.
TEST(SetMark, WritesMarksUpTo16BitsAndReadsThemBack) {
  struct Case {
    std::uint32_t mark;
    Trace trace;
  };
  const Case cases[] = {
      {0, {"store 0x302c 0x0", "load 0x302c"}},
      {0xFFFF, {"store 0x302c 0xffff", "load 0x302c"}},
      {0x10000, {}},
      {0xFFFFFFFF, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mark);
    auto emulated = open_emulated();
    auto marked = emulated.device.set_mark(c.mark);
    // An empty expected trace stands for a rejected mark: the device must report it out of range
    // and touch no register.
    if (c.trace.empty()) {
      ASSERT_FALSE(marked);
      EXPECT_EQ(marked.error(), DriverError::invalid("HSP mark out of range"));
    } else {
      EXPECT_TRUE(marked);
    }
    EXPECT_EQ(emulated.trace(), c.trace);
  }
}

TEST(WaitMarkPoll, ReadsUntilTheDeadlineWithoutPollingNeedlessly) {
  struct Case {
    const char* what;
    std::uint32_t register_offset;
    std::uint32_t register_value;  // as the device holds it
    std::uint32_t expected;
    std::chrono::nanoseconds timeout;
    const char* error;  // empty on success
    Trace trace;
  };
  // The trace records each clock read as "now". A zero or negative timeout is over at the first
  // check, so a mismatch costs one load and one more clock read. "upper half ignored" passes
  // because only the low 16 bits are compared, and the 0x10000 case can never match since the
  // register then reads back as 0. Bad offsets fail after the first clock read and before any
  // load.
  const Case cases[] = {
      {"already expected with a zero timeout", 0x3030, 0, 0, 0ns, "", {"now", "load 0x3030"}},
      {"upper half ignored", 0x3030, 0xFFFF0000, 0, 0ns, "", {"now", "load 0x3030"}},
      {"mark register", 0x302C, 7, 7, 10s, "", {"now", "load 0x302c"}},
      {"zero timeout and another value", 0x3030, 5, 0, 0ns,
       "device timeout: HSP register 0x3030: expected 0, observed 5",
       {"now", "load 0x3030", "now"}},
      {"negative timeout counts as zero", 0x3030, 5, 0, -1s,
       "device timeout: HSP register 0x3030: expected 0, observed 5",
       {"now", "load 0x3030", "now"}},
      {"expected value beyond 16 bits", 0x302C, 0x10000, 0x10000, 0ns,
       "device timeout: HSP register 0x302c: expected 65536, observed 0",
       {"now", "load 0x302c", "now"}},
      {"unaligned register", 0x3031, 0, 0, 10s, "invalid device data: configuration offset 0x3031",
       {"now"}},
      {"register beyond the window", 0x80000, 0, 0, 10s,
       "invalid device data: configuration offset 0x80000", {"now"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto emulated = open_emulated("clock=virtual", /*trace_clock=*/true);
    // Only the 0x80000 case skips the poke, since that register lies outside the window the wait
    // must reject.
    if (c.register_offset <= 0x7FFFC) emulated.emulator->poke(c.register_offset, c.register_value);
    int polls = 0;
    auto waited = emulated.device.wait_mark_poll(c.register_offset, c.expected, c.timeout,
                                                 [&] { ++polls; });
    if (*c.error == '\0') {
      EXPECT_TRUE(waited) << waited.error().message();
    } else {
      ASSERT_FALSE(waited);
      EXPECT_EQ(waited.error().message(), c.error);
    }
    // Every case ends at its first read, either matching or already past its deadline, so no case
    // reaches the poll callback.
    EXPECT_EQ(polls, 0);
    EXPECT_EQ(emulated.trace(), c.trace);
  }
}

// On a clock that no register load advances, a zero timeout is already over at the first read:
// the register is read exactly once, and the poll callback never runs.
TEST(WaitMarkPoll, ZeroTimeoutReadsOnceEvenWhenReadsTakeNoTime) {
  // With a load time of zero, reading the register never moves the virtual clock, so the wait's
  // deadline check alone must end a zero-timeout wait.
  emulator::EmulatorSettings settings;
  settings.clock = emulator::ClockKind::kVirtual;
  settings.virtual_load_time = 0ns;
  auto port = std::make_shared<emulator::Emulator>(settings);
  auto device = Device::open(port, "/dev/zel0");
  ASSERT_TRUE(device) << device.error().message();
  port->poke(0x3030, 5);
  port->enable_trace(/*with_clock=*/true);
  int polls = 0;
  // A wait that polled on would end only here, with a success the test refuses.
  auto waited = device->wait_mark_poll(0x3030, 0, 0ns, [&] {
    // Clearing the register on the third poll would let a wait that kept polling succeed, which
    // the assertions below would catch.
    if (++polls == 3) port->poke(0x3030, 0);
  });
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), DriverError::timeout("HSP register 0x3030: expected 0, observed 5"));
  EXPECT_EQ(polls, 0);
  EXPECT_EQ(port->trace(), (Trace{"now", "load 0x3030", "now"}));
}

TEST(WaitMarkPoll, TraceEventsOnlyWhenTraceIsEnabled) {
  {
    auto emulated = open_emulated();
    // At trace level a successful wait logs exactly two events: the start of the wait with its
    // parameters, and the observed value.
    log::ScopedCapture capture(log::Level::kTrace);
    ASSERT_TRUE(emulated.device.wait_mark_poll(0x3030, 0, 10s, [] {}));
    const auto& events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, log::Level::kTrace);
    EXPECT_EQ(events[0].target, "zel_driver");
    EXPECT_EQ(events[0].message, "waiting for HSP mark");
    const std::vector<log::CapturedField> waiting{{"register", std::string("0x3030")},
                                                  {"expected", std::uint64_t{0}},
                                                  {"timeout_ms", std::uint64_t{10000}}};
    EXPECT_EQ(events[0].fields, waiting);
    EXPECT_EQ(events[1].message, "observed HSP mark");
    const std::vector<log::CapturedField> observed{{"register", std::string("0x3030")},
                                                   {"observed", std::uint64_t{0}}};
    EXPECT_EQ(events[1].fields, observed);
  }
  {
    // The waiting event comes before the register check.
    auto emulated = open_emulated();
    log::ScopedCapture capture(log::Level::kTrace);
    // A 1500 us timeout is logged as 1 ms, so timeout_ms truncates rather than rounds. The
    // unaligned register fails the wait after only the waiting event has been logged.
    ASSERT_FALSE(emulated.device.wait_mark_poll(0x3031, 1, 1500us, [] {}));
    EXPECT_EQ(capture.messages(), Trace{"waiting for HSP mark"});
    EXPECT_EQ(capture.events()[0].field("register"), log::FieldValue{std::string("0x3031")});
    EXPECT_EQ(capture.events()[0].field("timeout_ms"), log::FieldValue{std::uint64_t{1}});
  }
  {
    auto emulated = open_emulated();
    // At debug level neither a successful nor a failing wait emits an event.
    log::ScopedCapture capture(log::Level::kDebug);
    ASSERT_TRUE(emulated.device.wait_mark_poll(0x3030, 0, 10s, [] {}));
    ASSERT_FALSE(emulated.device.wait_mark_poll(0x3031, 0, 10s, [] {}));
    EXPECT_TRUE(capture.events().empty());
  }
}

TEST(WaitMark, SleepsBetweenReadsUntilTheDeadline) {
  // The stall setting keeps the device from answering the mark, so 0x302c keeps reading 1.
  auto emulated = open_emulated("clock=virtual,stall=302c@0");
  ASSERT_TRUE(emulated.device.set_mark(1));
  emulated.emulator->clear_trace();
  emulated.emulator->enable_trace(/*with_clock=*/true);
  auto waited = emulated.device.wait_mark(0x302C, 0, 250us);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), DriverError::timeout("HSP register 0x302c: expected 0, observed 1"));
  const Trace poll{"now", "sleep 100000ns", "load 0x302c"};
  // After the first read, the checks near 0, 100 and 200 us fall before the 250 us deadline, so
  // three 100000 ns sleeps and reads follow, and the check after the third read, past 300 us, ends
  // the wait.
  EXPECT_EQ(emulated.trace(), concat({{"now", "load 0x302c"}, poll, poll, poll, {"now"}}));
}

TEST(WaitMark, TenSecondTimeoutExpiresOnTheVirtualClock) {
  auto emulated = open_emulated("clock=virtual,stall=302c@0");
  emulated.emulator->disable_trace();
  // The mark 0x1234 appears as 4660 in the timeout message, which prints the observed value in
  // decimal.
  ASSERT_TRUE(emulated.device.set_mark(0x1234));
  const auto start = emulated.device.now();
  auto waited = emulated.device.wait_mark(0x302C, 0, 10s);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(),
            DriverError::timeout("HSP register 0x302c: expected 0, observed 4660"));
  const auto elapsed = emulated.device.now() - start;
  EXPECT_GE(elapsed, 10s);
  // The upper bound checks that sleeping between reads does not overshoot a 10 s deadline by a
  // whole millisecond.
  EXPECT_LT(elapsed, 10s + 1ms);
}

TEST(WaitMark, SucceedsOnceTheDeviceAnswers) {
  auto emulated = open_emulated("clock=virtual,latency-us=1000");
  log::ScopedCapture capture(log::Level::kTrace);
  ASSERT_TRUE(emulated.device.set_mark(3));
  const auto start = emulated.device.now();
  int polls = 0;
  // Each poll sleeps 100 us, so a device answering after 1000 us is seen after about ten polls.
  // The bounds of 9 and 10 allow for the time taken by the reads themselves.
  ASSERT_TRUE(emulated.device.wait_mark_poll(0x302C, 0, 10s, [&] {
    ++polls;
    emulated.device.sleep(100us);
  }));
  EXPECT_GE(emulated.device.now() - start, 990us);
  EXPECT_GE(polls, 9);
  EXPECT_LE(polls, 10);
  EXPECT_EQ(capture.messages(), (Trace{"waiting for HSP mark", "observed HSP mark"}));
}

TEST(WaitMarkPoll, BusyPollingStillReachesTheDeadline) {
  auto emulated = open_emulated();
  emulated.emulator->disable_trace();
  emulated.emulator->poke(0x3030, 1);
  const auto start = emulated.device.now();
  int polls = 0;
  // The callback never sleeps, so only the time the wait's own reads take on the virtual clock can
  // carry it to the 1 ms deadline.
  auto waited = emulated.device.wait_mark_poll(0x3030, 0, 1ms, [&] { ++polls; });
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), DriverError::timeout("HSP register 0x3030: expected 0, observed 1"));
  EXPECT_GE(emulated.device.now() - start, 1ms);
  EXPECT_GT(polls, 0);
}

// Streams a 1024-byte bootloader to the autoloader and starts the command that takes it: the
// busy bit then reads 1 until the device finishes the command.
void start_autoloader_command(Device& device) {
  // The device loads its tiles only once initialized and configured.
  ASSERT_TRUE(device.initialize());
  // Twelve bytes starting with the seven-character tag and zero-filled after it.
  std::vector<std::byte> empty_configuration(12, std::byte{0});
  std::memcpy(empty_configuration.data(), "ZELCFG1", 7);
  ASSERT_TRUE(device.replay_configuration(empty_configuration));
  device.store32(0x2068, 0);
  // 256 stores of 4-byte words make up the 1024-byte bootloader announced below.
  for (int word = 1; word <= 256; ++word) {
    device.store32(0x2070, 0);
    // Reading the control register after every 32 words keeps the stream paced.
    if (word % 32 == 0) (void)device.load32(0x2068);  // the stream is paced
  }
  // The low bits carry the 1024-byte length of the streamed bootloader.
  device.store32(0x206C, 0x02000000 | 1024);
  device.store32(0x2068, 0x0010013F);
}

TEST(WaitAutoloader, WaitsForTheBusyBitToClear) {
  struct Case {
    const char* settings;
    bool start_command;
    const char* error;  // empty on success
    std::chrono::nanoseconds min_elapsed;
  };
  // With no command started the busy bit is already clear. With 500 us of latency the wait lasts
  // that long. A device that stays busy makes the wait time out after 2 s.
  const Case cases[] = {
      {"clock=virtual", false, "", 0ns},
      {"clock=virtual,latency-us=500", true, "", 500us},
      {"clock=virtual,autoloader-busy", true, "hardware autoloader", 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    auto emulated = open_emulated(c.settings);
    if (c.start_command) start_autoloader_command(emulated.device);
    emulated.emulator->disable_trace();
    emulated.emulator->clear_trace();
    const auto start = emulated.device.now();
    auto waited = emulated.device.wait_autoloader();
    if (*c.error == '\0') {
      EXPECT_TRUE(waited) << waited.error().message();
    } else {
      ASSERT_FALSE(waited);
      EXPECT_EQ(waited.error(), DriverError::timeout(c.error));
    }
    const auto elapsed = emulated.device.now() - start;
    EXPECT_GE(elapsed, c.min_elapsed);
    EXPECT_LT(elapsed, c.min_elapsed + 1ms);
    // A correct wait must leave the emulator without a recorded fault.
    EXPECT_FALSE(emulated.emulator->fault_reason());
  }
}

TEST(WaitAutoloader, ReadsTheControlRegisterAndSleepsBetweenReads) {
  auto emulated = open_emulated("clock=virtual,latency-us=150");
  start_autoloader_command(emulated.device);
  emulated.emulator->clear_trace();
  emulated.emulator->enable_trace(/*with_clock=*/true);
  ASSERT_TRUE(emulated.device.wait_autoloader());
  const Trace poll{"now", "sleep 100000ns", "load 0x2068"};
  // A 150 us latency is covered by the first read and two 100 us sleeps, the second read still
  // finding the busy bit set.
  EXPECT_EQ(emulated.trace(), concat({{"now", "load 0x2068"}, poll, poll}));
}

}  // namespace
}  // namespace zel::driver
