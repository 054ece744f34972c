/*
 * Checks the host-side bookkeeping that places host pages in one buffer and checks calls against
 * it. layout_host_pages gives each page an offset aligned to the page size and returns a map from
 * page id to byte range, plus the buffer length. host_slice_range, copy_input_slice and
 * capture_output then resolve slices against that map. host_call_reuses_storage is checked against
 * a plain pairwise overlap test, and streaming_phase_transfer and check_streaming_schedule against
 * hand-written schedules of input and output batches. Errors are compared by their full message
 * text.
 */
#include "zel/driver/host_page_layout.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "zel/driver/host_call_schedule.hpp"
#include "zel/driver/host_slice_transfer.hpp"
#include "zel/driver/host_storage_reuse.hpp"

namespace zel::driver {
namespace {

using package::HostCall;
using package::HostPage;
using package::HostSlice;
// Largest 64-bit value, used to push page and slice ends to the edge of overflow.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Messages are compared whole, so any change in the wording of the driver's errors shows up here.
std::string error_text(const DriverError& error) {
  return error.message();
}

// Page 7 takes [0, 100). Its end, 100, rounds up to 4096 for page 3, whose end 9096 rounds up to
// 12288 for page 9, which ends at 16384. Each range keeps the page's own size, and the buffer ends
// where the last page ends.
TEST(HostPageLayout, AlignsPageStartsButNotSizes) {
  const std::vector<HostPage> pages = {{7, 100}, {3, 5000}, {9, 4096}};
  auto layout = layout_host_pages(pages, 4096);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->ranges, (HostPageMap{{7, {0, 100}}, {3, {4096, 5000}}, {9, {12288, 4096}}}));
  EXPECT_EQ(layout->buffer_length, 16384u);
}

TEST(HostPageLayout, EdgeCases) {
  // With no pages the buffer length comes out as 1, not 0.
  auto empty = layout_host_pages({}, 4096);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ranges.empty());
  EXPECT_EQ(empty->buffer_length, 1u);

  // A page of size 0 occupies nothing, so the next page starts at the same offset.
  const std::vector<HostPage> with_empty = {{1, 10}, {2, 0}, {3, 8}};
  // Page 1 ends at 10, so page 2 starts at 4096 with size 0. Page 3 starts at 4096 too, and the
  // buffer ends at 4096 + 8 = 4104, not rounded up to a page.
  auto zero = layout_host_pages(with_empty, 4096);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->ranges, (HostPageMap{{1, {0, 10}}, {2, {4096, 0}}, {3, {4096, 8}}}));
  EXPECT_EQ(zero->buffer_length, 4104u);

  // A repeated id finds the later page; the earlier one's bytes stay reserved.
  const std::vector<HostPage> repeated = {{5, 4096}, {6, 1}, {5, 20}};
  // Page 5 takes [0, 4096) and page 6 takes [4096, 4097). The second page 5 starts at 8192 and
  // ends the buffer at 8212, and the map holds only that second page 5.
  auto again = layout_host_pages(repeated, 4096);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ranges, (HostPageMap{{5, {8192, 20}}, {6, {4096, 1}}}));
  EXPECT_EQ(again->buffer_length, 8212u);
}

TEST(HostPageLayout, Refusals) {
  // The size is checked before any page: zero, negative sizes and sizes such as 3 and 6000 are
  // refused even for an empty list.
  for (long page_size : {0L, -1L, -4096L, 3L, 6000L}) {
    auto layout = layout_host_pages({}, page_size);
    ASSERT_FALSE(layout) << page_size;
    EXPECT_EQ(error_text(layout.error()), "invalid device data: invalid host page size");
  }
  // In the first case page 2 starts at 4096 and would end at 4096 + (2^64 - 4096) = 2^64. In the
  // second, page 1 ends at 2^64 - 11, and the next multiple of 4096 lies past 2^64 - 1.
  const std::vector<std::vector<HostPage>> too_large = {
      {{1, 4096}, {2, kMax - 4095}},  // the second page's end overflows
      {{1, kMax - 10}, {2, 0}},       // aligning the second page's start overflows
  };
  for (const auto& pages : too_large) {
    auto layout = layout_host_pages(pages, 4096);
    ASSERT_FALSE(layout);
    EXPECT_EQ(error_text(layout.error()), "invalid device data: host page arena is too large");
  }
  // A page that ends exactly at 2^64 - 1 is laid out.
  const std::vector<HostPage> at_limit = {{1, kMax}};
  // Its end is the largest value, and with no page after it no start needs aligning.
  EXPECT_TRUE(layout_host_pages(at_limit, 4096));
}

