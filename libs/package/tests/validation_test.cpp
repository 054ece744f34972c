/*
 * Checks the rules Application::read enforces on a package. Each case edits the sample
 * application, writes it with PackageWriter, reads the bytes back, and expects either success or a
 * kInvalid error with the exact message; expect_rule does this shared work. Many cases plant two
 * faults at once to pin down which rule is checked first: no tiles, then device configuration
 * writes, tiles and segments, profile plans, the debug map, bindings, and last the host exchange.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "zel/package/application.hpp"
#include "zel/tools/package_writer.hpp"
#include "zel/tools/sample_application.hpp"

namespace zel::package {
namespace {

using Edit = std::function<void(Application&)>;

struct RuleCase {
  const char* what;
  Edit edit;
  std::string message;  // empty: the package is valid
};

// Every case goes through a package file: written by the package writer, read back, validated.
void expect_rule(const RuleCase& c) {
  SCOPED_TRACE(c.what);
  Application application = tools::sample_application();
  c.edit(application);
  auto read = Application::read(std::make_unique<BytesInputStream>(tools::PackageWriter(application).bytes()));
  if (c.message.empty()) {
    // gtest evaluates the streamed message only when the expectation fails, so error() is only
    // reached when read holds no value.
    EXPECT_TRUE(read.has_value()) << read.error().message();
    return;
  }
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), PackageError::Kind::kInvalid);
  // Every message carries the "invalid package: " prefix ahead of the rule's own text.
  EXPECT_EQ(read.error().message(), "invalid package: " + c.message);
}

// Data bytes are 0xEE and default to none, so the segment is all zero-filled memory unless
// data_size is given.
Segment segment(std::uint32_t address, std::uint32_t memory_size, std::size_t data_size = 0) {
  return Segment{address, memory_size, 0, std::vector<std::uint8_t>(data_size, 0xEE)};
}

// The first host call, which the sample names run, as the messages below show.
HostCall& run_call(Application& a) { return a.host_exchange.calls[0]; }

// Three input slices of 16 bytes each on page 2, for the batch boundary cases.
void three_inputs(Application& a, std::vector<std::uint32_t> ends) {
  run_call(a).inputs = {HostSlice{2, 0, 0, 16}, HostSlice{2, 16, 16, 16}, HostSlice{2, 32, 32, 16}};
  // Per the cases below, the ends must rise strictly, lie between 1 and the slice count, and the
  // last must equal the count: {1, 3} passes, {0, 3}, {2, 2} and {1, 4} fail on a boundary, and
  // {1, 2} or {} leave slices uncovered.
  run_call(a).input_batch_ends = std::move(ends);
}

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// The window cases show a segment at 0x4B000 refused while ones at 0x4C000 pass, 0xE7000 + 0x1000
// accepted and one byte more refused, and an end past 32 bits reported as an overflow instead of a
// window fault.
TEST(Validation, TilesConfigurationWritesAndSegments) {
  const RuleCase cases[] = {
      {"sample package", [](Application&) {}, ""},
      {"no tiles, read completely", [](Application& a) {
         a.tiles.clear();
         // Clearing the bindings and profile plans too, which refer to tiles, leaves the missing
         // tiles as the only fault.
         a.inputs.clear(), a.outputs.clear(), a.weights.clear(), a.profile_tiles.clear();
       }, "application has no tiles"},
      {"no tiles comes first", [](Application& a) {
         a.tiles.clear();
         // An unaligned write is planted as well, yet the missing tiles are reported.
         a.device_config_writes = {{6, 0}};
       }, "application has no tiles"},
      {"unaligned write", [](Application& a) { a.device_config_writes = {{6, 0}}; },
       "unaligned or duplicate device configuration write"},
      {"duplicate write", [](Application& a) { a.device_config_writes = {{8, 0}, {8, 1}}; },
       "unaligned or duplicate device configuration write"},
      {"writes come before tiles", [](Application& a) {
         a.device_config_writes = {{8, 0}, {8, 1}};
         // tiles[1] is physical tile 5 in the sample; setting it to 0 makes a duplicate, which the
         // write fault outranks.
         a.tiles[1].physical_tile = 0;
       }, "unaligned or duplicate device configuration write"},
      {"duplicate tile", [](Application& a) { a.tiles[1].physical_tile = 0; }, "duplicate physical tile 0"},
      {"segment ends at the window's end", [](Application& a) { a.tiles[0].segments.push_back(segment(0xE7000, 0x1000)); }, ""},
      {"segment past the window's end", [](Application& a) { a.tiles[0].segments.push_back(segment(0xE7000, 0x1001)); },
       "invalid segment on tile 0: address=0xe7000 end=0xe8001 memory_size=4097 data_size=0"},
      {"segment below the window", [](Application& a) { a.tiles[1].segments = {segment(0x4B000, 0x100, 0x10)}; },
       "invalid segment on tile 5: address=0x4b000 end=0x4b100 memory_size=256 data_size=16"},
      {"data longer than the segment", [](Application& a) { a.tiles[1].segments = {segment(0x4C010, 0x10, 0x11)}; },
       "invalid segment on tile 5: address=0x4c010 end=0x4c020 memory_size=16 data_size=17"},
      {"overflow is not a window fault", [](Application& a) { a.tiles[0].segments.push_back(segment(0xFFFFF000, 0x2000)); },
       "segment address overflow"},
      {"touching segments", [](Application& a) { a.tiles[1].segments = {segment(0x4D000, 0x1000), segment(0x4C000, 0x1000)}; }, ""},
      {"overlapping segments, named in address order", [](Application& a) {
         // Listed higher segment first; the message still names the ranges in address order, and
         // they share the single byte at 0x4CFFF.
         a.tiles[1].segments = {segment(0x4CFFF, 0x1001), segment(0x4C000, 0x1000)};
       }, "overlapping segments on tile 5: 0x4c000..0x4d000 and 0x4cfff..0x4e000"},
      {"zero-size segment inside another", [](Application& a) { a.tiles[0].segments.push_back(segment(0x4C020, 0)); }, ""},
      {"tile without segments", [](Application& a) { a.tiles[1].segments.clear(); }, ""},
  };
  for (const auto& c : cases) expect_rule(c);
}

TEST(Validation, ProfilePlansAndDebugMap) {
  const RuleCase cases[] = {
      {"plan without steps", [](Application& a) { a.profile_tiles.push_back({5, {}}); }, ""},
      {"plan for a missing tile", [](Application& a) { a.profile_tiles[0].tile = 9; }, "invalid tile profile plan"},
      {"second plan for a tile", [](Application& a) { a.profile_tiles.push_back({0, {}}); }, "invalid tile profile plan"},
      {"step indices 0, 2", [](Application& a) {
         a.profile_tiles[0].steps.push_back(a.profile_tiles[0].steps[0]);
         // Copying the first step and renumbering it 2 leaves a gap after index 0, which is
         // refused.
         a.profile_tiles[0].steps[1].index = 2;
       }, "invalid tile profile plan"},
      {"plans come before the debug map", [](Application& a) {
         a.profile_tiles[0].tile = 9;
         // A plan for missing tile 9 together with an unnamed symbol: the plan fault is reported.
         a.debug_symbols[0].name.clear();
       }, "invalid tile profile plan"},
      {"unnamed symbol", [](Application& a) { a.debug_symbols[0].name.clear(); }, "invalid package debug map"},
      {"unnamed region", [](Application& a) { a.debug_regions[0].name.clear(); }, "invalid package debug map"},
      {"empty region", [](Application& a) { a.debug_regions[0].size = 0; }, "invalid package debug map"},
      {"region past 32 bits", [](Application& a) { a.debug_regions[0].address = 0xFFFFFFF8; }, "invalid package debug map"},
      {"region on a missing tile", [](Application& a) { a.debug_regions[0].tile = 7; }, "invalid package debug map"},
      {"region on a tile", [](Application& a) { a.debug_regions[0].tile = 5; }, ""},
      {"debug map comes before bindings", [](Application& a) {
         a.debug_regions[0].size = 0;
         // An empty debug region together with an unnamed input: the debug map fault wins.
         a.inputs[0].name.clear();
       }, "invalid package debug map"},
  };
  for (const auto& c : cases) expect_rule(c);
}

TEST(Validation, Bindings) {
  const RuleCase cases[] = {
      {"unnamed binding", [](Application& a) { a.outputs[0].name.clear(); }, "empty or duplicate binding "},
      {"input and weight share a name", [](Application& a) { a.weights[0].name = "input"; },
       "empty or duplicate binding input"},
      {"file range past 64 bits", [](Application& a) { a.inputs[0].slices[0].file_offset = kMax64; },
       "binding input file range overflows"},
      {"slice of 2^32 bytes at a bad address", [](Application& a) {
         // A 2^32-byte slice is refused as too large rather than for its address 0x10, which lies
         // below the window.
         a.inputs[0].slices[0] = RegionSlice{0, 0x10, 0, 1ULL << 32};
       }, "binding input slice is too large"},
      {"slice past 32 bits", [](Application& a) { a.inputs[0].slices[0].address = 0xFFFFFF00; },
       "binding address overflow"},
      {"slice past the window", [](Application& a) { a.outputs[0].slices[0].address = 0xE7F81; },
       "binding output references invalid tile memory"},
      {"slice up to the window's end", [](Application& a) { a.outputs[0].slices[0].address = 0xE7F80; }, ""},
      {"slice below the window", [](Application& a) { a.weights[0].slices[0].address = 0x4BFFF; },
       "binding weights references invalid tile memory"},
      {"slice on a missing tile", [](Application& a) { a.weights[0].slices[0].tile = 3; },
       "binding weights references invalid tile memory"},
      {"bindings come before the host exchange", [](Application& a) {
         a.weights[0].slices[0].tile = 3;
         // A slice on missing tile 3 together with a page table entry naming no page: the binding
         // fault is reported.
         a.host_exchange.page_table.push_back(99);
       }, "binding weights references invalid tile memory"},
  };
  for (const auto& c : cases) expect_rule(c);
}

TEST(Validation, HostExchange) {
  const RuleCase cases[] = {
      {"repeated page id", [](Application& a) { a.host_exchange.pages.push_back({1, 64}); }, "invalid host page table"},
      {"page table names no page", [](Application& a) { a.host_exchange.page_table.push_back(3); }, "invalid host page table"},
      {"no calls: the command word is not checked", [](Application& a) {
         a.host_exchange.calls.clear();
         // With no calls the command word is never checked, so naming a missing page 42 still
         // passes.
         a.host_exchange.command_page = 42;
       }, ""},
      {"command page names no page", [](Application& a) { a.host_exchange.command_page = 42; }, "invalid host startup protocol"},
      {"command word past 64 bits", [](Application& a) { a.host_exchange.command_offset = kMax64 - 3; }, "invalid host startup protocol"},
      {"command word past its page", [](Application& a) { a.host_exchange.command_offset = 4093; }, "invalid host startup protocol"},
      {"command word at its page's end", [](Application& a) { a.host_exchange.command_offset = 4092; }, ""},
      {"no invocations", [](Application& a) { run_call(a).invocations = 0; }, "host call run has no invocations"},
      {"input batches 1, 3", [](Application& a) { three_inputs(a, {1, 3}); }, ""},
      {"input batches 0, 3", [](Application& a) { three_inputs(a, {0, 3}); }, "host call run has invalid input batch boundary 0"},
      {"input batches 2, 2", [](Application& a) { three_inputs(a, {2, 2}); }, "host call run has invalid input batch boundary 2"},
      {"input batches 1, 4", [](Application& a) { three_inputs(a, {1, 4}); }, "host call run has invalid input batch boundary 4"},
      {"input batches 1, 2", [](Application& a) { three_inputs(a, {1, 2}); }, "host call run input batches cover 2 of 3 slices"},
      {"no input batches", [](Application& a) { three_inputs(a, {}); }, "host call run input batches cover 0 of 3 slices"},
      {"no slices and no batches", [](Application& a) {
         run_call(a).outputs.clear();
         // No output slices and no output batch ends is valid: zero batches cover zero slices.
         run_call(a).output_batch_ends.clear();
       }, ""},
      {"input batches come before output batches", [](Application& a) {
         three_inputs(a, {1, 2});
         // Both input and output batch ends are bad; the input fault is reported.
         run_call(a).output_batch_ends = {0};
       }, "host call run input batches cover 2 of 3 slices"},
      {"batches come before pages", [](Application& a) {
         run_call(a).output_batch_ends = {2};
         // A bad output boundary together with a slice on missing page 9: batches are checked
         // before pages.
         run_call(a).inputs[0].page = 9;
       }, "host call run has invalid output batch boundary 2"},
      {"slice on a missing page", [](Application& a) { run_call(a).outputs[0].page = 9; }, "host call run references missing page"},
      {"slice past its page", [](Application& a) { run_call(a).outputs[0].page_offset = 8192 - 0x7F; },
       "host call run has an invalid slice range"},
      {"slice up to its page's end", [](Application& a) { run_call(a).outputs[0].page_offset = 8192 - 0x80; }, ""},
      {"page range past 64 bits", [](Application& a) { run_call(a).inputs[0].page_offset = kMax64; },
       "host call run has an invalid slice range"},
      {"data range past 64 bits", [](Application& a) { run_call(a).inputs[0].data_offset = kMax64; },
       "host call run has an invalid slice range"},
      {"calls are checked in order", [](Application& a) {
         HostCall second = run_call(a);
         second.name = "initialize";
         second.invocations = 0;
         run_call(a).inputs[0].page = 9;
         // The appended copy has zero invocations, but the first call's missing page is reported,
         // so calls are checked in list order, each before the next.
         a.host_exchange.calls.push_back(second);
       }, "host call run references missing page"},
  };
  for (const auto& c : cases) expect_rule(c);
}

TEST(Validation, ValidateHostBatchEndsDirectly) {
  HostCall call;
  call.name = "run";
  // A call with no slices and no ends passes, matching the no-batches case above.
  EXPECT_TRUE(validate_host_batch_ends(call, "output", {}, 0).has_value());
  auto result = validate_host_batch_ends(call, "output", {1, 3}, 2);
  ASSERT_FALSE(result.has_value());
  // With only 2 slices the end 3 is out of range; as_invalid yields the rule's text without the
  // package prefix.
  EXPECT_EQ(*result.error().as_invalid(), "host call run has invalid output batch boundary 3");
}

TEST(Validation, ByteLenIsTheFurthestSliceEnd) {
  Binding binding{"b", "", {}, {RegionSlice{0, 0x4C000, 0x100, 0x20}, RegionSlice{0, 0x4C000, 0x10, 0x8}}};
  // byte_len is the largest offset plus size over the slices, 0x100 + 0x20 = 0x120 here rather
  // than a sum of sizes; with no slices it is 0.
  EXPECT_EQ(binding.byte_len(), 0x120u);
  EXPECT_EQ(Binding{}.byte_len(), 0u);
}

}  // namespace
}  // namespace zel::package
