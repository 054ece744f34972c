// The workload tool, run as a process into scratch directories, and what it writes.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "workload_fixture.hpp"
#include "zel/driver/bootloader.hpp"
#include "zel/driver/host_storage_reuse.hpp"
#include "zel/emulator/device_operations.hpp"
#include "zel/emulator/device_program.hpp"

namespace zel::tools::testing {
namespace {

namespace fs = std::filesystem;
using emulator::Operation;
using emulator::TransferMode;

// Every tile image's lowest segment must start at kProgramAddress. The whole image may use at most
// kMostFrames frames of kFramePayload bytes each: 643 * 992 = 637856 bytes.
constexpr std::uint32_t kProgramAddress = 0x4C010;
constexpr std::uint64_t kMostFrames = 643;
constexpr std::uint64_t kFramePayload = 992;

// Reads a little-endian 32-bit value. The last byte is widened to uint32_t before the shift by 24,
// because a plain byte promotes to int, where a set top bit would overflow. Needs at + 4 <=
// bytes.size().
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Builds the line the tool must print on stdout: the benchmark beside the tool's binary, then the
// workload's paths, ending in a newline. The words are joined by single spaces without quoting, so
// the line matches only when no path needs quoting.
std::string expected_command(const fs::path& directory) {
  const fs::path bench = fs::path(ZEL_MAKE_WORKLOAD_BINARY).parent_path() / "zel_host_exchange_bench";
  const std::string dir = directory.string();
  return bench.string() + " " + dir + "/application.pkg " + dir + "/device.cfg --data " + dir + "/data --sdk " + dir +
         "/sdk --device emu: --device-lock " + dir + "/device.lock\n";
}

// Copies each package slice field by field into the device program's slice type, so the two lists
// can be compared with ==.
std::vector<emulator::ProgramSlice> program_slices(const std::vector<package::HostSlice>& slices) {
  std::vector<emulator::ProgramSlice> converted;
  for (const auto& slice : slices) converted.push_back({slice.page, slice.page_offset, slice.data_offset, slice.length});
  return converted;
}

// Returns the first program call with this command, or null when there is none.
const emulator::ProgramCall* program_call(const emulator::DeviceProgram& program, std::uint32_t command) {
  for (const auto& call : program.calls) {
    if (call.command == command) return &call;
  }
  return nullptr;
}

// shows names the case in test output and in its parameter name. args follow the directory on the
// tool's command line. The other fields are the expected tile count, whether run reuses storage,
// run's invocation count and the model shape.
struct WorkloadCase {
  const char* shows;
  std::vector<std::string> args;
  std::size_t tiles;
  bool streaming;
  std::uint32_t invocations;
  emulator::PerceptronShape model;  // the shift is not compared
};

void PrintTo(const WorkloadCase& c, std::ostream* out) { *out << c.shows; }

class WorkloadTool : public ::testing::TestWithParam<WorkloadCase> {};

TEST_P(WorkloadTool, WritesAWorkloadThatTheBenchmarkAndTheDeviceAccept) {
  const WorkloadCase& c = GetParam();
  ScratchDirectory scratch;
  const fs::path dir = scratch.path() / "workload";
  std::vector<std::string> args{dir.string()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const ToolResult result = run_tool(args);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, expected_command(dir));

  // The package reads and validates; every tile is one the autoloader gives the bootloader to,
  // and its image starts at the secondary-loader address and fits the frames a tile accepts.
  const package::Application application = read_package(dir / "application.pkg");
  ASSERT_EQ(application.tiles.size(), c.tiles);
  std::set<std::uint32_t> tiles;
  for (const auto& tile : application.tiles) {
    tiles.insert(tile.physical_tile);
    ASSERT_FALSE(tile.segments.empty());
    // Starts at the largest uint32_t so the first segment's address always replaces it.
    std::uint32_t lowest = ~0u;
    for (const auto& segment : tile.segments) lowest = std::min(lowest, segment.address);
    EXPECT_EQ(lowest, kProgramAddress) << "tile " << tile.physical_tile;
    const auto image = application.tile_image(tile.physical_tile);
    ASSERT_TRUE(image.has_value());
    EXPECT_LE(image->size(), kMostFrames * kFramePayload) << "tile " << tile.physical_tile;
  }
  // The set size equal to the count means the tile numbers are distinct. With the largest below
  // the count, they are exactly 0 to tiles - 1.
  EXPECT_EQ(tiles.size(), c.tiles);
  EXPECT_LT(*tiles.rbegin(), c.tiles);

  const package::HostExchange& exchange = application.host_exchange;
  EXPECT_NE(exchange.startup_mark, 0u);
  const package::HostCall& initialize = call_named(application, "initialize");
  const package::HostCall& run = call_named(application, "run");
  EXPECT_EQ(run.invocations, c.invocations);
  // Streaming storage is the case where run reuses storage: its outputs come back on the input
  // page, as the exchange's page layout describes.
  EXPECT_EQ(driver::host_call_reuses_storage(run), c.streaming);
  EXPECT_FALSE(initialize.inputs.empty());

  // The device program sits at the start of the lowest-numbered tile's image and names the
  // package's pages, command word and calls exactly.
  const auto image = application.tile_image(*tiles.begin());
  ASSERT_TRUE(image.has_value());
  const auto program = emulator::read_device_program(*image);
  ASSERT_TRUE(program.has_value()) << program.error();
  EXPECT_EQ(program->command_page, exchange.command_page);
  EXPECT_EQ(program->command_offset, exchange.command_offset);
  ASSERT_EQ(program->pages.size(), exchange.pages.size());
  for (std::size_t i = 0; i < exchange.pages.size(); ++i) {
    EXPECT_EQ(program->pages[i], (emulator::ProgramPage{exchange.pages[i].id, exchange.pages[i].size}));
  }
  ASSERT_EQ(program->calls.size(), exchange.calls.size());
  for (const auto& call : exchange.calls) {
    SCOPED_TRACE(call.name);
    const emulator::ProgramCall* device = program_call(*program, call.command);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->phases, call.phases);
    EXPECT_EQ(device->inputs, program_slices(call.inputs));
    EXPECT_EQ(device->outputs, program_slices(call.outputs));
    EXPECT_EQ(device->input_batch_ends, call.input_batch_ends);
    EXPECT_EQ(device->output_batch_ends, call.output_batch_ends);
  }
  // These are dereferenced without a check because the loop above asserted that each exchange call
  // has a device counterpart.
  const emulator::ProgramCall& device_initialize = *program_call(*program, initialize.command);
  const emulator::ProgramCall& device_run = *program_call(*program, run.command);
  EXPECT_EQ(device_initialize.mode, TransferMode::kStreamedCollected);
  EXPECT_EQ(device_initialize.operation, Operation::kKeepParameters);
  EXPECT_EQ(device_run.mode, c.streaming ? TransferMode::kStreamed : TransferMode::kPrepared);
  EXPECT_EQ(device_run.operation, Operation::kPerceptron);
  EXPECT_EQ(device_run.shape.inputs, c.model.inputs);
  EXPECT_EQ(device_run.shape.hidden, c.model.hidden);
  EXPECT_EQ(device_run.shape.outputs, c.model.outputs);