TEST(HostSliceRange, MapsSlicesInsideTheirPage) {
  // Page 1 spans buffer bytes [4096, 4196), and each expected range below is {begin, end} in
  // buffer terms.
  const HostPageMap pages = {{1, {4096, 100}}};
  struct Case {
    HostSlice slice;
    std::optional<HostByteRange> range;
    std::string error;
  };
  // Slices read as {page, page offset, image offset, length}. Offset 10 with length 20 gives 4096
  // + 10 = 4106 to 4126. 61 + 40 = 101 passes the page size of 100. An empty slice at offset 100
  // sits exactly at the page end and is kept. Offset 2^64 - 1 plus 2 wraps around, and is still
  // refused as past the page.
  const Case cases[] = {
      {{1, 10, 0, 20}, HostByteRange{4106, 4126}, ""},
      {{1, 60, 0, 40}, HostByteRange{4156, 4196}, ""},  // ends exactly at the page end
      {{1, 61, 0, 40}, std::nullopt, "invalid device data: host slice exceeds page 1"},
      {{1, 100, 0, 0}, HostByteRange{4196, 4196}, ""},
      {{1, kMax, 0, 2}, std::nullopt, "invalid device data: host slice exceeds page 1"},
      {{2, 0, 0, 1}, std::nullopt, "invalid device data: missing host page 2"},
  };
  for (const Case& c : cases) {
    auto range = host_slice_range(pages, c.slice);
    if (c.range) {
      // The page offset tags each case in the failure output.
      ASSERT_TRUE(range) << c.slice.page_offset;
      EXPECT_EQ(*range, *c.range);
    } else {
      ASSERT_FALSE(range) << c.slice.page_offset;
      EXPECT_EQ(error_text(range.error()), c.error);
    }
  }
}

// Builds a call named run with only its slices set, for the storage reuse checks.
HostCall call_with(std::vector<HostSlice> inputs, std::vector<HostSlice> outputs) {
  HostCall call;
  call.name = "run";
  call.inputs = std::move(inputs);
  call.outputs = std::move(outputs);
  return call;
}

// A call reuses storage when two of its slices, inputs and outputs alike, share bytes of one page.
// Ranges are half-open, so [0, 64) and [64, 128) only touch. An empty slice counts only when it
// lies strictly inside another, as at 10 in [0, 64); it does not count at 0, at 64, or at the same
// point as another empty slice. In the saturated case 10 + (2^64 - 1) would wrap, and the expected
// true shows the end held at 2^64 - 1, so [2^64 - 2, 2^64 - 1) lies inside.
TEST(HostCallReusesStorage, OverlapOnOnePageOnly) {
  struct Case {
    const char* name;
    std::vector<HostSlice> inputs, outputs;
    bool reuses;
  };
  const Case cases[] = {
      {"input and output overlap", {{1, 0, 0, 64}}, {{1, 32, 0, 64}}, true},
      {"touching", {{1, 0, 0, 64}}, {{1, 64, 0, 64}}, false},
      {"other page", {{1, 0, 0, 64}}, {{2, 0, 0, 64}}, false},
      {"two inputs", {{1, 0, 0, 8}, {3, 0, 8, 8}, {1, 7, 16, 1}}, {}, true},
      {"two outputs", {}, {{1, 100, 0, 8}, {1, 96, 8, 5}}, true},
      {"same start", {{1, 5, 0, 1}}, {{1, 5, 0, 9}}, true},
      {"empty inside", {{1, 0, 0, 64}}, {{1, 10, 0, 0}}, true},
      {"empty at the start", {{1, 0, 0, 64}}, {{1, 0, 0, 0}}, false},
      {"empty at the end", {{1, 64, 0, 0}}, {{1, 0, 0, 64}}, false},
      {"two empties", {{1, 5, 0, 0}}, {{1, 5, 0, 0}}, false},
      {"saturated end", {{1, 10, 0, kMax}}, {{1, kMax - 1, 0, 1}}, true},
      {"no slices", {}, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_call_reuses_storage(call_with(c.inputs, c.outputs)), c.reuses) << c.name;
  }
}

