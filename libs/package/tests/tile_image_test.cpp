#include <gtest/gtest.h>

#include "zel/log/capture.hpp"
#include "zel/package/application.hpp"

namespace zel::package {
namespace {

std::vector<std::uint8_t> filled(std::size_t count, std::uint8_t value) {
  return std::vector<std::uint8_t>(count, value);
}

Application with_tile(std::vector<Segment> segments, std::uint32_t tile = 3) {
  Application application;
  application.tiles = {TileImage{tile, 0, 0, 0, std::move(segments)}};
  return application;
}

TEST(TileImage, DataThenZerosUpToTheMemorySize) {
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
  ASSERT_EQ(forward->size(), 0x1010u);
  EXPECT_EQ((*forward)[0x7F], 1);
  EXPECT_EQ(std::vector<std::uint8_t>(forward->begin() + 0x80, forward->begin() + 0xFF0), filled(0xF70, 0));
  EXPECT_EQ(std::vector<std::uint8_t>(forward->begin() + 0xFF0, forward->end()), filled(0x20, 2));
}

TEST(TileImage, ZeroSizeSegmentMovesTheLoadBaseAndEmitsTheEvent) {
  log::ScopedCapture capture;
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
  EXPECT_EQ(events[0].field("load_base"), log::FieldValue(std::string("0x4c000")));
  EXPECT_EQ(events[0].field("image_bytes"), log::FieldValue(std::uint64_t{0x20}));
}

TEST(TileImage, NoTraceEventWhenTraceIsOff) {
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
  EXPECT_EQ(*overlapping, (std::vector<std::uint8_t>{1, 1, 2, 2, 2, 2}));
}

TEST(TileImage, Refusals) {
  Application application = with_tile({}, 4);
  application.tiles.push_back(TileImage{4, 0, 0, 0, {Segment{0x4C010, 4, 0, {}}}});
  EXPECT_EQ(application.tile_image(4).error().message(), "invalid package: tile has no loadable segments");
  EXPECT_EQ(application.tile_image(12).error().message(), "invalid package: unknown tile 12");

  // Data longer than the segment would reach past the image: refused, nothing written.
  auto too_long = with_tile({Segment{0x4C010, 4, 0, filled(8, 1)}}).tile_image(3);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(),
            "invalid package: invalid segment on tile 3: address=0x4c010 end=0x4c014 memory_size=4 data_size=8");
}

}  // namespace
}  // namespace zel::package
