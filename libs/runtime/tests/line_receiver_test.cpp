/*
 * Checks the line receiver that turns log events into text or JSON lines on a file descriptor.
 * Each case installs a receiver in place of the current one, emits events through the log facade,
 * then reads back what reached a pipe, a packet socket pair or a pseudo-terminal. The cases cover
 * the text layout with and without colour, escaping of control and non-UTF-8 bytes, and JSON
 * nesting compared with the JSON library's own rendering. They also cover the filter's answers and
 * when buffered lines leave the receiver: on a warning or worse, an explicit flush, the receiver's
 * end, a full buffer, or a terminal descriptor.
 */
#include "zel/runtime/line_receiver.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "zel/test_support/child_process.hpp"

namespace zel::runtime {
namespace {

using log::Level;

// Installs a line receiver writing into a pipe for the duration of a case and hands back the
// lines it wrote.
class PipeLines {
 public:
  // The new receiver writes to the pipe's write end, and the receiver it displaces is held in
  // previous_ so that lines() or the destructor can put it back.
  explicit PipeLines(LineSettings settings) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end_ = fds[0];
    write_end_ = fds[1];
    previous_ = log::replace_receiver(make_line_receiver(std::move(settings), write_end_));
  }
  ~PipeLines() {
    log::replace_receiver(std::move(previous_));
    // write_end_ is -1 once lines() has closed it, so the descriptor is not closed twice.
    if (write_end_ >= 0) ::close(write_end_);
    ::close(read_end_);
  }

  std::vector<std::string> lines() {
    // Putting the old receiver back destroys the pipe receiver, which writes what it buffered.
    // Only then is the write end closed, so the blocking read loop below reaches end of file
    // instead of waiting forever.
    log::replace_receiver(std::move(previous_));
    ::close(write_end_);
    write_end_ = -1;
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(read_end_, buffer, sizeof buffer)) > 0) all.append(buffer, n);
    // Splits on newlines; bytes after the last newline are an unterminated line and fail the case.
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

// A regex fragment for a UTC timestamp with six fractional digits and a trailing Z.
const std::string kTimestamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";

// The level is right-aligned in five columns after one space, so INFO and WARN are preceded by two
// spaces. Fields follow the message as name=value with text values quoted, and the target
// ("zel_package") appears nowhere in the line.
TEST(LineReceiver, TextLinesCarryTimestampLevelMessageAndFieldsButNoTarget) {
  PipeLines pipe({LogFilter::info(), LineFormat::kText, false});
  log::emit(Level::kInfo, "zel_package", "application package read",
            {{"tiles", 2u}, {"delta", -3}, {"compiler", "1.4.2"}, {"pending", true}});
  log::emit(Level::kWarn, "zel_driver", "device fault");
  log::emit(Level::kDebug, "zel_driver", "batch written");  // below the filter
  const auto lines = pipe.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          kTimestamp +
          R"(  INFO application package read tiles=2 delta=-3 compiler="1\.4\.2" pending=true)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(kTimestamp + "  WARN device fault")))
      << lines[1];
  for (const auto& line : lines) EXPECT_EQ(line.find("zel_"), std::string::npos) << line;
}

// Newlines and other control bytes come out as escapes (\n, \x01, \x7f, \t), so each event stays
// on one line. Quotes and backslashes are backslash-escaped inside quoted field values, but the
// unquoted message keeps its quotes as they are.
TEST(LineReceiver, ControlCharactersNeverSplitAnEvent) {
  PipeLines pipe({LogFilter::info(), LineFormat::kText, false});
  log::emit(Level::kInfo, "zel_package", "two\nlines", {{"name", "a\"b\\c\n\x01"}});
  // Past the first eight bytes, and in the last bytes of a long text.
  log::emit(Level::kInfo, "zel_package", "long plain text then\x7f and \"quotes\"",
            {{"name", "0123456789abcdef\"0123456789\\"},
             {"tail", "0123456789abcdefg\t"},
             {"path", "01234567\\abcdefg"}});
  const auto lines = pipe.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(R"(INFO two\nlines name="a\"b\\c\n\x01")")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(
      R"(INFO long plain text then\x7f and "quotes" name="0123456789abcdef\"0123456789\\" tail="0123456789abcdefg\t" path="01234567\\abcdefg")"))
      << lines[1];
}

// With colour on, the timestamp is wrapped in the dim sequence and ERROR in the red one, each
// closed by the reset sequence.
TEST(LineReceiver, ColourDimsTheTimestampAndColoursTheLevel) {
  PipeLines pipe({LogFilter::info(), LineFormat::kText, true});
  log::emit(Level::kError, "zel_driver", "failed");
  const auto lines = pipe.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("\x1b\\[2m" + kTimestamp + "\x1b\\[0m \x1b\\[31mERROR\x1b\\[0m failed")))
      << lines[0];
}