// The seed is fixed, so every run checks the same 3000 calls. Offsets below 12 and lengths below 6
// keep every end far from overflow, and about a third of the lengths are forced to zero so empty
// slices are common.
TEST(HostCallReusesStorage, AgreesWithThePairwiseDefinition) {
  std::mt19937 random(11);
  for (int round = 0; round < 3000; ++round) {
    std::vector<HostSlice> slices(1 + random() % 6);
    for (HostSlice& slice : slices) {
      slice.page = random() % 2;
      slice.page_offset = random() % 12;
      slice.length = random() % 3 == 0 ? 0 : random() % 6;
    }
    bool pairwise = false;
    for (std::size_t a = 0; a < slices.size(); ++a) {
      for (std::size_t b = 0; b < a; ++b) {
        const HostSlice& x = slices[a];
        const HostSlice& y = slices[b];
        // Both comparisons are strict, so touching slices and empty slices at another slice's edge
        // do not overlap.
        pairwise |= x.page == y.page && y.page_offset < x.page_offset + x.length &&
                    x.page_offset < y.page_offset + y.length;
      }
    }
    // The split point sends the first slices to inputs and the rest to outputs, anywhere from none
    // to all, so the answer must not depend on which side a slice is on.
    const std::size_t split = random() % (slices.size() + 1);
    HostCall call =
        call_with({slices.begin(), slices.begin() + split}, {slices.begin() + split, slices.end()});
    ASSERT_EQ(host_call_reuses_storage(call), pairwise) << round;
  }
}

// A call with the given batch ends over as many one-byte slices.
HostCall batched_call(std::vector<std::uint32_t> input_ends, std::vector<std::uint32_t> output_ends,
                      std::uint32_t phases) {
  HostCall call;
  call.name = "run";
  call.phases = phases;
  // The last batch end fixes the slice count, so the ends cover every slice here; no ends means no
  // slices.
  call.inputs.resize(input_ends.empty() ? 0 : input_ends.back());
  call.outputs.resize(output_ends.empty() ? 0 : output_ends.back());
  call.input_batch_ends = std::move(input_ends);
  call.output_batch_ends = std::move(output_ends);
  return call;
}

// Gives one PhaseTransfer per phase, in phase order, so index i of the result is phase i.
std::vector<PhaseTransfer> schedule_of(const HostCall& call) {
  std::vector<PhaseTransfer> schedule;
  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    schedule.push_back(streaming_phase_transfer(call, phase));
  }
  return schedule;
}

using Kind = PhaseTransfer::Kind;
// A default PhaseTransfer is what a phase that moves no slices yields.
constexpr PhaseTransfer kNothing{};

TEST(StreamingSchedule, MovesOneBatchPerEvenPhase) {
  // Two input batches ({0}, {1, 2}), two output batches ({0, 1}, {2}), 9 phases.
  const HostCall call = batched_call({1, 3}, {2, 3}, 9);
  ASSERT_TRUE(check_streaming_schedule(call));
  // Each entry reads {kind, batch, first slice, end slice}. Input batch k moves in phase 2k
  // (phases 0 and 2), and phase 4 moves nothing. Output batch k moves in phase 2(2 + 1 + k), that
  // is phases 6 and 8. Odd phases move nothing.
  EXPECT_EQ(schedule_of(call), (std::vector<PhaseTransfer>{{Kind::kInputBatch, 0, 0, 1},
                                                           kNothing,
                                                           {Kind::kInputBatch, 1, 1, 3},
                                                           kNothing,
                                                           kNothing,
                                                           kNothing,
                                                           {Kind::kOutputBatch, 0, 0, 2},
                                                           kNothing,
                                                           {Kind::kOutputBatch, 1, 2, 3}}));

  // Without input batches, output batch 0 moves in phase 2.
  const HostCall outputs_only = batched_call({}, {4}, 3);
  // With no input batches, the output rule gives 2(0 + 1 + 0) = 2.
  EXPECT_EQ(schedule_of(outputs_only),
            (std::vector<PhaseTransfer>{kNothing, kNothing, {Kind::kOutputBatch, 0, 0, 4}}));

  // One batch each: 4 phases move only the input; a fifth phase captures the output.
  EXPECT_EQ(
      schedule_of(batched_call({2}, {1}, 4)),
      (std::vector<PhaseTransfer>{{Kind::kInputBatch, 0, 0, 2}, kNothing, kNothing, kNothing}));
  // With one input batch, output batch 0 lands in phase 2(1 + 1) = 4, the fifth phase, which 4
  // phases never reach.
  EXPECT_EQ(schedule_of(batched_call({2}, {1}, 5)).back(),
            (PhaseTransfer{Kind::kOutputBatch, 0, 0, 1}));
}

