#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "zel/log/log.hpp"
#include "zel/runtime/tracing.hpp"

namespace zel::runtime {
namespace {

using log::Level;

struct EnvVar {
  const char* name;
  const char* value;
};

struct ChildOutput {
  std::string out;
  std::vector<std::string> err_lines;
};

std::string read_all(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  return text;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The receiver is process-wide and installed once, so every case runs in a child process of its
// own: with exactly `env` for the logging variables, standard output and error captured.
ChildOutput run_in_child(std::vector<EnvVar> env, const std::function<void()>& body) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  EXPECT_TRUE(out && err);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const char* name : {"ZEL_LOG", "ZEL_LOG_FORMAT", "NO_COLOR"}) ::unsetenv(name);
    for (const auto& var : env) ::setenv(var.name, var.value, 1);
    ::dup2(::fileno(out), STDOUT_FILENO);
    ::dup2(::fileno(err), STDERR_FILENO);
    log::replace_receiver(nullptr);
    body();
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ChildOutput output{read_all(out), split_lines(read_all(err))};
  std::fclose(out);
  std::fclose(err);
  return output;
}

// One event of each level from each library.
void emit_every_level() {
  for (const char* target : {"zel_package", "zel_driver"}) {
    for (Level level : {Level::kError, Level::kWarn, Level::kInfo, Level::kDebug, Level::kTrace}) {
      log::emit(level, target, std::string(log::level_name(level)) + " from " + target, {{"n", 1u}});
    }
  }
}

// The messages of text lines, without timestamp, level or fields.
std::vector<std::string> text_messages(const std::vector<std::string>& lines) {
  static const std::regex kMessage(R"( ([A-Z]+ from zel_\w+) n=1$)");
  std::vector<std::string> messages;
  for (const auto& line : lines) {
    std::smatch match;
    messages.push_back(std::regex_search(line, match, kMessage) ? match[1].str() : line);
  }
  return messages;
}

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

}  // namespace
}  // namespace zel::runtime
