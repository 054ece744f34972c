#pragma once

// Which log events are kept, by target and level, as the filter variable "ZEL_LOG" spells it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel/log/log.hpp"

namespace zel::runtime {

// A list of directives, each `level` or `target=level`, comma-separated. Levels are "error",
// "warn", "info", "debug", "trace" and "off", in any letter case. An event is judged by the
// directive with the longest target that names its target (the target itself, or a prefix of it
// followed by "::"); events of targets that no target directive names are judged by the last
// bare `level` directive; events that no directive covers are dropped.
class LogFilter {
 public:
  // The filter of these directives, or nothing when any directive is malformed or there is
  // none at all. Blanks around a directive and empty directives between commas are ignored.
  static std::optional<LogFilter> parse(std::string_view directives);
  // The single directive "info": info and more severe, from every target.
  static LogFilter info();

  // The most verbose level any directive keeps; nothing when every directive is "off".
  std::optional<log::Level> max_level() const noexcept;
  bool accepts(log::Level level, std::string_view target) const noexcept;

 private:
  struct Directive {
    std::string target;             // empty for a bare level
    std::optional<log::Level> max;  // nothing for "off"
  };
  explicit LogFilter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

  std::vector<Directive> directives_;
};

}  // namespace zel::runtime
