/*
 * Checks Runtime's open, load and host_session against the emulator port, reading its trace of
 * device calls and its register, tile and buffer state. The open cases check signal blocking,
 * initialization before configuration replay, release of the device after each failure, and how
 * the device text picks the emulator or the Linux port. The load cases check that configuration
 * writes follow the loader's own traffic in order and stop at the first refused one. The session
 * cases check that a session keeps its own copy of the host exchange.
 */
#include "zel/runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "zel/driver/loader.hpp"
#include "zel/emulator/emulator.hpp"
#include "zel/tools/elf_writer.hpp"

namespace zel::runtime {
namespace {

using driver::Device;
using driver::DriverError;

// One (offset, value) record of a configuration image.
struct Register {
  std::uint32_t offset;
  std::uint32_t value;
};

// A configuration image: "ZELCFG1\0", the record count, then (offset, value) records.
std::vector<std::byte> configuration_image(std::initializer_list<Register> records) {
  std::vector<std::byte> image;
  // Writes little-endian, lowest byte first: 0x3030 becomes 30 30 00 00. Three records make an
  // image of 8 + 4 + 3 * 8 = 36 bytes.
  auto put32 = [&](std::uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) image.push_back(static_cast<std::byte>(word >> shift));
  };
  // The explicit length of 8 keeps the trailing NUL as part of the magic.
  for (char c : std::string_view("ZELCFG1\0", 8)) image.push_back(static_cast<std::byte>(c));
  put32(static_cast<std::uint32_t>(records.size()));
  for (const Register& r : records) {
    put32(r.offset);
    put32(r.value);
  }
  return image;
}

// An application of one batch of tiles (no device program: the null application runs it) with
// the given configuration writes.
package::Application application_with(std::vector<package::DeviceConfigWrite> writes) {
  package::Application application;
  // One image per tile of a batch. Each is a 0x40-byte segment at the secondary loader address,
  // filled with the tile's own number so the tiles differ.
  for (std::uint32_t tile = 0; tile < driver::kTilesPerBatch; ++tile) {
    application.tiles.push_back(package::TileImage{
        tile, 0, 0, 0,
        {package::Segment{driver::kSecondaryLoaderAddress, 0x40, 0, std::vector<std::uint8_t>(0x40, tile)}}});
  }
  // The mark matches the final_mark that the load cases pass to Runtime::load.
  application.host_exchange.startup_mark = 0x55;
  application.device_config_writes = std::move(writes);
  return application;
}

const std::vector<std::uint8_t>& bootloader_file() {
  // Built once and shared by every case that loads.
  static const auto file = tools::bootloader_elf(std::vector<std::uint8_t>(1024, 0x42));
  return file;
}

// An unparsable settings string fails the case but still yields an emulator with default settings,
// so the case can go on.
std::shared_ptr<emulator::Emulator> emulated(std::string_view settings = "clock=virtual") {
  auto parsed = emulator::parse_emulator_settings(settings);
  EXPECT_TRUE(parsed.has_value()) << settings;
  return std::make_shared<emulator::Emulator>(parsed.value_or(emulator::EmulatorSettings{}));
}

std::string message_of(const std::expected<Device, DriverError>& opened) {
  return opened ? std::string("opened") : opened.error().message();
}

// With a null new set, pthread_sigmask only reads the calling thread's current mask.
bool blocks(int signal) {
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

// Opening blocks SIGINT and SIGTERM in this thread. The trace then starts with open, map and two
// requests. The 0x3030 record is skipped while 0x100 and 0x204 are stored after the mailbox
// request.
TEST(RuntimeOpen, OpensInitializesAndReplaysTheConfiguration) {
  auto device = emulated();
  device->enable_trace();
  const auto image = configuration_image({{0x100, 0x7}, {0x3030, 0x1}, {0x204, 0x9}});
  auto opened = Runtime::open_on_port(device, "/dev/zel0", image);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();

  EXPECT_TRUE(blocks(SIGINT));
  EXPECT_TRUE(blocks(SIGTERM));
  const auto& trace = device->trace();
  ASSERT_GE(trace.size(), 4u);
  EXPECT_EQ(std::vector(trace.begin(), trace.begin() + 4),
            (std::vector<std::string>{"open /dev/zel0", "map", "ioctl 0xc008ed0a 0", "ioctl 0xc008ed0e 0"}));
  EXPECT_EQ(std::ranges::count(trace, "ioctl 0xc008ed1f 0x4078020e 0x0 0x0 0x0 0x0"), 1);
  // The captured handshake write is not replayed; the others are, after initialization.
  EXPECT_EQ(std::ranges::count(trace, "store 0x3030 0x1"), 0);
  const auto mailbox = std::ranges::find(trace, "ioctl 0xc008ed1f 0x4078020e 0x0 0x0 0x0 0x0");
  EXPECT_LT(mailbox, std::ranges::find(trace, "store 0x100 0x7"));
  EXPECT_EQ(device->peek(0x100), 0x7u);
  EXPECT_EQ(device->peek(0x204), 0x9u);
  EXPECT_TRUE(device->descriptor_open());
  EXPECT_TRUE(device->window_mapped());

  // Assigning an error destroys the Device that opened held, which closes the descriptor.
  opened = std::unexpected(DriverError::invalid("released"));
  EXPECT_FALSE(device->descriptor_open());
}

// Each case fails at a different step: a request the emulator fails, an unexpected reset response,
// bad magic, a truncated image, an out-of-range offset, or a register that never clears. In each,
// the trace ends with unmap then close, because open_on_port's Device goes out of scope.
TEST(RuntimeOpen, AFailedInitializationOrReplayReleasesTheDeviceBeforeReturning) {
  struct Case {
    std::string_view settings;
    std::vector<std::byte> image;
    std::string error;
  };
  const auto good = configuration_image({{0x100, 0x7}});
  auto wrong_magic = good;
  wrong_magic.front() = std::byte{'X'};
  const Case cases[] = {
      {"clock=virtual,fail-ioctl=ed22:5", good, "stop monitoring: Input/output error (os error 5)"},
      {"clock=virtual,zmx=0x12340000", good, "invalid device data: unexpected ZMX reset response"},
      {"clock=virtual,fail-ioctl=4008ed2f:1", good, "set secondary ZEL ID: Operation not permitted (os error 1)"},
      {"clock=virtual", wrong_magic, "invalid device data: bad configuration image"},
      {"clock=virtual", std::vector<std::byte>(good.begin(), good.end() - 1),
       "invalid device data: bad configuration image size"},
      {"clock=virtual", configuration_image({{0x80000, 1}}), "invalid device data: configuration offset 0x80000"},
      {"clock=virtual,stuck=3030", good, "invalid device data: HSP register 0x3030 did not clear: observed 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto device = emulated(c.settings);
    device->enable_trace();
    const auto opened = Runtime::open_on_port(device, "/dev/zel0", c.image);
    EXPECT_EQ(message_of(opened), c.error);
    EXPECT_FALSE(device->descriptor_open());
    EXPECT_FALSE(device->window_mapped());
    const auto& trace = device->trace();
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(trace[trace.size() - 2], "unmap");
    EXPECT_EQ(trace.back(), "close");
    EXPECT_TRUE(device->rejected_calls().empty());
  }
}

// A regular file in place of a device file: the Linux port opens and maps it, and the kernel
// refuses the first request.
std::filesystem::path regular_file() {
  // The process id in the name keeps concurrent runs from sharing a file.
  const auto path = std::filesystem::path(::testing::TempDir()) / ("runtime_regular_" + std::to_string(::getpid()));
  std::ofstream(path) << "not a device";
  return path;
}

// Only the exact lowercase "emu:" prefix selects the emulator; "EMU:" and "emu" are treated as
// paths and fail to open. The fail-open and fail-map settings make the emulator report the given
// errno.
TEST(RuntimeOpen, TheDeviceTextChoosesThePort) {
  const auto image = configuration_image({{0x100, 0x7}});
  const std::string regular = regular_file().string();
  struct Case {
    std::string device;
    std::string result;
  };
  const Case cases[] = {
      {"emu:clock=virtual", "opened"},
      {"emu:", "opened"},  // every setting at its default
      {"emu:clock=virtual,latency-us=5", "opened"},
      {"emu:fail-open=2", "open ZEL device: No such file or directory (os error 2)"},
      {"emu:fail-map=12", "map configuration BAR: Cannot allocate memory (os error 12)"},
      // Anything else is a device file path for the Linux port.
      {"/nonexistent/zel0", "open ZEL device: No such file or directory (os error 2)"},
      {"EMU:clock=virtual", "open ZEL device: No such file or directory (os error 2)"},
      {"emu", "open ZEL device: No such file or directory (os error 2)"},
      {regular, "attach ZEL: Inappropriate ioctl for device (os error 25)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(message_of(Runtime::open(c.device, image)), c.result);
  }
  std::filesystem::remove(regular);
}

// Settings are parsed before open_on_port runs, so a parse error returns with the signal mask
// untouched. An empty setting between commas is reported with an empty name.
TEST(RuntimeOpen, AMalformedEmulatorSettingFailsBeforeAnythingIsDone) {
  struct Case {
    std::string device;
    std::string error;
  };
  const Case cases[] = {
      {"emu:bogus", "invalid device data: invalid emulator setting bogus"},
      {"emu:clock=virtual,,latency-us=1", "invalid device data: invalid emulator setting "},
      {"emu:fail-open=0", "invalid device data: invalid emulator setting fail-open=0"},
      {"emu:stall=3030", "invalid device data: invalid emulator setting stall=3030"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    // On a thread of its own, whose signals are not blocked yet: the failure leaves them so.
    std::string result;
    bool blocked_after = true;
    std::thread([&] {
      sigset_t none;
      sigemptyset(&none);
      // Signal masks are per thread, so clearing this new thread's mask leaves the main thread's
      // blocked signals alone.
      pthread_sigmask(SIG_SETMASK, &none, nullptr);
      result = message_of(Runtime::open(c.device, configuration_image({})));
      blocked_after = blocks(SIGINT);
    }).join();
    EXPECT_EQ(result, c.error);
    EXPECT_FALSE(blocked_after);
  }
}

class RuntimeLoad : public ::testing::Test {
 protected:
  // Tracing starts only after the open, so the trace holds just the calls made by Runtime::load.
  void SetUp() override {
    port = emulated();
    auto opened = Runtime::open_on_port(port, "/dev/zel0", configuration_image({}));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    device.emplace(std::move(*opened));
    port->enable_trace();
  }

  // The device traffic of the loader alone, for the same application on a fresh device.
  static std::vector<std::string> loader_trace(const package::Application& application) {
    // Builds the expected prefix for Runtime::load's trace from a separate emulator, so no earlier
    // traffic mixes in.
    auto port = emulated();
    auto device = Runtime::open_on_port(port, "/dev/zel0", configuration_image({})).value();
    auto loader = driver::Loader::create(device, bootloader_file()).value();
    port->enable_trace();
    EXPECT_TRUE(loader.load(application, application.host_exchange.startup_mark).has_value());
    return port->trace();
  }

  std::shared_ptr<emulator::Emulator> port;
  std::optional<Device> device;
};

// The writes follow the loader's traffic in the application's order, not sorted by offset. 0x7fffc
// is accepted here, while 0x80000 is refused in the later cases.
TEST_F(RuntimeLoad, AppliesTheConfigurationWritesInOrderAfterTheLoad) {
  const auto application = application_with({{0x204, 0x2}, {0x100, 0x1}, {0x7fffc, 0x3}});
  const auto loaded = Runtime::load(*device, application, bootloader_file(), 0x55);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();

  auto expected = loader_trace(application);
  expected.insert(expected.end(), {"store 0x204 0x2", "store 0x100 0x1", "store 0x7fffc 0x3"});
  EXPECT_EQ(port->trace(), expected);
  EXPECT_EQ(port->tile_state(), emulator::TileState::kRunning);
  EXPECT_EQ(port->peek(0x7fffc), 0x3u);
  EXPECT_EQ(port->fault_reason(), std::nullopt);
}

TEST_F(RuntimeLoad, WithoutConfigurationWritesNothingFollowsTheLoader) {
  const auto application = application_with({});
  ASSERT_TRUE(Runtime::load(*device, application, bootloader_file(), 0x55).has_value());
  EXPECT_EQ(port->trace(), loader_trace(application));
}

// Writing stops at the first refused offset. 0x100 is stored and 0x204 never is, and the loaded
// tiles keep running, so nothing is undone.
TEST_F(RuntimeLoad, AnInvalidWriteOffsetFailsAfterTheLoadKeepingTheWritesBeforeIt) {
  const auto application = application_with({{0x100, 0x1}, {0x80000, 0x5}, {0x204, 0x2}});
  const auto loaded = Runtime::load(*device, application, bootloader_file(), 0x55);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "invalid device data: configuration offset 0x80000");
  EXPECT_EQ(port->tile_state(), emulator::TileState::kRunning);
  EXPECT_EQ(port->peek(0x100), 0x1u);
  EXPECT_EQ(port->peek(0x204), 0x0u);
  EXPECT_EQ(port->trace().back(), "store 0x100 0x1");
}

// A non-ELF bootloader fails in Loader::create with kElf before any device call. A stalled
// register makes the load time out instead. In neither case is any configuration write made, and
// the timed-out load leaves no buffer attached.
TEST_F(RuntimeLoad, ALoaderFailureIsReturnedUnchangedAndNoWriteIsMade) {
  // An unreadable bootloader file: the device is not touched at all.
  const std::vector<std::uint8_t> not_elf(64, 0x11);
  const auto application = application_with({{0x100, 0x1}});
  auto loaded = Runtime::load(*device, application, not_elf, 0x55);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), DriverError::Kind::kElf);
  EXPECT_TRUE(port->trace().empty());

  // A load that fails on the device: the final mark is never answered.
  auto stalled = emulated("clock=virtual,stall=302c@1");
  auto stalled_device = Runtime::open_on_port(stalled, "/dev/zel0", configuration_image({})).value();
  loaded = Runtime::load(stalled_device, application, bootloader_file(), 0x55);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), DriverError::Kind::kTimeout);
  EXPECT_EQ(stalled->peek(0x100), 0x0u);
  EXPECT_TRUE(stalled->attached_buffers().empty());
}