  // The data files have the sizes the calls take and give.
  const auto input = file_bytes(dir / "data/input.bin");
  const auto weights = file_bytes(dir / "data/weights.bin");
  const auto output = file_bytes(dir / "data/output.bin");
  // The input holds one int8 per model input. The output holds one little-endian int32 per model
  // output, hence 4 bytes each.
  EXPECT_EQ(input.size(), input_size(run));
  EXPECT_EQ(input.size(), c.model.inputs);
  EXPECT_EQ(weights.size(), input_size(initialize));
  EXPECT_EQ(output.size(), output_size(run));
  EXPECT_EQ(output.size(), 4 * std::size_t{c.model.outputs});

  // The emulated device's own computation gives the reference output the host computed.
  emulator::DeviceModel model;
  // The run operation reads the parameters that the initialize operation stored in model, so the
  // two are applied in this order to the same model.
  const auto kept = emulator::apply_operation(device_initialize, weights, model);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  const auto computed = emulator::apply_operation(device_run, input, model);
  ASSERT_TRUE(computed.has_value()) << computed.error();
  EXPECT_EQ(*computed, output);

  // The configuration image: magic, count, records; HSP writes captured among the others.
  const auto configuration = file_bytes(dir / "device.cfg");
  // The header is 8 bytes of magic followed by a 4-byte record count. Each record is 8 bytes and
  // begins with a 4-byte offset, so the size must be exactly 12 + 8 * records.
  ASSERT_GE(configuration.size(), 12u);
  EXPECT_EQ(std::string(configuration.begin(), configuration.begin() + 8), std::string("ZELCFG1\0", 8));
  const std::uint32_t records = u32_at(configuration, 8);
  ASSERT_EQ(configuration.size(), 12 + 8 * std::size_t{records});
  std::set<std::uint32_t> offsets;
  for (std::uint32_t r = 0; r < records; ++r) {
    const std::uint32_t offset = u32_at(configuration, 12 + 8 * r);
    // Each offset must be a multiple of 4 and no higher than 0x7FFFC.
    EXPECT_EQ(offset % 4, 0u);
    EXPECT_LE(offset, 0x7FFFCu);
    offsets.insert(offset);
  }
  EXPECT_TRUE(offsets.contains(0x302C));
  EXPECT_TRUE(offsets.contains(0x3030));
  // More than two distinct offsets shows that writes other than these two were captured as well.
  EXPECT_GT(offsets.size(), 2u);

