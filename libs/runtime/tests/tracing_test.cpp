/*
 * Tests init_tracing by running each case in a forked child with only the chosen logging variables
 * set, then checking what reached standard output and standard error. emit_every_level sends ten
 * events. text_messages strips text lines down to their messages, so a case can compare them with
 * an ordered list. The cases cover the default coloured text at info, NO_COLOR, filter directives,
 * fallback on unusable filters, exact "json" selection, a repeated init_tracing call, and lines
 * still written when the process calls std::exit.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "zel/log/log.hpp"
#include "zel/runtime/tracing.hpp"
#include "zel/test_support/child_process.hpp"

namespace zel::runtime {
namespace {

using log::Level;

// Pointers go straight to setenv in the child, so both strings must live until the body runs; the
// string literals used here do.
struct EnvVar {
  const char* name;
  const char* value;
};

// Standard error is split into lines, while standard output stays whole because each case expects
// it to be empty.
struct ChildOutput {
  std::string out;
  std::vector<std::string> err_lines;
};

// The receiver is process-wide and installed once, so every case runs in a child process of its
// own: with exactly `env` for the logging variables, standard output and error captured.
ChildOutput run_in_child(std::vector<EnvVar> env, const std::function<void()>& body) {
  const auto result = test_support::run_forked([&] {
    // Clearing all three variables first stops the parent's environment from leaking into a case
    // that leaves one of them unset.
    for (const char* name : {"ZEL_LOG", "ZEL_LOG_FORMAT", "NO_COLOR"}) ::unsetenv(name);
    for (const auto& var : env) ::setenv(var.name, var.value, 1);
    // The body starts with no receiver, so the body's own init_tracing call is the one under test.
    log::replace_receiver(nullptr);
    body();
  });
  // A nonzero status, such as a crash in the child, fails the case, but the captured output is
  // still returned so the other checks can report.
  EXPECT_EQ(result.status, 0);
  return ChildOutput{result.out, test_support::lines_of(result.err)};
}

// One event of each level from each library.
void emit_every_level() {
  for (const char* target : {"zel_package", "zel_driver"}) {
    for (Level level : {Level::kError, Level::kWarn, Level::kInfo, Level::kDebug, Level::kTrace}) {
      // Events go out in order: zel_package first, levels from error to trace, for example "WARN
      // from zel_package" with field n=1.
      log::emit(level, target, std::string(log::level_name(level)) + " from " + target, {{"n", 1u}});
    }
  }
}

// The messages of text lines, without timestamp, level or fields.
std::vector<std::string> text_messages(const std::vector<std::string>& lines) {
  // A line that does not match is kept whole, so stray output shows up in the comparison instead
  // of vanishing.
  static const std::regex kMessage(R"( ([A-Z]+ from zel_\w+) n=1$)");
  std::vector<std::string> messages;
  for (const auto& line : lines) {
    std::smatch match;
    messages.push_back(std::regex_search(line, match, kMessage) ? match[1].str() : line);
  }
  return messages;
}

// Emit order with DEBUG and TRACE dropped, which is what the info level keeps.
const std::vector<std::string> kInfoAndAbove = {
    "ERROR from zel_package", "WARN from zel_package", "INFO from zel_package",
    "ERROR from zel_driver",  "WARN from zel_driver",  "INFO from zel_driver",
};

TEST(InitTracing, WithoutVariablesWritesColouredTextAtInfoToStandardError) {
  const auto output = run_in_child({}, [] {
    init_tracing();
    emit_every_level();
  });
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(text_messages(output.err_lines), kInfoAndAbove);
  ASSERT_FALSE(output.err_lines.empty());
  EXPECT_TRUE(output.err_lines[0].starts_with("\x1b[2m")) << output.err_lines[0];
  EXPECT_NE(output.err_lines[0].find("\x1b[31mERROR\x1b[0m"), std::string::npos);
}

TEST(InitTracing, NoColorTurnsTheEscapesOff) {
  const auto output = run_in_child({{"NO_COLOR", "1"}}, [] {
    init_tracing();
    log::emit(Level::kInfo, "zel_driver", "opened");
  });
  ASSERT_EQ(output.err_lines.size(), 1u);
  EXPECT_EQ(output.err_lines[0].find('\x1b'), std::string::npos);
  EXPECT_TRUE(output.err_lines[0].ends_with("  INFO opened")) << output.err_lines[0];
}

TEST(InitTracing, FilterVariableSelectsTargetsAndLevels) {
  // Error applies to every target, and zel_driver is raised to debug, so zel_package keeps only
  // ERROR and zel_driver keeps ERROR through DEBUG.
  const auto output = run_in_child({{"ZEL_LOG", "error,zel_driver=debug"}, {"NO_COLOR", "1"}}, [] {
    init_tracing();
    emit_every_level();
  });
  EXPECT_EQ(text_messages(output.err_lines),
            (std::vector<std::string>{"ERROR from zel_package", "ERROR from zel_driver",
                                      "WARN from zel_driver", "INFO from zel_driver",
                                      "DEBUG from zel_driver"}));
}

TEST(InitTracing, UnusableFilterFallsBackToInfoSilently) {
  // The inputs are an unknown level, an empty value, a bare word and an invalid UTF-8 byte; each
  // gives exactly the info output, with no extra line.
  for (const char* directives : {"zel_driver=loud", "", "verbose", "info,\xFF"}) {
    SCOPED_TRACE(directives);
    const auto output = run_in_child({{"ZEL_LOG", directives}, {"NO_COLOR", "1"}}, [] {
      init_tracing();
      emit_every_level();
    });
    EXPECT_EQ(text_messages(output.err_lines), kInfoAndAbove);
  }
}

TEST(InitTracing, OnlyExactlyJsonSelectsJsonLines) {
  const struct {
    const char* format;
    bool json;
  } kCases[] = {{"json", true}, {"JSON", false}, {"json ", false}, {"", false}, {"text", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.format);
    const auto output = run_in_child({{"ZEL_LOG_FORMAT", c.format}, {"NO_COLOR", "1"}}, [] {
      init_tracing();
      log::emit(Level::kInfo, "zel_package", "application package read", {{"tiles", 2u}});
    });
    EXPECT_EQ(output.out, "");
    ASSERT_EQ(output.err_lines.size(), 1u);
    // With exceptions off, a failed parse yields a discarded value, which marks a text line.
    const auto parsed = nlohmann::json::parse(output.err_lines[0], nullptr, false);
    EXPECT_EQ(!parsed.is_discarded(), c.json) << output.err_lines[0];
    if (c.json) {
      EXPECT_EQ(parsed.at("level"), "INFO");
      EXPECT_EQ(parsed.at("fields"),
                nlohmann::json::parse(R"({"message": "application package read", "tiles": 2})"));
    }
  }
}

TEST(InitTracing, SecondCallKeepsTheFirstReceiver) {
  const auto output = run_in_child({{"ZEL_LOG_FORMAT", "json"}}, [] {
    // The first call fixes JSON at info. The variables changed afterwards are ignored, so "hidden"
    // at debug is dropped.
    init_tracing();
    ::setenv("ZEL_LOG_FORMAT", "text", 1);
    ::setenv("ZEL_LOG", "trace", 1);
    init_tracing();
    log::emit(Level::kDebug, "zel_driver", "hidden");
    log::emit(Level::kInfo, "zel_driver", "shown");
  });
  ASSERT_EQ(output.err_lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(output.err_lines[0]).at("fields").at("message"), "shown");
}

TEST(InitTracing, LinesKeptBackAreWrittenWhenTheProcessExits) {
  for (const char* format : {"text", "json"}) {
    SCOPED_TRACE(format);
    const auto output = run_in_child({{"ZEL_LOG_FORMAT", format}, {"NO_COLOR", "1"}}, [] {
      init_tracing();
      for (int i = 0; i < 3; ++i) log::emit(Level::kInfo, "zel_driver", "host exchange call completed");
      // Three lines must still appear, so lines held back are written at exit.
      std::exit(0);  // not through the fork helper's own flush
    });
    EXPECT_EQ(output.err_lines.size(), 3u);
    for (const auto& line : output.err_lines) {
      EXPECT_NE(line.find("host exchange call completed"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace zel::runtime