TEST(StreamingSchedule, RefusesWhatItCannotSchedule) {
  struct Case {
    HostCall call;
    std::string error;
  };
  // Both too-many-phases cases put the limit at 2 per batch plus 2: 10 for four batches, 2 for
  // none.
  const Case cases[] = {
      {batched_call({1, 3}, {2, 3}, 10),
       ""},  // 2 (2 + 2) + 2 phases: the last even one moves batch 1
      {batched_call({1, 3}, {2, 3}, 11),
       "invalid device data: host call run has 11 phases, more than the 10 its batches allow"},
      {batched_call({}, {}, 3),
       "invalid device data: host call run has 3 phases, more than the 2 its batches allow"},
      {[] {
         // The call is built with three input slices and then given ends {2, 2}, which repeat a
         // boundary and stop short of 3.
         HostCall call = batched_call({1, 3}, {}, 2);
         call.input_batch_ends = {2, 2};
         return call;
       }(),
       "invalid device data: host call run has invalid input batch boundary 2"},
      {[] {
         // Three output slices with a single end at 2 leave the last slice in no batch.
         HostCall call = batched_call({}, {3}, 2);
         call.output_batch_ends = {2};
         return call;
       }(),
       "invalid device data: host call run output batches cover 2 of 3 slices"},
  };
  for (const Case& c : cases) {
    auto ok = check_streaming_schedule(c.call);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << c.call.phases;
    } else {
      ASSERT_FALSE(ok) << c.error;
      EXPECT_EQ(error_text(ok.error()), c.error);
    }
  }
}

// The size is the largest image offset plus length: 10 + 5 = 15 beats 0 + 12 and 3 + 0. No slices
// give 0.
TEST(HostImageSize, LargestEndOverSlices) {
  EXPECT_EQ(host_image_size({}), 0u);
  const std::vector<HostSlice> slices = {{1, 0, 10, 5}, {1, 0, 0, 12}, {2, 0, 3, 0}};
  EXPECT_EQ(host_image_size(slices), 15u);
}

TEST(HostSliceTransfer, CopiesInAndCapturesOut) {
  // Page 1 is buffer bytes [0, 8) and page 2 is buffer bytes [16, 24).
  const HostPageMap pages = {{1, {0, 8}}, {2, {16, 8}}};
  std::vector<std::byte> buffer(24);
  const std::vector<std::uint8_t> input = {1, 2, 3, 4, 5, 6};
  // Page 2 offset 2 is buffer byte 18, so image bytes [1, 5), the values 2 to 5, land in buffer
  // bytes [18, 22).
  ASSERT_TRUE(copy_input_slice(buffer, pages, {2, 2, 1, 4}, input));
  EXPECT_EQ(buffer[18], std::byte{2});
  EXPECT_EQ(buffer[21], std::byte{5});
  // Image offset 3 plus length 4 needs 7 bytes of a 6-byte input.
  auto short_input = copy_input_slice(buffer, pages, {1, 0, 3, 4}, input);
  ASSERT_FALSE(short_input);
  EXPECT_EQ(error_text(short_input.error()),
            "invalid device data: input image too short for host slice at 3");

  // Overlapping image ranges keep the later slice's bytes; the failing third slice ends the
  // run with the first two copied and counted.
  const std::vector<HostSlice> outputs = {{2, 2, 0, 4}, {2, 3, 2, 1}, {1, 6, 3, 4}, {2, 0, 0, 1}};
  // Trace: the first slice reads buffer bytes [18, 22) = 2, 3, 4, 5 into image bytes [0, 4), and
  // the second reads buffer byte 19 = 3 into image byte 2. The third needs page 1 bytes [6, 10),
  // past its 8, and stops the run, so the fourth never writes image byte 0 and the count stays 2.
  PendingOutput output{std::vector<std::uint8_t>(6), 0};
  auto captured = capture_output(buffer, pages, outputs, output);
  ASSERT_FALSE(captured);
  EXPECT_EQ(error_text(captured.error()), "invalid device data: host slice exceeds page 1");
  EXPECT_EQ(output, (PendingOutput{{2, 3, 3, 5, 0, 0}, 2}));

  PendingOutput too_short{std::vector<std::uint8_t>(3), 0};
  // The first slice already needs image bytes [0, 4) of only 3, so nothing is captured and the
  // count stays 0.
  auto stale = capture_output(buffer, pages, outputs, too_short);
  ASSERT_FALSE(stale);
  EXPECT_EQ(error_text(stale.error()),
            "invalid device data: pending output too short for host slice at 0");
  EXPECT_EQ(too_short.captured, 0u);
}

}  // namespace
}  // namespace zel::driver