// Pages 1 (the command word at 0) and 2, and a prepared "run" call of two phases: 16 input bytes
// at page 2 offset 0, 8 output bytes at page 2 offset 4096.
package::HostExchange run_exchange() {
  package::HostExchange exchange;
  exchange.startup_mark = 0x55;
  exchange.command_page = 1;
  exchange.pages = {{1, 4096}, {2, 8192}};
  exchange.page_table = {1, 2};
  package::HostCall run;
  run.name = "run";
  run.command = 7;
  run.phases = 2;
  run.inputs = {{2, 0, 0, 16}};
  run.outputs = {{2, 4096, 0, 8}};
  run.input_batch_ends = {1};
  run.output_batch_ends = {1};
  exchange.calls = {run};
  return exchange;
}

TEST_F(RuntimeLoad, TheSessionOutlivesTheApplicationItWasMadeFrom) {
  // The application is destroyed before the session is started and used. The session works only
  // from its own copy, which still equals run_exchange().
  auto application = std::make_unique<package::Application>(application_with({}));
  application->host_exchange = run_exchange();
  ASSERT_TRUE(Runtime::load(*device, *application, bootloader_file(), 0x55).has_value());
  auto session = Runtime::host_session(*device, *application);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  application.reset();

  ASSERT_TRUE(session->start().has_value());
  EXPECT_EQ(session->exchange(), run_exchange());
  const std::vector<std::uint8_t> input(16, 0x3c);
  const auto output = session->invoke("run", input);
  ASSERT_TRUE(output.has_value()) << output.error().message();
  // The emulated application runs no program here and leaves the output slice as the host
  // prepared it.
  EXPECT_EQ(*output, std::vector<std::uint8_t>(8, 0xa5));
  // The last of the 16 input bytes is on page 2, so the input was copied into the page.
  const auto page = port->dma(2, 0, 16);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(std::to_integer<std::uint8_t>((*page)[15]), 0x3c);
}

TEST_F(RuntimeLoad, ASessionThatCannotBeCreatedReportsTheSessionsError) {
  auto application = application_with({});
  application.host_exchange = run_exchange();
  // A page size of all ones makes session creation fail, and host_session returns that error
  // unchanged.
  application.host_exchange.pages[1].size = ~std::uint64_t{0};
  const auto session = Runtime::host_session(*device, application);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().message(), "invalid device data: host page arena is too large");
}

}  // namespace
}  // namespace zel::runtime
