/*
 * Tests of parse_emulator_settings, which turns the comma-separated text of an emulator device
 * into EmulatorSettings or a DriverError. Empty text yields the default settings. One long text
 * sets every key at once, and a later entry replaces an earlier one, including map entries under
 * the same register or request. Every malformed entry rejects the whole text with an invalid error
 * that repeats the entry exactly as written.
 */
#include "zel/emulator/settings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zel::emulator {
namespace {

using namespace std::chrono_literals;

TEST(EmulatorSettings, EmptyTextGivesTheDefaults) {
  const auto settings = parse_emulator_settings("");
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(*settings, EmulatorSettings{});
  EXPECT_EQ(settings->clock, ClockKind::kReal);
  EXPECT_EQ(settings->latency, 0us);
  // Only the upper 16 bits of the default ZMX response are pinned here.
  EXPECT_EQ(settings->zmx_response >> 16, 0x4078u);
}

TEST(EmulatorSettings, ParsesEverySetting) {
  // Hex numbers may be written with or without 0x and in either case (0xED12 becomes 0xed12).
  // Flags such as autoloader-busy and count-calls take no value, stall takes register@count,
  // fail-ioctl and fail-call take number:error, and unplug accepts 0.
  const auto settings = parse_emulator_settings(
      "clock=virtual,latency-us=250,fail-open=2,fail-map=12,fail-ioctl=c008ed0e:5,"
      "fail-ioctl=0xED12:22,zmx=0x12345678,stuck=302c,stall=3030@3,autoloader-busy,"
      "corrupt-output=4,fail-call=17:12,unplug=0,count-calls");
  ASSERT_TRUE(settings.has_value()) << settings.error().message();
  EXPECT_EQ(settings->clock, ClockKind::kVirtual);
  EXPECT_EQ(settings->latency, 250us);
  EXPECT_EQ(settings->fail_open, 2);
  EXPECT_EQ(settings->fail_map, 12);
  EXPECT_EQ(settings->fail_ioctl, (std::map<unsigned long, int>{{0xc008ed0e, 5}, {0xed12, 22}}));
  EXPECT_EQ(settings->zmx_response, 0x12345678u);
  EXPECT_EQ(settings->stuck, std::set<std::uint32_t>{0x302c});
  EXPECT_EQ(settings->stall_after, (std::map<std::uint32_t, std::uint64_t>{{0x3030, 3}}));
  EXPECT_TRUE(settings->autoloader_busy);
  EXPECT_EQ(settings->corrupt_output, 4u);
  EXPECT_EQ(settings->fail_call, (FailCall{.call = 17, .error = 12}));
  EXPECT_EQ(settings->unplug_after, 0u);
  EXPECT_TRUE(settings->count_calls);
}

TEST(EmulatorSettings, FailCallFailsWithEioUnlessTold) {
  // Without ":error", fail-call uses error 5, which the test name calls EIO.
  const auto settings = parse_emulator_settings("fail-call=3");
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->fail_call, (FailCall{.call = 3, .error = 5}));
}

TEST(EmulatorSettings, LaterSettingReplacesEarlierOne) {
  // 302C and 302c parse to the same register, so the second stall entry replaces the first, just
  // as the repeated request ed22 keeps only its last error.
  const auto settings =
      parse_emulator_settings("clock=virtual,clock=real,fail-ioctl=ed22:1,fail-ioctl=ed22:4,"
                              "stall=302C@1,stall=302c@0");
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->clock, ClockKind::kReal);
  EXPECT_EQ(settings->fail_ioctl, (std::map<unsigned long, int>{{0xed22, 4}}));
  EXPECT_EQ(settings->stall_after, (std::map<std::uint32_t, std::uint64_t>{{0x302c, 0}}));
}

// One rejected text paired with the exact entry the error message must name.
struct BadSettingCase {
  std::string text;     // the device text after "emu:"
  std::string setting;  // the setting the error names
};

TEST(EmulatorSettings, RejectsUnknownAndMalformedSettings) {
  // Keys are case-sensitive and not trimmed; numbers take no sign, fraction, exponent or overflow;
  // fail-open rejects 0 and 4096; stuck, stall and fail-ioctl accept only known registers or
  // requests. An empty entry from a leading, trailing or doubled comma is named as the empty
  // string.
  const BadSettingCase kCases[] = {
      {"speed=fast", "speed=fast"},
      {"clock=virtual,clock=fast", "clock=fast"},
      {"clock", "clock"},
      {"Clock=real", "Clock=real"},
      {" clock=real", " clock=real"},
      {"latency-us=", "latency-us="},
      {"latency-us=-1", "latency-us=-1"},
      {"latency-us=+5", "latency-us=+5"},
      {"latency-us=1.5", "latency-us=1.5"},
      {"latency-us=99999999999999999", "latency-us=99999999999999999"},  // overflows nanoseconds
      {"fail-open=0", "fail-open=0"},
      {"fail-open=4096", "fail-open=4096"},
      {"fail-map=ENOENT", "fail-map=ENOENT"},
      {"fail-ioctl=c008ed0e", "fail-ioctl=c008ed0e"},
      {"fail-ioctl=c008ed0e:", "fail-ioctl=c008ed0e:"},
      {"fail-ioctl=:5", "fail-ioctl=:5"},
      {"fail-ioctl=c008ed0f:5", "fail-ioctl=c008ed0f:5"},  // not a request of the device
      {"fail-ioctl=xyz:5", "fail-ioctl=xyz:5"},
      {"zmx=", "zmx="},
      {"zmx=123456789", "zmx=123456789"},  // more than 32 bits
      {"zmx=0x", "zmx=0x"},
      {"stuck=2000", "stuck=2000"},
      {"stuck=302c@1", "stuck=302c@1"},
      {"stall=3030", "stall=3030"},
      {"stall=3030@", "stall=3030@"},
      {"stall=3034@2", "stall=3034@2"},
      {"autoloader-busy=1", "autoloader-busy=1"},
      {"corrupt-output=x", "corrupt-output=x"},
      {"fail-call=0", "fail-call=0"},  // calls count from 1
      {"fail-call=", "fail-call="},
      {"fail-call=3:", "fail-call=3:"},
      {"fail-call=3:0", "fail-call=3:0"},
      {"fail-call=3:5:5", "fail-call=3:5:5"},
      {"fail-call=-3", "fail-call=-3"},
      {"fail-call=18446744073709551616", "fail-call=18446744073709551616"},
      {"unplug", "unplug"},
      {"unplug=", "unplug="},
      {"unplug=x", "unplug=x"},
      {"unplug=1e3", "unplug=1e3"},
      {"count-calls=1", "count-calls=1"},
      {"clock=virtual,", ""},
      {",clock=virtual", ""},
      {"clock=virtual,,latency-us=1", ""},
  };
  for (const auto& c : kCases) {
    const auto settings = parse_emulator_settings(c.text);
    ASSERT_FALSE(settings.has_value()) << c.text;
    // The message is always "invalid emulator setting " followed by the offending entry.
    EXPECT_EQ(settings.error(), driver::DriverError::invalid("invalid emulator setting " + c.setting))
        << c.text;
  }
}

}  // namespace
}  // namespace zel::emulator
