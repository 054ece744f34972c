/*
 * Parses the emulator's settings text: a comma-separated list where each entry is a bare flag name
 * or "name=value". Empty text yields default settings. The first entry that is unknown or
 * malformed fails the whole parse with an invalid-argument error naming that entry. Later entries
 * overwrite earlier ones for single values; "stuck" adds to a set, and "fail-ioctl" and "stall"
 * overwrite only the entry for their own key.
 */
#include "zel/emulator/settings.hpp"

#include <charconv>
#include <limits>
#include <string>

#include "kernel_requests.hpp"
#include "registers.hpp"

namespace zel::emulator {
namespace {

// The kernel's error numbers run from 1 to 4095.
constexpr driver::ErrorNumber kLargestErrorNumber = 4095;

// Parses the whole text as an unsigned-looking number in `base`. For base 16 one "0x" or "0X"
// prefix is dropped, so "0x2000" and "2000" both give 8192. A bare "0x" is empty and fails. A
// sign, trailing characters, or a value out of range for `Number` (from_chars reports
// result_out_of_range) all give nullopt.
template <typename Number>
std::optional<Number> parse_number(std::string_view text, int base) {
  if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  // from_chars accepts a leading minus for signed types; only plain digits are a number here.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Only values from 1 to 4095 pass; "0" and "4096" are rejected.
std::optional<driver::ErrorNumber> parse_error_number(std::string_view text) {
  const auto number = parse_number<driver::ErrorNumber>(text, 10);
  if (!number || *number < 1 || *number > kLargestErrorNumber) return std::nullopt;
  return number;
}

// The offset is hexadecimal and must name one of the two HSP registers.
std::optional<std::uint32_t> parse_hsp_register(std::string_view text) {
  const auto offset = parse_number<std::uint32_t>(text, 16);
  if (!offset || !is_hsp_register(*offset)) return std::nullopt;
  return offset;
}

// Applies one "name" or "name=value" setting; false when it is unknown or malformed.
bool apply_setting(std::string_view setting, EmulatorSettings& settings) {
  const auto equals = setting.find('=');
  const std::string_view name = setting.substr(0, equals);
  // Without '=', only the two flags are known; a name that expects a value, given bare, fails
  // here.
  if (equals == std::string_view::npos) {
    if (name == "autoloader-busy") {
      settings.autoloader_busy = true;
    } else if (name == "count-calls") {
      settings.count_calls = true;
    } else {
      return false;
    }
    return true;
  }
  // Only the first '=' splits, so the value may itself contain '='.
  const std::string_view value = setting.substr(equals + 1);

  if (name == "clock") {
    if (value == "real") {
      settings.clock = ClockKind::kReal;
    } else if (value == "virtual") {
      settings.clock = ClockKind::kVirtual;
    } else {
      return false;
    }
    return true;
  }
  if (name == "latency-us") {
    // Kept in microseconds, but every answer adds it to a nanosecond clock.
    constexpr auto kLargest = std::numeric_limits<std::int64_t>::max() / 1000;
    const auto micros = parse_number<std::int64_t>(value, 10);
    if (!micros || *micros > kLargest) return false;
    settings.latency = std::chrono::microseconds(*micros);
    return true;
  }
  if (name == "fail-open" || name == "fail-map") {
    const auto error = parse_error_number(value);
    if (!error) return false;
    (name == "fail-open" ? settings.fail_open : settings.fail_map) = error;
    return true;
  }
  // The form is "request:error": a hex request that `known_request` accepts, then a decimal error
  // number; setting the same request again replaces its error.
  if (name == "fail-ioctl") {
    const auto colon = value.find(':');
    if (colon == std::string_view::npos) return false;
    const auto request = parse_number<unsigned long>(value.substr(0, colon), 16);
    const auto error = parse_error_number(value.substr(colon + 1));
    if (!request || !known_request(*request) || !error) return false;
    settings.fail_ioctl[*request] = *error;
    return true;
  }
  if (name == "zmx") {
    const auto word = parse_number<std::uint32_t>(value, 16);
    if (!word) return false;
    settings.zmx_response = *word;
    return true;
  }
  if (name == "stuck") {
    const auto offset = parse_hsp_register(value);
    if (!offset) return false;
    settings.stuck.insert(*offset);
    return true;
  }
  // The form is "offset@answers": a hex HSP register and a decimal count of answers; a count of 0
  // is accepted.
  if (name == "stall") {
    const auto at = value.find('@');
    if (at == std::string_view::npos) return false;
    const auto offset = parse_hsp_register(value.substr(0, at));
    const auto answers = parse_number<std::uint64_t>(value.substr(at + 1), 10);
    if (!offset || !answers) return false;
    settings.stall_after[*offset] = *answers;
    return true;
  }
  // The form is "N" or "N:error" with N at least 1. Without a colon, the error keeps `FailCall`'s
  // own default, and `substr(0, npos)` takes the whole value as N.
  if (name == "fail-call") {
    const auto colon = value.find(':');
    const auto call = parse_number<std::uint64_t>(value.substr(0, colon), 10);
    if (!call || *call == 0) return false;
    FailCall fail{.call = *call};
    if (colon != std::string_view::npos) {
      const auto error = parse_error_number(value.substr(colon + 1));
      if (!error) return false;
      fail.error = *error;
    }
    settings.fail_call = fail;
    return true;
  }
  if (name == "unplug") {
    // A count of 0 is accepted here as for `corrupt-output`; what 0 means is left to the device.
    const auto accesses = parse_number<std::uint64_t>(value, 10);
    if (!accesses) return false;
    settings.unplug_after = *accesses;
    return true;
  }
  if (name == "corrupt-output") {
    const auto call = parse_number<std::uint64_t>(value, 10);
    if (!call) return false;
    settings.corrupt_output = *call;
    return true;
  }
  return false;
}

}  // namespace

std::expected<EmulatorSettings, driver::DriverError> parse_emulator_settings(std::string_view text) {
  EmulatorSettings settings;
  if (text.empty()) return settings;
  // Each pass takes the text up to the next comma. A trailing comma leaves an empty entry, which
  // `apply_setting` rejects, so "count-calls," is an error.
  while (true) {
    const auto comma = text.find(',');
    const std::string_view setting = text.substr(0, comma);
    if (!apply_setting(setting, settings)) {
      return std::unexpected(
          driver::DriverError::invalid("invalid emulator setting " + std::string(setting)));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return settings;
}

}  // namespace zel::emulator
