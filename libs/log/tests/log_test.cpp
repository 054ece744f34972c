/*
 * Tests the level gate, the empty slot, field kinds, install refusal and level names, mostly by
 * capturing events with ScopedCapture and checking what was kept.
 */
#include <gtest/gtest.h>

#include "zel/log/capture.hpp"
#include "zel/log/log.hpp"

namespace zel::log {
namespace {

TEST(Log, WithoutReceiverEveryLevelIsOff) {
  // Empties the slot, so g_max_level is 0 and even kError (1) is off; the old receiver goes back
  // at the end.
  auto previous = replace_receiver(nullptr);
  EXPECT_FALSE(enabled(Level::kError, "zel_package"));
  emit(Level::kError, "zel_package", "dropped");  // must not crash without a receiver
  replace_receiver(std::move(previous));
}

TEST(Log, CaptureKeepsLevelsUpToItsMaximum) {
  // kInfo is 3: kError (1) and kInfo (3) pass the compare, kDebug (4) does not.
  ScopedCapture capture(Level::kInfo);
  EXPECT_TRUE(enabled(Level::kError, "zel_driver"));
  EXPECT_TRUE(enabled(Level::kInfo, "zel_driver"));
  EXPECT_FALSE(enabled(Level::kDebug, "zel_driver"));
  emit(Level::kDebug, "zel_driver", "too verbose");
  emit(Level::kInfo, "zel_driver", "kept");
  // The debug event never reaches the receiver, so only the info message is recorded.
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"kept"});
}

TEST(Log, FieldsKeepTheirKinds) {
  ScopedCapture capture;
  const std::string version = "1.2.3";
  emit(Level::kInfo, "zel_package", "application package read",
       {{"tiles", std::size_t{64}}, {"delta", -3}, {"compiler", version}, {"pending", true}});
  ASSERT_EQ(capture.events().size(), 1u);
  const CapturedEvent& event = capture.events()[0];
  EXPECT_EQ(event.target, "zel_package");
  EXPECT_EQ(event.level, Level::kInfo);
  EXPECT_EQ(event.field("tiles"), FieldValue(std::uint64_t{64}));
  EXPECT_EQ(event.field("delta"), FieldValue(std::int64_t{-3}));
  EXPECT_EQ(event.field("compiler"), FieldValue(std::string("1.2.3")));
  EXPECT_EQ(event.field("pending"), FieldValue(true));
  EXPECT_FALSE(event.field("missing").has_value());
}

TEST(Log, InstallKeepsTheFirstReceiver) {
  ScopedCapture capture;
  class Silent final : public Receiver {
    Level max_level() const noexcept override { return Level::kError; }
    bool accepts(Level, std::string_view) const noexcept override { return false; }
    void receive(const Event&) noexcept override {}
  };
  // The capture's receiver fills the slot, so the Silent receiver is refused and destroyed, and
  // the capture keeps everything down to kTrace.
  EXPECT_FALSE(install_receiver(std::make_unique<Silent>()));
  emit(Level::kTrace, "zel_driver", "still captured");
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"still captured"});
}

TEST(Log, LevelNames) {
  EXPECT_EQ(level_name(Level::kError), "ERROR");
  EXPECT_EQ(level_name(Level::kWarn), "WARN");
  EXPECT_EQ(level_name(Level::kInfo), "INFO");
  EXPECT_EQ(level_name(Level::kDebug), "DEBUG");
  EXPECT_EQ(level_name(Level::kTrace), "TRACE");
}

}  // namespace
}  // namespace zel::log
