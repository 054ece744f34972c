#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "zel/runtime/line_receiver.hpp"

namespace zel::runtime {
namespace {

using log::Level;

// Installs a line receiver writing into a pipe for the duration of a case and hands back the
// lines it wrote.
class PipeLines {
 public:
  explicit PipeLines(LineSettings settings) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end_ = fds[0];
    write_end_ = fds[1];
    previous_ = log::replace_receiver(make_line_receiver(std::move(settings), write_end_));
  }
  ~PipeLines() {
    log::replace_receiver(std::move(previous_));
    if (write_end_ >= 0) ::close(write_end_);
    ::close(read_end_);
  }

  std::vector<std::string> lines() {
    log::replace_receiver(std::move(previous_));
    ::close(write_end_);
    write_end_ = -1;
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(read_end_, buffer, sizeof buffer)) > 0) all.append(buffer, n);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < all.size()) {
      const std::size_t end = all.find('\n', start);
      EXPECT_NE(end, std::string::npos) << "unterminated line";
      if (end == std::string::npos) break;
      lines.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
  std::unique_ptr<log::Receiver> previous_;
};

const std::string kTimestamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";

TEST(LineReceiver, TextLinesCarryTimestampLevelMessageAndFieldsButNoTarget) {
  PipeLines pipe({LogFilter::info(), LineFormat::kText, false});
  log::emit(Level::kInfo, "zel_package", "application package read",
            {{"tiles", 2u}, {"delta", -3}, {"compiler", "1.4.2"}, {"pending", true}});
  log::emit(Level::kWarn, "zel_driver", "device fault");
  log::emit(Level::kDebug, "zel_driver", "batch written");  // below the filter
  const auto lines = pipe.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(kTimestamp +
                           R"(  INFO application package read tiles=2 delta=-3 compiler="1\.4\.2" pending=true)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(kTimestamp + "  WARN device fault"))) << lines[1];
  for (const auto& line : lines) EXPECT_EQ(line.find("zel_"), std::string::npos) << line;
}

TEST(LineReceiver, ControlCharactersNeverSplitAnEvent) {
  PipeLines pipe({LogFilter::info(), LineFormat::kText, false});
  log::emit(Level::kInfo, "zel_package", "two\nlines", {{"name", "a\"b\\c\n\x01"}});
  const auto lines = pipe.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(R"(INFO two\nlines name="a\"b\\c\n\x01")")) << lines[0];
}

TEST(LineReceiver, ColourDimsTheTimestampAndColoursTheLevel) {
  PipeLines pipe({LogFilter::info(), LineFormat::kText, true});
  log::emit(Level::kError, "zel_driver", "failed");
  const auto lines = pipe.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("\x1b\\[2m" + kTimestamp +
                                                    "\x1b\\[0m \x1b\\[31mERROR\x1b\\[0m failed")))
      << lines[0];
}

TEST(LineReceiver, JsonLinesNestTheFieldsInTheirOwnObject) {
  PipeLines pipe({LogFilter::info(), LineFormat::kJson, true});
  log::emit(Level::kInfo, "zel_package", "application package read",
            {{"tiles", std::uint64_t{1} << 63}, {"delta", -3}, {"compiler", "1.4.2"}, {"pending", false}});
  log::emit(Level::kError, "zel_driver", "bad \xFF name");
  const auto lines = pipe.lines();
  ASSERT_EQ(lines.size(), 2u);

  const auto first = nlohmann::json::parse(lines[0]);
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first.size(), 3u) << lines[0];
  EXPECT_TRUE(std::regex_match(first.at("timestamp").get<std::string>(), std::regex(kTimestamp)));
  EXPECT_EQ(first.at("level"), "INFO");
  EXPECT_EQ(first.at("fields"), nlohmann::json::parse(R"({"message": "application package read",
      "tiles": 9223372036854775808, "delta": -3, "compiler": "1.4.2", "pending": false})"));
  EXPECT_EQ(lines[0].find("\x1b"), std::string::npos);

  // Bytes that are not UTF-8 are replaced rather than breaking the line.
  const auto second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(second.at("level"), "ERROR");
  EXPECT_EQ(second.at("fields").at("message"), "bad \xEF\xBF\xBD name");
}

TEST(LineReceiver, FilterDecidesWhatTheFacadeHandsOver) {
  PipeLines pipe({*LogFilter::parse("zel_driver=trace"), LineFormat::kText, false});
  EXPECT_TRUE(log::enabled(Level::kTrace, "zel_driver"));
  EXPECT_FALSE(log::enabled(Level::kError, "zel_package"));
  log::emit(Level::kTrace, "zel_driver", "waiting for mark");
  log::emit(Level::kError, "zel_package", "dropped");
  const auto lines = pipe.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("TRACE waiting for mark")) << lines[0];
}

TEST(LineReceiver, FilterThatKeepsNothingEnablesNothing) {
  PipeLines pipe({*LogFilter::parse("off"), LineFormat::kText, false});
  EXPECT_FALSE(log::enabled(Level::kError, "zel_driver"));
  log::emit(Level::kError, "zel_driver", "dropped");
  EXPECT_TRUE(pipe.lines().empty());
}

}  // namespace
}  // namespace zel::runtime
