/*
 * Tests of the emulator's register file, its clock and its call trace, most of them driven through
 * the OpenedDevice fixture's load and store helpers on a mapped register window. The register
 * tests cover reset values, plain storage, faults from bad or unmapped accesses, HSP registers
 * that read back 0 once the configured latency has passed, the stuck, stall and autoloader-busy
 * injections, and scripted loads. A device fault keeps its first reason and stops every later
 * answer, so each fault case opens a fresh device. The clock and trace tests build their own
 * Emulator, mostly on the virtual clock, so that time moves only through sleeps and loads.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator_fixture.hpp"
#include "zel/emulator/emulator.hpp"
#include "zel/log/capture.hpp"

namespace zel::emulator {
namespace {

using namespace std::chrono_literals;
using testing::OpenedDevice;
using Strings = std::vector<std::string>;

// The tests use this register and kHandshake as HSP registers: a nonzero store is answered by the
// register reading 0 once the latency has passed.
constexpr std::uint32_t kMark = 0x302c;
constexpr std::uint32_t kHandshake = 0x3030;
// The tests treat bit 0x100 of this register as busy; it stays set until a command finishes.
constexpr std::uint32_t kAutoloaderControl = 0x2068;

using testing::settings_from;

// Adds nothing to OpenedDevice; open_device, load, store, window and emulator all come from the
// fixture.
class EmulatorRegisters : public OpenedDevice {};

TEST_F(EmulatorRegisters, HoldTheirResetValuesAndWhatTheHostStores) {
  open_device();
  // Expected reset value of the register at the start of the window, checked before anything is
  // stored.
  EXPECT_EQ(load(0x2000), 0x402u);
  // Eight registers at a 0x400 stride in each of two groups, each with its own reset value.
  for (std::uint32_t k = 0; k < 8; ++k) {
    EXPECT_EQ(load(0x5404 + 0x400 * k), 0x2u);
    EXPECT_EQ(load(0x1b804 + 0x400 * k), 0x20820au);
  }
  // 0x7fffc is the last aligned word of the 0x80000-byte window, so it is the highest offset a
  // load may use.
  EXPECT_EQ(load(0x7fffc), 0u);
  store(0x7fffc, 0xdeadbeef);
  store(0x100, 7);
  EXPECT_EQ(load(0x7fffc), 0xdeadbeefu);
  // peek reads the register directly, so the store to 0x100 is checked without another load.
  EXPECT_EQ(emulator->peek(0x100), 7u);
  EXPECT_FALSE(emulator->fault_reason().has_value());
}

// Each row fails one access in a different way. A failed load returns 0xffffffff, a failed store
// must not write, and either one records the fault reason and logs exactly one warning.
TEST_F(EmulatorRegisters, BadAccessIsADeviceFault) {
  struct Case {
    const char* what;
    std::uint32_t offset;
    bool through_window;
    bool is_load;
    std::string reason;
  };
  const Case kCases[] = {
      {"unaligned load", 0x3031, true, true, "unaligned register load at 0x3031"},
      {"unaligned store", 0x2002, true, false, "unaligned register store at 0x2002"},
      {"load beyond the window", 0x80000, true, true,
       "register load at 0x80000 beyond the register window"},
      {"store through a foreign pointer", 0x100, false, false,
       "register store at 0x100 outside the mapped register window"},
  };
  for (const auto& c : kCases) {
    // Reopened for each row, because a recorded fault would otherwise keep the first row's reason.
    open_device();
    log::ScopedCapture capture;
    std::byte other[8]{};
    std::byte* target = c.through_window ? window : other;
    if (c.is_load) {
      EXPECT_EQ(emulator->load32(target, c.offset), 0xffffffffu) << c.what;
    } else {
      emulator->store32(target, c.offset, 1);
      EXPECT_EQ(other[0], std::byte{0}) << c.what;
    }
    EXPECT_EQ(emulator->fault_reason(), c.reason) << c.what;
    const auto warnings = capture.with_message("emulated accelerator fault");
    ASSERT_EQ(warnings.size(), 1u) << c.what;
    EXPECT_EQ(warnings[0].level, log::Level::kWarn);
    EXPECT_EQ(warnings[0].target, "zel_emulator");
    EXPECT_EQ(warnings[0].field("reason"), log::FieldValue(c.reason));
  }
}

TEST_F(EmulatorRegisters, AccessAfterUnmapIsADeviceFault) {
  open_device();
  // Once the whole window is unmapped, even the aligned offset that read its reset value in the
  // first test faults.
  emulator->unmap(window, 0x80000);
  EXPECT_EQ(load(0x2000), 0xffffffffu);
  EXPECT_EQ(emulator->fault_reason(),
            "register load at 0x2000 outside the mapped register window");
}

// With 100 us of latency and 1 us per load, the store at t is first read at t+1. The sleep brings
// the clock to t+98, the next load reads at t+99 and still sees 1, and the load after it reads at
// t+100 and sees the answer.
TEST_F(EmulatorRegisters, HspAnswerIsVisibleAfterTheLatency) {
  open_device(settings_from("clock=virtual,latency-us=100"));
  for (const std::uint32_t offset : {kMark, kHandshake}) {
    const auto stored_at = emulator->now();
    store(offset, 1);
    EXPECT_EQ(load(offset), 1u);  // a load takes 1 us on the virtual clock
    emulator->sleep(97us);
    EXPECT_EQ(emulator->now(), stored_at + 98us);
    EXPECT_EQ(load(offset), 1u);  // at 99 us
    EXPECT_EQ(load(offset), 0u);  // at 100 us the answer is due, and visible
    // Storing 0 asks nothing of the device.
    store(offset, 0);
    EXPECT_EQ(load(offset), 0u);
  }
}

// Without latency, any nonzero value, 0xffff here, is answered by the very next load.
TEST_F(EmulatorRegisters, HspAnswerWithoutLatencyIsVisibleAtOnce) {
  open_device(settings_from("clock=virtual"));
  store(kMark, 0xffff);
  EXPECT_EQ(load(kMark), 0u);
}

TEST_F(EmulatorRegisters, StuckRegisterKeepsReadingOne) {
  // stuck=302c makes the register read 1 even before any store, whatever is stored and however
  // long the host waits.
  open_device(settings_from("clock=virtual,stuck=302c"));
  EXPECT_EQ(load(kMark), 1u);
  store(kMark, 0);
  EXPECT_EQ(load(kMark), 1u);
  store(kMark, 5);
  emulator->sleep(1s);
  EXPECT_EQ(load(kMark), 1u);
  store(kHandshake, 1);
  EXPECT_EQ(load(kHandshake), 0u);  // the other register still answers
}

TEST_F(EmulatorRegisters, StalledRegisterAnswersItsCountThenNeverAgain) {
  // stall=3030@2 allows this register two answers; the third store is never answered, even after
  // 10 s.
  open_device(settings_from("clock=virtual,stall=3030@2"));
  for (int answered = 0; answered < 2; ++answered) {
    store(kHandshake, 1);
    EXPECT_EQ(load(kHandshake), 0u);
  }
  store(kHandshake, 1);
  emulator->sleep(10s);
  EXPECT_EQ(load(kHandshake), 1u);
  store(kMark, 1);
  EXPECT_EQ(load(kMark), 0u);  // the stall is of one register only
}

TEST_F(EmulatorRegisters, StallAtZeroNeverAnswers) {
  // A count of 0 refuses even the first answer.
  open_device(settings_from("clock=virtual,stall=302c@0"));
  store(kMark, 1);
  emulator->sleep(10s);
  EXPECT_EQ(load(kMark), 1u);
}

TEST_F(EmulatorRegisters, AutoloaderCommandIsBusyUntilTheLatencyPassed) {
  open_device(settings_from("clock=virtual,latency-us=50"));
  // The autoloader is driven only after bring_up. Storing 0 to control first reads back 0 with no
  // command running.
  bring_up();
  store(kAutoloaderControl, 0);
  EXPECT_EQ(emulator->peek(kAutoloaderControl), 0u);
  // Streams 256 words to the data register at 0x2070 and reads control after every 32nd word, as
  // the stream is paced.
  for (int word = 1; word <= 256; ++word) {  // a 1024-byte bootloader, paced
    store(0x2070, 0);
    if (word % 32 == 0) (void)load(kAutoloaderControl);
  }
  store(0x206c, 0x02000400);
  store(kAutoloaderControl, 0x0010013f);
  // Right after the stream command, control still reads its stored value with bit 0x100 set. After
  // the 50 us latency that bit is clear: 0x0010013f becomes 0x0010003f.
  EXPECT_EQ(load(kAutoloaderControl), 0x0010013fu);
  emulator->sleep(50us);
  EXPECT_EQ(load(kAutoloaderControl), 0x0010003fu);
}

TEST_F(EmulatorRegisters, BusyAutoloaderNeverFinishes) {
  // autoloader-busy keeps bit 0x100 set even 10 s after the command.
  open_device(settings_from("clock=virtual,autoloader-busy"));
  bring_up();
  store(kAutoloaderControl, 0x0010013f);
  emulator->sleep(10s);
  EXPECT_EQ(load(kAutoloaderControl) & 0x100, 0x100u);
}

TEST_F(EmulatorRegisters, FaultStopsEveryAnswer) {
  // The mark stored before the fault is still pending when the fault comes, and it is never
  // answered. The second fault() keeps the first reason, and the later handshake and autoloader
  // command stay unanswered as well.
  open_device(settings_from("clock=virtual,latency-us=10"));
  store(kMark, 1);  // pending when the fault comes
  emulator->fault("tile 3 sent no trailer");
  emulator->fault("a later reason");
  store(kHandshake, 1);
  store(kAutoloaderControl, 0x13f);
  emulator->sleep(1s);
  EXPECT_EQ(load(kMark), 1u);
  EXPECT_EQ(load(kHandshake), 1u);
  EXPECT_EQ(load(kAutoloaderControl), 0x13fu);
  EXPECT_EQ(emulator->fault_reason(), "tile 3 sent no trailer");
}

TEST_F(EmulatorRegisters, ScriptedLoadsComeFirstThenTheRegister) {
  open_device();
  // The scripted values are returned one per load, in order, before loads fall back to the
  // register's stored value; peek always sees the stored value.
  emulator->script_loads(0x2000, {0xffffffff, 0x10000});
  emulator->poke(0x2000, 0x55);
  EXPECT_EQ(load(0x2000), 0xffffffffu);
  EXPECT_EQ(load(0x2000), 0x10000u);
  EXPECT_EQ(load(0x2000), 0x55u);
  EXPECT_EQ(emulator->peek(0x2000), 0x55u);
}

TEST(EmulatorClock, VirtualClockMovesOnlyBySleepsAndLoads) {
  EmulatorSettings settings = settings_from("clock=virtual");
  // The per-load cost is set to 3 us directly, so the test can tell a load's advance from a
  // store's, which is none.
  settings.virtual_load_time = 3us;
  Emulator emulator(settings);
  const int fd = *emulator.open("/dev/zel0");
  std::byte* window = *emulator.map(fd, 0x80000);
  const auto start = emulator.now();
  emulator.sleep(10s);
  EXPECT_EQ(emulator.now(), start + 10s);
  emulator.store32(window, 0x100, 1);
  EXPECT_EQ(emulator.now(), start + 10s);
  emulator.load32(window, 0x100);
  EXPECT_EQ(emulator.now(), start + 10s + 3us);
  emulator.unmap(window, 0x80000);
  emulator.close(fd);
}

// The clock saturates: adding the maximum duration after 10 s stops at nanoseconds::max(), and so
// does every later sleep.
TEST(EmulatorClock, VirtualClockStopsAtItsLargestValueInsteadOfWrapping) {
  Emulator emulator(settings_from("clock=virtual"));
  emulator.sleep(10s);
  emulator.sleep(std::chrono::nanoseconds::max());
  EXPECT_EQ(emulator.now(), std::chrono::nanoseconds::max());
  emulator.sleep(1ns);
  EXPECT_EQ(emulator.now(), std::chrono::nanoseconds::max());
}

TEST(EmulatorClock, RealClockFollowsTheSteadyClock) {
  Emulator emulator;
  // The real clock is read as time since the steady clock's epoch, so its value must fall between
  // two steady_clock readings taken around it.
  const auto before = std::chrono::steady_clock::now().time_since_epoch();
  const auto now = emulator.now();
  const auto after = std::chrono::steady_clock::now().time_since_epoch();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(EmulatorTrace, RecordsEveryPortCallInOrder) {
  Emulator emulator(settings_from("clock=virtual"));
  // with_clock=true also records now(). The later enable_trace() without an argument leaves it
  // out, which is why the second now() never appears.
  emulator.enable_trace(/*with_clock=*/true);
  const int fd = *emulator.open("/dev/zel0");
  std::byte* window = *emulator.map(fd, 0x80000);
  // Requests are recorded by number, so kAttachZel shows up below as "ioctl 0xc008ed0a 0". Map and
  // unmap are recorded without their arguments.
  emulator.ioctl(fd, testing::kAttachZel, 0);
  emulator.ioctl(fd, 0x4004ed2d, 0);
  emulator.store32(window, 0x302c, 0x1);
  emulator.load32(window, 0x302c);
  emulator.now();
  emulator.sleep(100us);
  // The load of 0x2000 falls between disable and enable, so it is absent from the expected trace.
  // The sleep is recorded in nanoseconds, as "sleep 100000ns".
  emulator.disable_trace();
  emulator.load32(window, 0x2000);
  emulator.enable_trace();
  emulator.now();  // the clock is traced only on request
  emulator.ioctl(fd, testing::kDetachHostBuffer, 7);
  emulator.unmap(window, 0x80000);
  emulator.close(fd);
  EXPECT_EQ(emulator.trace(),
            (Strings{"open /dev/zel0", "map", "ioctl 0xc008ed0a 0", "ioctl 0x4004ed2d 0",
                     "store 0x302c 0x1", "load 0x302c", "now", "sleep 100000ns",
                     "ioctl 0xc008ed0c 7", "unmap", "close"}));
  // clear_trace empties the record.
  emulator.clear_trace();
  EXPECT_TRUE(emulator.trace().empty());
}

}  // namespace
}  // namespace zel::emulator
