// Fuzz target: the emulated accelerator's device text, the settings after "emu:".
//
// Properties beyond "no crash, no leak, bounded memory and time":
//   - settings that parse, written back as a device text, parse to the same settings;
//   - a text given twice over ("t,t") parses to what it parses to once, since a setting given
//     again replaces the earlier one;
//   - a text that does not parse is refused naming one of its comma-separated settings.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz_property.hpp"
#include "zel/emulator/settings.hpp"

namespace {

using zel::emulator::EmulatorSettings;
using zel::fuzz::require;

// The device text of `settings`: one setting for each value that differs from the default.
std::string device_text(const EmulatorSettings& settings) {
  const EmulatorSettings defaults;
  std::string text;
  const auto add = [&text](const std::string& setting) { text += (text.empty() ? "" : ",") + setting; };
  if (settings.clock != defaults.clock) add(settings.clock == zel::emulator::ClockKind::kVirtual ? "clock=virtual" : "clock=real");
  if (settings.latency != defaults.latency) add(fmt::format("latency-us={}", settings.latency.count()));
  if (settings.fail_open) add(fmt::format("fail-open={}", *settings.fail_open));
  if (settings.fail_map) add(fmt::format("fail-map={}", *settings.fail_map));
  for (const auto& [request, error] : settings.fail_ioctl) add(fmt::format("fail-ioctl={:x}:{}", request, error));
  if (settings.zmx_response != defaults.zmx_response) add(fmt::format("zmx=0x{:x}", settings.zmx_response));
  for (const auto offset : settings.stuck) add(fmt::format("stuck={:x}", offset));
  for (const auto& [offset, answers] : settings.stall_after) add(fmt::format("stall={:x}@{}", offset, answers));
  if (settings.autoloader_busy) add("autoloader-busy");
  if (settings.corrupt_output) add(fmt::format("corrupt-output={}", *settings.corrupt_output));
  if (settings.fail_call) add(fmt::format("fail-call={}:{}", settings.fail_call->call, settings.fail_call->error));
  if (settings.unplug_after) add(fmt::format("unplug={}", *settings.unplug_after));
  if (settings.count_calls) add("count-calls");
  return text;
}

bool is_setting_of(std::string_view setting, std::string_view text) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    if (text.substr(start, comma - start) == setting) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto settings = zel::emulator::parse_emulator_settings(text);
  if (!settings) {
    constexpr std::string_view kPrefix = "invalid emulator setting ";
    const std::string message = settings.error().message();
    require(message.find(kPrefix) != std::string::npos &&
                is_setting_of(std::string_view(message).substr(message.find(kPrefix) + kPrefix.size()), text),
            "a refused text is refused naming one of its settings");
    return 0;
  }
  const std::string written = device_text(*settings);
  const auto reread = zel::emulator::parse_emulator_settings(written);
  require(reread.has_value() && *reread == *settings, "settings written back as text parse to the same");
  if (!text.empty()) {
    const auto twice = zel::emulator::parse_emulator_settings(std::string(text) + "," + std::string(text));
    require(twice.has_value() && *twice == *settings, "a text given twice parses as given once");
  }
  return 0;
}
