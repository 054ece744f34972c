// Fuzz target: the log filter text, as the variable ZEL_LOG spells it.
//
// Properties beyond "no crash, no leak, bounded memory and time", over the event targets of the
// programs and targets cut from the text itself (each also with a "::" module under it):
//   - blanks around the text and an empty directive after it change nothing;
//   - a filter keeps, for a target, every level more severe than one it keeps, and nothing more
//     verbose than its max_level;
//   - a directive `T=off` (`T=trace`) appended to a filter silences (opens) target T entirely,
//     since no other directive can name T more closely, and changes no verdict of a target
//     outside T and its modules.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_property.hpp"
#include "zel/runtime/log_filter.hpp"

namespace {

using zel::fuzz::require;
using zel::log::Level;
using zel::runtime::LogFilter;

constexpr std::array kLevels = {Level::kError, Level::kWarn, Level::kInfo, Level::kDebug, Level::kTrace};
constexpr std::size_t kMaxTextTargets = 6;

// The event targets the programs use, and pieces of the text between its commas and equals signs.
std::vector<std::string> probe_targets(std::string_view text) {
  std::vector<std::string> targets = {"zel_package", "zel_driver", "zel_emulator", "zel_host_exchange_bench",
                                      "zel_driver::loader", "unnamed"};
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size() && targets.size() < 6 + 2 * kMaxTextTargets; ++i) {
    if (i < text.size() && text[i] != ',' && text[i] != '=') continue;
    std::string_view piece = text.substr(start, i - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) {
      targets.emplace_back(piece);
      targets.push_back(std::string(piece) + "::module");
    }
    start = i + 1;
  }
  return targets;
}

bool same_verdicts(const LogFilter& a, const LogFilter& b, std::string_view target) {
  for (const Level level : kLevels) {
    if (a.accepts(level, target) != b.accepts(level, target)) return false;
  }
  return true;
}

bool inside(std::string_view target, std::string_view scope) {
  return target == scope || (target.starts_with(scope) && target.substr(scope.size()).starts_with("::"));
}

void check_consistent(const LogFilter& filter, std::string_view target) {
  bool kept_more_verbose = false;
  for (auto level = kLevels.rbegin(); level != kLevels.rend(); ++level) {
    const bool kept = filter.accepts(*level, target);
    require(kept || !kept_more_verbose, "a filter that keeps a level keeps every more severe one");
    kept_more_verbose = kept;
    if (kept) {
      require(filter.max_level().has_value() && *level <= *filter.max_level(),
              "a filter keeps nothing more verbose than its max_level");
    }
  }
}

void check_appended_directive(std::string_view text, const LogFilter& filter, const std::vector<std::string>& targets,
                              const std::string& scope) {
  // Only a text's own targets that the filter takes as a target; others make the text malformed.
  const auto silenced = LogFilter::parse(std::string(text) + "," + scope + "=off");
  const auto opened = LogFilter::parse(std::string(text) + "," + scope + "=trace");
  if (!silenced) {
    require(!opened, "a target refused with off is refused with trace");
    return;
  }
  require(opened.has_value(), "a target taken with off is taken with trace");
  for (const Level level : kLevels) {
    require(!silenced->accepts(level, scope), "T=off appended silences T");
    require(opened->accepts(level, scope), "T=trace appended opens T");
  }
  for (const auto& target : targets) {
    if (inside(target, scope)) continue;
    require(same_verdicts(filter, *silenced, target) && same_verdicts(filter, *opened, target),
            "a directive appended for T changes no verdict outside T");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto filter = LogFilter::parse(text);
  const auto padded = LogFilter::parse(" \t" + std::string(text) + "\t , ");
  require(filter.has_value() == padded.has_value(), "blanks and an empty directive do not change the verdict");
  if (!filter) return 0;

  const auto targets = probe_targets(text);
  for (const auto& target : targets) {
    require(same_verdicts(*filter, *padded, target), "blanks and an empty directive do not change the filter");
    check_consistent(*filter, target);
  }
  for (std::size_t i = 0; i < targets.size(); i += 2) check_appended_directive(text, *filter, targets, targets[i]);
  return 0;
}
