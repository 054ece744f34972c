/*
 * Turns the comma-separated directive text into an ordered list of target and level pairs, then
 * judges events against that list. parse() trims each directive and rejects the whole text at the
 * first bad target or level, so a filter that exists always holds at least one valid directive.
 * accepts() takes, among the directives whose target names the event's target through
 * names_target(), the one with the longest target. max_level() reports the most verbose level any
 * directive keeps.
 */
#include "zel/runtime/log_filter.hpp"

#include <algorithm>
#include <cctype>

namespace zel::runtime {
namespace {
// Only spaces and tabs are trimmed; a line feed or other blank stays and then fails the target or
// level check.
std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // The cast keeps bytes above 0x7F from reaching tolower as negative values; ranges::equal also
    // needs equal lengths, so "inf" does not match "info".
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// A level name: the level it keeps up to, nothing for "off". The verdict and the level are kept
// apart rather than nested in two optionals, which g++ 12 misreads as uninitialized at -O3.
struct ParsedLevel {
  bool valid = false;
  std::optional<log::Level> max;
};

ParsedLevel parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, log::Level> kLevels[] = {
      {"error", log::Level::kError}, {"warn", log::Level::kWarn},   {"info", log::Level::kInfo},
      {"debug", log::Level::kDebug}, {"trace", log::Level::kTrace},
  };
  for (const auto& [name, level] : kLevels) {
    if (equals_ignoring_case(text, name)) return {true, level};
  }
  // "off" is valid but keeps no level, which accepts() reads as refusing every event.
  if (equals_ignoring_case(text, "off")) return {true, std::nullopt};
  return {};
}

// Targets are library and module names: letters, digits, '_', '-', '.' and "::" separators.
bool valid_target(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':';
  });
}

// "zel" names "zel" and "zel::driver" but not "zelda", since a longer target must go on with "::".
bool names_target(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  return target.size() == directive_target.size() ||
         target.substr(directive_target.size()).starts_with("::");
}
}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
  std::vector<Directive> parsed;
  while (true) {
    const std::size_t comma = directives.find(',');
    // On the last directive comma is npos, and substr takes the rest of the text.
    const std::string_view directive = trim(directives.substr(0, comma));
    if (!directive.empty()) {
      const std::size_t equals = directive.find('=');
      std::string_view target;
      std::string_view level = directive;
      if (equals != std::string_view::npos) {
        target = trim(directive.substr(0, equals));
        level = trim(directive.substr(equals + 1));
        // An empty target such as "=info" fails here and rejects the whole text.
        if (!valid_target(target)) return std::nullopt;
      }
      const ParsedLevel max = parse_level(level);
      if (!max.valid) return std::nullopt;
      parsed.push_back(Directive{std::string(target), max.max});
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  // A text of only commas and blanks has no directive and is rejected.
  if (parsed.empty()) return std::nullopt;
  return LogFilter(std::move(parsed));
}

LogFilter LogFilter::info() { return LogFilter({Directive{"", log::Level::kInfo}}); }

std::optional<log::Level> LogFilter::max_level() const noexcept {
  std::optional<log::Level> most;
  for (const auto& directive : directives_) {
    // More verbose levels compare greater, so the largest is kept; "off" directives are skipped.
    if (directive.max && (!most || *directive.max > *most)) most = directive.max;
  }
  return most;
}

bool LogFilter::accepts(log::Level level, std::string_view target) const noexcept {
  // The most specific directive decides; among equally specific ones the last.
  const Directive* deciding = nullptr;
  for (const auto& directive : directives_) {
    if (!names_target(directive.target, target)) continue;
    // A bare level has a zero-length target, so any target directive that names the event beats
    // it; ">=" lets the later of two equal lengths win.
    if (!deciding || directive.target.size() >= deciding->target.size()) deciding = &directive;
  }
  // With "info,zel::driver=debug", a DEBUG event from "zel::driver::port" is kept, while one from
  // "zel::load" falls to the bare "info" and is dropped.
  return deciding && deciding->max && level <= *deciding->max;
}

}  // namespace zel::runtime