// Each JSON line is an object of exactly timestamp, level and fields, with the message stored
// inside fields. 2^63 stays the exact unsigned integer 9223372036854775808, and no colour escapes
// appear even though colour is set.
TEST(LineReceiver, JsonLinesNestTheFieldsInTheirOwnObject) {
  PipeLines pipe({LogFilter::info(), LineFormat::kJson, true});
  log::emit(Level::kInfo, "zel_package", "application package read",
            {{"tiles", std::uint64_t{1} << 63},
             {"delta", -3},
             {"compiler", "1.4.2"},
             {"pending", false}});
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
  // The invalid byte \xFF becomes U+FFFD, whose UTF-8 encoding is EF BF BD.
  EXPECT_EQ(second.at("fields").at("message"), "bad \xEF\xBF\xBD name");
}

// The same filter answers log::enabled, which is how the facade decides before building an event.
// With only "zel_driver=trace" and no bare level, every other target gets nothing, even at error.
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

// "off" leaves no maximum level, so no level of any target is enabled and nothing reaches the
// pipe.
TEST(LineReceiver, FilterThatKeepsNothingEnablesNothing) {
  PipeLines pipe({*LogFilter::parse("off"), LineFormat::kText, false});
  EXPECT_FALSE(log::enabled(Level::kError, "zel_driver"));
  log::emit(Level::kError, "zel_driver", "dropped");
  EXPECT_TRUE(pipe.lines().empty());
}

// Whatever can be read from `fd` now, without waiting.
std::string available(int fd) {
  // The descriptor is non-blocking only for this read, so an empty pipe makes read return -1
  // instead of waiting. The original flags are restored afterwards.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string all;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    all.append(buffer, static_cast<std::size_t>(n));
  ::fcntl(fd, F_SETFL, flags);
  return all;
}

// A line receiver installed on one end of a pipe (or socket pair) for the duration of a case.
class ScopedLines {
 public:
  // Unlike PipeLines, this class does not own the descriptor; each case closes both ends itself
  // after the receiver is gone.
  ScopedLines(LineSettings settings, int fd)
      : previous_(log::replace_receiver(make_line_receiver(std::move(settings), fd))) {}
  ~ScopedLines() { log::replace_receiver(std::move(previous_)); }
  ScopedLines(const ScopedLines&) = delete;
  ScopedLines& operator=(const ScopedLines&) = delete;

 private:
  std::unique_ptr<log::Receiver> previous_;
};

