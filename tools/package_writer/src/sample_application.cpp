/*
 * Builds one fixed sample application in plain code, so each field's value can be read off
 * directly.
 */
#include "zel/tools/sample_application.hpp"

#include <numeric>

namespace zel::tools {
namespace {
// Values count up from `first` and wrap in 8 bits: counting_bytes(4, 0xFE) gives FE, FF, 00, 01.
// The tiles below use 1..0x80 and 0x80..0xBF.
std::vector<std::uint8_t> counting_bytes(std::size_t count, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(count);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}
}  // namespace

package::Application sample_application() {
  using namespace package;
  Application application;
  application.compiler_version = "1.4.2";
  application.tiles = {
      TileImage{0, 11, 12, 13, {Segment{0x4C010, 0x100, 7, counting_bytes(0x80, 1)}}},
      TileImage{5, 0, 0, 0, {Segment{0x4C010, 0x40, 0, counting_bytes(0x40, 0x80)}}},
  };
  // The input region's 0x100 bytes match the run call's input slice length, and the output's 0x80
  // match the output slice.
  application.inputs = {Binding{"input", "in", {1, 2}, {RegionSlice{0, 0x50000, 0, 0x100}}}};
  application.outputs = {Binding{"output", "", {}, {RegionSlice{5, 0x60000, 0, 0x80}}}};
  application.weights = {Binding{"weights", "", {}, {RegionSlice{0, 0x70000, 0, 0x200}}}};

  HostExchange& exchange = application.host_exchange;
  exchange.startup_mark = 0x1234;
  exchange.command_page = 1;
  exchange.command_offset = 0;
  exchange.pages = {HostPage{1, 4096}, HostPage{2, 8192}};
  exchange.page_table = {1, 2};
  HostCall run;
  run.name = "run";
  run.command = 7;
  run.phases = 2;
  run.invocations = 3;
  run.inputs = {HostSlice{2, 0, 0, 0x100}};
  // The output slice lies at offset 0x1000 of page 2 (8192 bytes), clear of the input slice's
  // first 0x100 bytes of the same page.
  run.outputs = {HostSlice{2, 0x1000, 0, 0x80}};
  run.input_batch_ends = {1};
  run.output_batch_ends = {1};
  exchange.calls = {run};

  application.entry_points = {EntryPoint{"main", 1, 2}};
  application.device_config_writes = {DeviceConfigWrite{0x100, 1}, DeviceConfigWrite{0x104, 2}};
  ProfileStep step;
  step.index = 0;
  step.opaque1 = 21;
  step.opaque2 = 22;
  step.kind = 3;
  step.opaque4 = 24;
  step.text0 = "begin";
  step.text1 = "end";
  step.metadata = {ProfileMetadata{"key", "value"}};
  step.exchange_activities = {ProfileExchangeActivity{2, 31, 32, 33, true}};
  application.profile_tiles = {TileProfilePlan{0, {step}}};
  application.debug_symbols = {DebugSymbol{"symbol", 4}};
  application.debug_regions = {DebugRegion{"region", kNoTile, 0x4C000, 16}};
  return application;
}

}  // namespace zel::tools
