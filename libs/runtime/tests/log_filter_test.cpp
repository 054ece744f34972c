/*
 * Checks LogFilter, which parses comma-separated directives (bare levels and target=level pairs).
 * It answers whether an event at a given level from a given target is kept, and reports the most
 * verbose level any directive allows, or none when nothing is kept. The cases cover the default
 * info filter, precedence between directives, and inputs the parser refuses as a whole.
 */
#include <gtest/gtest.h>

#include "zel/runtime/log_filter.hpp"

namespace zel::runtime {
namespace {

using log::Level;

TEST(LogFilter, InfoKeepsInfoAndMoreSevereFromEveryTarget) {
  const LogFilter filter = LogFilter::info();
  EXPECT_EQ(filter.max_level(), Level::kInfo);
  EXPECT_TRUE(filter.accepts(Level::kError, "zel_driver"));
  EXPECT_TRUE(filter.accepts(Level::kInfo, "zel_package"));
  EXPECT_FALSE(filter.accepts(Level::kDebug, "zel_driver"));
  EXPECT_FALSE(filter.accepts(Level::kTrace, "zel_package"));
}

// One query against a parsed filter and whether the event should be kept.
struct Verdict {
  Level level;
  const char* target;
  bool kept;
};

struct FilterCase {
  const char* directives;
  std::optional<Level> max_level;
  std::vector<Verdict> verdicts;
};

// A target directive covers its exact name and names under it after "::", and the longest match
// decides. So zel_driver::loader=warn overrides zel_driver=trace for the loader. Level names
// ignore case, and a space after a comma is allowed. In "trace,,error," error governs acceptance,
// yet max_level still reports trace.
TEST(LogFilter, DirectivesDecideByTheMostSpecificTarget) {
  const FilterCase kCases[] = {
      {"debug", Level::kDebug, {{Level::kDebug, "zel_driver", true}, {Level::kTrace, "zel_driver", false}}},
      {"TRACE", Level::kTrace, {{Level::kTrace, "zel_package", true}}},
      {"zel_driver=trace",
       Level::kTrace,
       {{Level::kTrace, "zel_driver", true}, {Level::kError, "zel_package", false}}},
      {"warn,zel_driver=debug",
       Level::kDebug,
       {{Level::kDebug, "zel_driver", true},
        {Level::kInfo, "zel_package", false},
        {Level::kWarn, "zel_package", true}}},
      // A target directive names its target and the modules under it, not other names it prefixes.
      {"zel=trace",
       Level::kTrace,
       {{Level::kTrace, "zel::loader", true}, {Level::kTrace, "zel_driver", false}}},
      {"zel_driver=trace, zel_driver::loader=warn",
       Level::kTrace,
       {{Level::kInfo, "zel_driver::loader", false}, {Level::kInfo, "zel_driver::session", true}}},
      {"info,zel_driver=off",
       Level::kInfo,
       {{Level::kError, "zel_driver", false}, {Level::kInfo, "zel_package", true}}},
      {"off", std::nullopt, {{Level::kError, "zel_driver", false}}},
      // The last bare level wins; empty directives between commas are ignored.
      {"trace,,error,", Level::kTrace, {{Level::kWarn, "zel_driver", false}, {Level::kError, "zel_driver", true}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.directives);
    const auto filter = LogFilter::parse(c.directives);
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->max_level(), c.max_level);
    for (const auto& verdict : c.verdicts) {
      EXPECT_EQ(filter->accepts(verdict.level, verdict.target), verdict.kept)
          << log::level_name(verdict.level) << " " << verdict.target;
    }
  }
}

// Each string fails in one way: nothing but separators, an unknown level, a target without a
// level, an empty target, a space in a target, two '=' signs, ';' as a separator, non-ASCII target
// bytes, or invalid UTF-8. One bad directive refuses the whole string, as "info,bogus" shows.
TEST(LogFilter, MalformedDirectivesAreRefused) {
  const std::string_view kMalformed[] = {
      "",          " , ",          "verbose",       "zel_driver",   "zel_driver=",
      "=debug",    "zel_driver=loud", "info,bogus", "zel driver=info", "a=b=c",
      "info;debug", "zel_dr\xC3\xAFver=info", "\xFF",
  };
  for (const auto directives : kMalformed) {
    EXPECT_FALSE(LogFilter::parse(directives).has_value()) << directives;
  }
}

}  // namespace
}  // namespace zel::runtime