// Info, trace and debug lines wait in the receiver. A warning writes the held lines before itself,
// in emit order, and flush writes what is held. An error is written at once, and whatever is still
// held (here "sixth") is written when the receiver is destroyed.
TEST(LineReceiver, InfoLinesWaitForAWarningAFlushOrTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    ScopedLines lines({*LogFilter::parse("trace"), LineFormat::kText, false}, fds[1]);
    log::emit(Level::kInfo, "zel_driver", "first");
    log::emit(Level::kTrace, "zel_driver", "second");
    EXPECT_EQ(available(fds[0]), "");
    log::emit(Level::kWarn, "zel_driver", "third");
    const auto written = test_support::lines_of(available(fds[0]));
    ASSERT_EQ(written.size(), 3u);
    EXPECT_TRUE(written[0].ends_with(" INFO first")) << written[0];
    EXPECT_TRUE(written[1].ends_with("TRACE second")) << written[1];
    EXPECT_TRUE(written[2].ends_with(" WARN third")) << written[2];

    log::emit(Level::kInfo, "zel_driver", "fourth");
    log::flush();
    EXPECT_TRUE(available(fds[0]).ends_with(" INFO fourth\n"));
    log::emit(Level::kError, "zel_driver", "fifth");
    EXPECT_TRUE(available(fds[0]).ends_with("ERROR fifth\n"));
    log::emit(Level::kDebug, "zel_driver", "sixth");
    EXPECT_EQ(available(fds[0]), "");
  }  // the receiver goes: what it kept is written
  EXPECT_TRUE(available(fds[0]).ends_with("DEBUG sixth\n"));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(LineReceiver, AFullBufferIsWrittenInPiecesOfWholeLinesThatAPipeKeepsWhole) {
  // Each write to a packet socket arrives as one packet, so the pieces can be seen.
  int fds[2];
  // A sequenced-packet socket keeps each write as its own packet. The 1 MiB buffers let every
  // write go through without blocking while the case drains packets between events.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  int room = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  constexpr int kEvents = 1500;  // about 100 KiB: more than the buffer holds
  std::vector<std::string> pieces;
  // Drains whatever packets are queued without waiting, so pieces written before the receiver ends
  // are collected during the loop, and the check after the loop can see them.
  const auto read_pieces = [&] {
    const int flags = ::fcntl(fds[0], F_GETFL);
    ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
    std::vector<char> packet(1 << 16);
    ssize_t n;
    while ((n = ::recv(fds[0], packet.data(), packet.size(), 0)) > 0) {
      pieces.emplace_back(packet.data(), static_cast<std::size_t>(n));
    }
  };
  {
    ScopedLines lines({LogFilter::info(), LineFormat::kText, false}, fds[1]);
    for (int i = 0; i < kEvents; ++i) {
      log::emit(Level::kInfo, "zel_driver", "host exchange call completed",
                {{"call", "run"}, {"index", i}});
      read_pieces();
    }
    EXPECT_FALSE(pieces.empty()) << "a full buffer is written before the end";
  }
  // Collects what the receiver wrote when it was destroyed at the end of the block.
  read_pieces();
  std::string all;
  for (const auto& piece : pieces) {
    // No piece exceeds PIPE_BUF, and each piece ends on a line boundary. POSIX keeps pipe writes
    // of at most PIPE_BUF bytes whole, so another writer's output never lands inside a line.
    EXPECT_LE(piece.size(), std::size_t{PIPE_BUF});
    EXPECT_TRUE(piece.ends_with('\n'));
    all += piece;
  }
  const auto written = test_support::lines_of(all);
  ASSERT_EQ(written.size(), std::size_t{kEvents});
  for (int i = 0; i < kEvents; ++i) {
    EXPECT_TRUE(written[i].ends_with(fmt::format(R"(completed call="run" index={})", i)))
        << written[i];
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// On a terminal an info line is written as soon as it is emitted, so the master end can read it
// before the receiver goes away. The posix_openpt, grantpt, unlockpt and ptsname steps open the
// terminal's other end.
TEST(LineReceiver, ATerminalGetsEveryLineAtOnce) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  {
    ScopedLines lines({LogFilter::info(), LineFormat::kText, false}, terminal);
    log::emit(Level::kInfo, "zel_driver", "invoking host exchange call");
    EXPECT_NE(available(master).find(" INFO invoking host exchange call"), std::string::npos);
  }
  ::close(terminal);
  ::close(master);
}

// The JSON lines written directly are the ones the JSON library writes for the same event, in
// every case the direct path takes and in each case it hands to the library.
TEST(LineReceiver, JsonLinesAreTheJsonLibrarysRendering) {
  struct Case {
    const char* name;
    std::string message;
    std::vector<log::Field> fields;
  };
  const std::vector<Case> kCases = {
      {"plain",
       "invoking host exchange call",
       {{"call", "run"},
        {"command", 2u},
        {"phases", 3u},
        {"delta", -7},
        {"ok", true},
        {"no", false}}},
      {"largest numbers",
       "limits",
       {{"max", std::numeric_limits<std::uint64_t>::max()},
        {"min", std::numeric_limits<std::int64_t>::min()}}},
      {"empty text", "", {{"name", ""}}},
      {"quote and backslash", "say \"hi\" \\ there", {{"path", "C:\\dir \"x\""}}},
      {"control characters", "tab\there\nnew\x01\x1f\x7f", {{"v", "\b\f\r"}}},
      {"not UTF-8", "bad \xFF\xC0 name", {{"v", "\xE2\x82"}}},
      {"UTF-8", "caf\xC3\xA9 \xE2\x82\xAC", {{"v", "\xF0\x9F\x98\x80"}}},
      {"field named message", "original", {{"message", "replaced"}, {"n", 1u}}},
      {"repeated field", "twice", {{"n", 1u}, {"m", 2u}, {"n", "last"}}},
      {"odd field name", "named", {{"we\"ird", 1u}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The receiver is a temporary that is destroyed at the end of this statement, so its buffered
    // line is in the pipe before available reads it.
    make_line_receiver({LogFilter::info(), LineFormat::kJson, false}, fds[1])
        ->receive(log::Event{Level::kInfo, "zel_driver", c.message, c.fields});
    const auto lines = test_support::lines_of(available(fds[0]));
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_EQ(lines.size(), 1u);

    // ordered_json keeps insertion order, with "message" first. A field named "message" overwrites
    // that value in place, giving {"message":"replaced","n":1}. A repeated name keeps its first
    // position with its last value, giving {"message":"twice","n":"last","m":2}.
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    fields["message"] = c.message;
    for (const auto& field : c.fields) {
      std::visit([&](const auto& value) { fields[std::string(field.name)] = value; }, field.value);
    }
    // Compact output, with non-ASCII text left unescaped and invalid UTF-8 replaced. The timestamp
    // differs on each run, so only the fixed prefix and this tail are compared.
    const std::string expected_tail =
        R"(","level":"INFO","fields":)" +
        fields.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "}";
    EXPECT_TRUE(lines[0].starts_with(R"({"timestamp":")")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(expected_tail)) << lines[0] << "\n" << expected_tail;
  }
}

}  // namespace
}  // namespace zel::runtime
