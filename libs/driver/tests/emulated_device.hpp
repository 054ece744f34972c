#pragma once

// The fixture of the device tests: a Device opened on the emulated accelerator, whose trace is
// switched on once the device is open, so that each test sees only what it caused.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zel/driver/device.hpp"
#include "zel/emulator/emulator.hpp"
#include "zel/emulator/settings.hpp"

namespace zel::driver::testing {

inline std::shared_ptr<emulator::Emulator> make_emulator(std::string_view settings) {
  auto parsed = emulator::parse_emulator_settings(settings);
  EXPECT_TRUE(parsed) << parsed.error().message();
  return std::make_shared<emulator::Emulator>(parsed.value_or(emulator::EmulatorSettings{}));
}

struct EmulatedDevice {
  std::shared_ptr<emulator::Emulator> emulator;
  Device device;

  const std::vector<std::string>& trace() const { return emulator->trace(); }
};

// Opens a device on an emulator with these settings (on the virtual clock unless they say
// otherwise) and starts its trace.
inline EmulatedDevice open_emulated(std::string_view settings = "clock=virtual",
                                    bool trace_clock = false) {
  auto emulator = make_emulator(settings);
  auto device = Device::open(emulator, "/dev/zel0");
  if (!device) ADD_FAILURE() << device.error().message();
  emulator->enable_trace(trace_clock);
  return EmulatedDevice{emulator, std::move(device).value()};
}

// `count` copies of `text`, for runs of identical trace entries.
inline std::vector<std::string> repeated(std::string_view text, std::size_t count) {
  return std::vector<std::string>(count, std::string(text));
}

// Joins runs of trace entries into one expected sequence.
inline std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> joined;
  for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

}  // namespace zel::driver::testing