  // The bootloader file gives a bootloader the autoloader takes.
  const auto bootloader = driver::read_bootloader(file_bytes(dir / "sdk/bin/zel/tile_bootloader_cc_zel21.elf"));
  ASSERT_TRUE(bootloader.has_value()) << bootloader.error().message();
  EXPECT_FALSE(bootloader->empty());
  EXPECT_LE(bootloader->size(), 4096u);
}

// Each case's model is what its arguments set, or 256 inputs, 64 hidden units and 64 outputs.
// Without --tiles the expected count is 64 tiles, without --storage prepared storage, and without
// --invocations 10 invocations.
INSTANTIATE_TEST_SUITE_P(
    Settings, WorkloadTool,
    ::testing::Values(
        WorkloadCase{"defaults", {}, 64, false, 10, {256, 64, 64, 0}},
        WorkloadCase{"streaming on 128 tiles", {"--tiles", "128", "--storage", "streaming"}, 128, true, 10, {256, 64, 64, 0}},
        WorkloadCase{"the smallest model, streamed", {"--inputs", "1", "--hidden", "1", "--outputs", "1", "--storage", "streaming", "--invocations", "1"}, 64, true, 1, {1, 1, 1, 0}},
        WorkloadCase{"uneven sizes in many slices",
                     {"--inputs", "1000", "--hidden", "7", "--outputs", "33", "--invocations", "3", "--seed", "99", "--storage", "prepared"},
                     64, false, 3, {1000, 7, 33, 0}},
        WorkloadCase{"weights over several tiles, streamed",
                     {"--inputs", "2000", "--hidden", "400", "--outputs", "10", "--tiles", "64", "--storage", "streaming"},
                     64, true, 10, {2000, 400, 10, 0}}),
    [](const auto& info) {
      // Parameter names may hold only letters, digits and underscores, so every other character
      // becomes _, and streaming on 128 tiles gives streaming_on_128_tiles.
      std::string name = info.param.shows;
      for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST(WorkloadToolSeed, SameSeedSameBytesOtherSeedOtherData) {
  ScratchDirectory scratch;
  // Each run writes into its own subdirectory. A failing run is recorded, and the comparisons
  // below then show which files differ.
  const auto write = [&](const char* name, const char* seed) {
    const ToolResult result = run_tool({(scratch.path() / name).string(), "--seed", seed});
    EXPECT_EQ(result.status, 0) << result.err;
  };
  write("a", "5");
  write("b", "5");
  write("c", "6");
  // With the same seed every written file must be byte-identical. With another seed only the three
  // data files are required to differ.
  for (const char* file : {"application.pkg", "device.cfg", "data/input.bin", "data/weights.bin", "data/output.bin",
                           "sdk/bin/zel/tile_bootloader_cc_zel21.elf"}) {
    EXPECT_EQ(file_bytes(scratch.path() / "a" / file), file_bytes(scratch.path() / "b" / file)) << file;
  }
  EXPECT_NE(file_bytes(scratch.path() / "a/data/input.bin"), file_bytes(scratch.path() / "c/data/input.bin"));
  EXPECT_NE(file_bytes(scratch.path() / "a/data/weights.bin"), file_bytes(scratch.path() / "c/data/weights.bin"));
  EXPECT_NE(file_bytes(scratch.path() / "a/data/output.bin"), file_bytes(scratch.path() / "c/data/output.bin"));
}

TEST(WorkloadToolFiles, ReplacesAnEarlierWorkloadAndLeavesOtherFiles) {
  ScratchDirectory scratch;
  const fs::path dir = scratch.path() / "w";
  // The first run uses other sizes so that the second, default run must replace the package and
  // the input file. notes.txt, which the tool does not write, must survive the second run.
  ASSERT_EQ(run_tool({dir.string(), "--tiles", "128", "--inputs", "500"}).status, 0);
  fs::create_directories(dir / "data");
  { std::ofstream(dir / "data" / "notes.txt") << "keep"; }
  ASSERT_EQ(run_tool({dir.string()}).status, 0);
  EXPECT_EQ(read_package(dir / "application.pkg").tiles.size(), 64u);
  EXPECT_EQ(file_bytes(dir / "data/input.bin").size(), 256u);
  EXPECT_EQ(file_bytes(dir / "data/notes.txt").size(), 4u);
}

TEST(WorkloadToolFiles, QuotesPathsForTheShell) {
  ScratchDirectory scratch;
  // A space in the directory makes every path need quoting, so the printed paths must appear
  // inside single quotes.
  const fs::path dir = scratch.path() / "two words";
  const ToolResult result = run_tool({dir.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find(" '" + dir.string() + "/application.pkg' "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(" --device-lock '" + dir.string() + "/device.lock'\n"), std::string::npos) << result.out;
}

TEST(WorkloadToolFiles, ReportsADirectoryItCannotCreate) {
  ScratchDirectory scratch;
  { std::ofstream(scratch.path() / "file") << "x"; }
  // A regular file stands where a directory must be created, so creating the first directory
  // fails.
  const ToolResult result = run_tool({(scratch.path() / "file" / "w").string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // rfind with position 0 checks that stderr starts with the message. The data directory is named
  // because write_workload creates it first.
  EXPECT_EQ(result.err.rfind("Error: cannot create directory " + (scratch.path() / "file" / "w" / "data").string(), 0), 0u)
      << result.err;
}

}  // namespace
}  // namespace zel::tools::testing
