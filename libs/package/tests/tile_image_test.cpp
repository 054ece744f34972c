/*
 * Checks that Application::tile_image lays a tile's segments into one byte vector that starts at
 * the lowest segment address and ends at the highest segment end, with gaps and the space past
 * each segment's data zero-filled, and that TileImageView::of reads exactly those bytes piece by
 * piece. with_tile wraps a list of segments in an Application with a single tile, so each test
 * builds its input in one expression. Refusals are compared by their full error message, and one
 * test checks the trace event logged while the image is built.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "zel/log/capture.hpp"
#include "zel/package/application.hpp"
#include "zel/package/tile_image_view.hpp"

namespace zel::package {
namespace {

std::vector<std::uint8_t> filled(std::size_t count, std::uint8_t value) {
  return std::vector<std::uint8_t>(count, value);
}

// The tile number defaults to 3, the number the tile_image(3) calls below ask for; the other three
// TileImage fields stay zero.
Application with_tile(std::vector<Segment> segments, std::uint32_t tile = 3) {
  Application application;
  application.tiles = {TileImage{tile, 0, 0, 0, std::move(segments)}};
  return application;
}

TEST(TileImage, DataThenZerosUpToTheMemorySize) {
  // Memory size 0x100 with 0x80 data bytes: the image is 0x100 long, data first, then 0x80 zeros.
  auto image = with_tile({Segment{0x4C010, 0x100, 0, filled(0x80, 0xAB)}}).tile_image(3);
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->size(), 0x100u);
  EXPECT_EQ(std::vector<std::uint8_t>(image->begin(), image->begin() + 0x80), filled(0x80, 0xAB));
  EXPECT_EQ(std::vector<std::uint8_t>(image->begin() + 0x80, image->end()), filled(0x80, 0));
}

TEST(TileImage, GapsAreZeroAndSegmentOrderDoesNotMatter) {
  const Segment low{0x4C010, 0x100, 0, filled(0x80, 1)};
  const Segment high{0x4D000, 0x20, 0, filled(0x20, 2)};
  auto forward = with_tile({low, high}).tile_image(3);
  auto backward = with_tile({high, low}).tile_image(3);
  ASSERT_TRUE(forward.has_value());
  EXPECT_EQ(forward, backward);
  // The image spans 0x4C010 to 0x4D020, that is 0x1010 bytes; the high segment starts at offset
  // 0x4D000 - 0x4C010 = 0xFF0, so bytes 0x80 up to 0xFF0 are the gap.
  ASSERT_EQ(forward->size(), 0x1010u);
  EXPECT_EQ((*forward)[0x7F], 1);
  EXPECT_EQ(std::vector<std::uint8_t>(forward->begin() + 0x80, forward->begin() + 0xFF0), filled(0xF70, 0));
  EXPECT_EQ(std::vector<std::uint8_t>(forward->begin() + 0xFF0, forward->end()), filled(0x20, 2));
}

TEST(TileImage, ZeroSizeSegmentMovesTheLoadBaseAndEmitsTheEvent) {
  log::ScopedCapture capture;
  // The empty segment at 0x4C000 lowers the load base by 0x10, so the image grows to 0x20 bytes
  // and the data moves to offset 0x10.
  auto image = with_tile({Segment{0x4C010, 0x10, 0, filled(0x10, 9)}, Segment{0x4C000, 0, 0, {}}}).tile_image(3);
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->size(), 0x20u);
  EXPECT_EQ(std::vector<std::uint8_t>(image->begin(), image->begin() + 0x10), filled(0x10, 0));
  EXPECT_EQ((*image)[0x10], 9);

  auto events = capture.with_message("reconstructing tile image");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::kTrace);
  EXPECT_EQ(events[0].target, "zel_package");
  EXPECT_EQ(events[0].field("physical_tile"), log::FieldValue(std::uint64_t{3}));
  // The load base is logged as a lowercase hex string, while the tile and byte count are logged as
  // unsigned numbers.
  EXPECT_EQ(events[0].field("load_base"), log::FieldValue(std::string("0x4c000")));
  EXPECT_EQ(events[0].field("image_bytes"), log::FieldValue(std::uint64_t{0x20}));
}

TEST(TileImage, NoTraceEventWhenTraceIsOff) {
  // Capturing only down to debug level, the trace event is not recorded, yet the image is still
  // built.
  log::ScopedCapture capture(log::Level::kDebug);
  ASSERT_TRUE(with_tile({Segment{0x4C010, 0x10, 0, {}}}).tile_image(3).has_value());
  EXPECT_TRUE(capture.events().empty());
}

TEST(TileImage, EmptyImageAndLaterDataWins) {
  auto empty = with_tile({Segment{0x4C010, 0, 0, {}}, Segment{0x4C010, 0, 0, {}}}).tile_image(3);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto overlapping = with_tile({Segment{0x4C000, 4, 0, filled(4, 1)}, Segment{0x4C002, 4, 0, filled(4, 2)}}).tile_image(3);
  ASSERT_TRUE(overlapping.has_value());
  // The second segment starts at offset 2 and overwrites bytes 2 and 3, and its end at 0x4C006
  // sets the length to 6.
  EXPECT_EQ(*overlapping, (std::vector<std::uint8_t>{1, 1, 2, 2, 2, 2}));
}

TEST(TileImage, Refusals) {
  Application application = with_tile({}, 4);
  // Two tiles are both numbered 4: the refusal shows the lookup reaches the first one, which has
  // no segments, even though the second has one.
  application.tiles.push_back(TileImage{4, 0, 0, 0, {Segment{0x4C010, 4, 0, {}}}});
  EXPECT_EQ(application.tile_image(4).error().message(), "invalid package: tile has no loadable segments");
  EXPECT_EQ(application.tile_image(12).error().message(), "invalid package: unknown tile 12");

  // Data longer than the segment would reach past the image: refused, nothing written.
  auto too_long = with_tile({Segment{0x4C010, 4, 0, filled(8, 1)}}).tile_image(3);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(),
            "invalid package: invalid segment on tile 3: address=0x4c010 end=0x4c014 memory_size=4 data_size=8");
}

// The view reads, piece by piece, exactly the image tile_image builds, and zeros past its end.
TEST(TileImageView, ReadsTheImageTileImageBuilds) {
  // Data ends at 0x4C860 inside the segment's 0x900 bytes, and bss starts at 0x4C910, right where
  // this segment ends.
  const Segment code{0x4C010, 0x900, 0, filled(0x850, 1)};
  const Segment table{0x4D000, 0x400, 0, filled(0x123, 2)};
  const Segment tail{0x4E000, 0x20, 0, filled(0x20, 3)};
  const Segment empty_below{0x4C000, 0, 0, {}};
  const Segment bss{0x4C910, 0x200, 0, {}};
  struct Case {
    const char* what;
    std::vector<Segment> segments;
  };
  const Case cases[] = {
      {"one segment", {code}},
      {"gaps, out of order", {tail, code, table}},
      {"zero-size segment below the rest", {table, empty_below, code}},
      {"segment without data between two", {code, bss, table}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Application application = with_tile(c.segments);
    auto built = application.tile_image(3);
    auto view = TileImageView::of(application.tiles[0]);
    ASSERT_TRUE(built.has_value() && view.has_value());
    ASSERT_EQ(view->size(), built->size());
    // The view's base is the lowest segment address, including the zero-size segment in the third
    // case.
    EXPECT_EQ(view->load_base(), std::ranges::min(c.segments, {}, &Segment::address).address);
    std::vector<std::uint8_t> expected = *built;
    // Extends the expected bytes 3000 past the image so the reads also cover the space beyond its
    // end, which the next line turns to zeros.
    expected.resize(built->size() + 3000, 0xCC);
    std::fill(expected.begin() + static_cast<std::ptrdiff_t>(built->size()), expected.end(), 0);
    // Frame-sized pieces from the start, and pieces that start and end inside segments and gaps.
    for (const std::size_t length : {std::size_t{992}, std::size_t{7}, std::size_t{0x301}}) {
      // Pieces are laid end to end and stop at the last one that fits whole in the expected bytes.
      for (std::size_t offset = 0; offset + length <= expected.size(); offset += length) {
        // Prefilled with 0xCC so any byte the copy leaves unwritten, including a zero it should
        // have written, shows up as a mismatch.
        std::vector<std::uint8_t> piece(length, 0xCC);
        view->copy(offset, piece);
        ASSERT_TRUE(std::ranges::equal(piece, std::span(expected).subspan(offset, length)))
            << "offset " << offset << " length " << length;
      }
    }
  }
}

TEST(TileImageView, Refusals) {
  EXPECT_EQ(TileImageView::of(TileImage{4, 0, 0, 0, {}}).error().message(),
            "invalid package: tile has no loadable segments");
  EXPECT_EQ(TileImageView::of(TileImage{3, 0, 0, 0, {Segment{0x4C010, 4, 0, filled(8, 1)}}}).error().message(),
            "invalid package: invalid segment on tile 3: address=0x4c010 end=0x4c014 memory_size=4 data_size=8");
  // Overlapping data, which tile_image would lay out later-wins, is refused: the view reads each
  // byte from one segment.
  EXPECT_EQ(TileImageView::of(TileImage{3, 0, 0, 0, {Segment{0x4C000, 4, 0, filled(4, 1)},
                                                     Segment{0x4C002, 4, 0, filled(4, 2)}}})
                .error()
                .message(),
            "invalid package: overlapping segments on tile 3: 0x4c000..0x4c004 and 0x4c002..0x4c006");
}

}  // namespace
}  // namespace zel::package
