#include "zel/runtime/line_receiver.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

namespace zel::runtime {
namespace {

// Room for about 400 lines. Writing 64 KiB at once costs a few microseconds, so spread over
// the lines it carries a flush is a small part of an event's cost.
constexpr std::size_t kBufferBytes = 64 * 1024;

// Most a timestamp, a level and their separators and escapes take, colour included.
constexpr std::size_t kPrefixBytes = 64;
constexpr std::size_t kNumberBytes = 20;      // the longest 64-bit integer, "-9223372036854775808"
constexpr std::size_t kEscapedByteBytes = 4;  // "\x01"

// Appends to memory known to have room for what is written (see the *_bound functions).
class Out {
 public:
  explicit Out(char* at) : at_(at) {}
  char* at() const { return at_; }
  void put(char c) { *at_++ = c; }
  void put(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  template <typename Integer>
  void put_number(Integer value) {
    at_ = std::to_chars(at_, at_ + kNumberBytes, value).ptr;
  }
  void put_bool(bool value) { put(value ? std::string_view("true") : std::string_view("false")); }

 private:
  char* at_;
};

// The wall clock in UTC with microseconds, "2024-05-01T12:00:00.000123Z". The date and time of
// day change once a second, so they are formatted once a second and kept.
class WallClockStamp {
 public:
  static constexpr std::size_t kBytes = 27;

  void put(Out& out) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != second_) {
      std::tm utc{};
      ::gmtime_r(&now.tv_sec, &utc);
      // Years past 9999 would not fit the format; they are written as 9999.
      fmt::format_to_n(date_time_, sizeof date_time_, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.",
                       std::clamp(utc.tm_year + 1900, 0, 9999), utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec);
      second_ = now.tv_sec;
    }
    out.put(std::string_view(date_time_, sizeof date_time_));
    // The microseconds as three pairs of digits.
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    auto micros = static_cast<std::uint32_t>(now.tv_nsec / 1000);
    char digits[7];
    for (int pair = 2; pair >= 0; --pair) {
      std::memcpy(digits + 2 * pair, kPairs + 2 * (micros % 100), 2);
      micros /= 100;
    }
    digits[6] = 'Z';
    out.put(std::string_view(digits, sizeof digits));
  }

 private:
  std::time_t second_ = std::numeric_limits<std::time_t>::min();
  char date_time_[20] = {};  // "2024-05-01T12:00:00."
};
static_assert(WallClockStamp::kBytes <= kPrefixBytes / 2);

// Control characters are escaped so that one event stays one line whatever a package holds;
// in a quoted value, quotes and backslashes are escaped too so that the value's end is clear.
// Runs of plain characters are copied whole. Writes at most kEscapedByteBytes per byte.
void put_escaped(Out& out, std::string_view text, bool quoted = false) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Per byte: 1 when it is escaped anywhere, 2 when only in quoted text.
  static constexpr auto kEscaped = [] {
    std::array<std::uint8_t, 256> escaped{};
    for (int c = 0; c < 0x20; ++c) escaped[c] = 1;
    escaped[0x7F] = 1;
    escaped['"'] = escaped['\\'] = 2;
    return escaped;
  }();
  const std::uint8_t escaping = quoted ? 2 : 1;
  std::size_t plain_from = 0;
  std::size_t i = 0;
  // Eight bytes at a time while none of them is escaped: the common text is all plain.
  constexpr std::uint64_t kOnes = ~std::uint64_t{0} / 255;
  const auto has_byte = [](std::uint64_t word, std::uint8_t byte) {
    const std::uint64_t x = word ^ (kOnes * byte);
    return ((x - kOnes) & ~x & (kOnes * 0x80)) != 0;
  };
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    const bool below_space = ((word - kOnes * 0x20) & ~word & (kOnes * 0x80)) != 0;
    if (below_space || has_byte(word, 0x7F) ||
        (quoted && (has_byte(word, '"') || has_byte(word, '\\')))) {
      break;
    }
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kEscaped[c] == 0 || kEscaped[c] > escaping) continue;
    out.put(text.substr(plain_from, i - plain_from));
    plain_from = i + 1;
    out.put('\\');
    switch (c) {
      case '\n':
        out.put('n');
        break;
      case '\r':
        out.put('r');
        break;
      case '\t':
        out.put('t');
        break;
      case '"':
        out.put('"');
        break;
      case '\\':
        out.put('\\');
        break;
      default:
        out.put('x');
        out.put(kHex[c >> 4]);
        out.put(kHex[c & 0xF]);
    }
  }
  out.put(text.substr(plain_from));
}

// The level's name right-aligned in five columns, with the separators around it.
std::string_view level_prefix(log::Level level, bool colour) {
  switch (level) {
    case log::Level::kError:
      return colour ? "\x1b[0m \x1b[31mERROR\x1b[0m " : " ERROR ";
    case log::Level::kWarn:
      return colour ? "\x1b[0m \x1b[33m WARN\x1b[0m " : "  WARN ";
    case log::Level::kInfo:
      return colour ? "\x1b[0m \x1b[32m INFO\x1b[0m " : "  INFO ";
    case log::Level::kDebug:
      return colour ? "\x1b[0m \x1b[34mDEBUG\x1b[0m " : " DEBUG ";
    case log::Level::kTrace:
      return colour ? "\x1b[0m \x1b[35mTRACE\x1b[0m " : " TRACE ";
  }
  return colour ? "\x1b[0m ?????\x1b[0m " : " ????? ";
}

std::size_t value_bound(const log::FieldValue& value, std::size_t per_text_byte) {
  if (const auto* text = std::get_if<std::string>(&value)) return 2 + per_text_byte * text->size();
  return kNumberBytes;
}

// "<timestamp> <LEVEL> <message> name=value ..." and a line feed.
std::size_t text_line_bound(const log::Event& event) {
  std::size_t bound = kPrefixBytes + kEscapedByteBytes * event.message.size() + 1;
  for (const log::Field& field : event.fields) {
    bound += 2 + field.name.size() + value_bound(field.value, kEscapedByteBytes);
  }
  return bound;
}

// A field's value as both line formats write it: text in quotes (through `put_text`, which
// escapes as the format needs), booleans and numbers bare.
template <typename PutText>
void put_field_value(Out& out, const decltype(log::Field::value)& value, PutText put_text) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out.put('"');
          put_text(v);
          out.put('"');
        } else if constexpr (std::is_same_v<T, bool>) {
          out.put_bool(v);
        } else {
          out.put_number(v);
        }
      },
      value);
}

void put_text_line(Out& out, const log::Event& event, bool colour, WallClockStamp& stamp) {
  if (colour) out.put("\x1b[2m");
  stamp.put(out);
  out.put(level_prefix(event.level, colour));
  put_escaped(out, event.message);
  for (const log::Field& field : event.fields) {
    out.put(' ');
    out.put(field.name);
    out.put('=');
    put_field_value(out, field.value, [&](std::string_view text) { put_escaped(out, text, true); });
  }
  out.put('\n');
}

// JSON lines are built by nlohmann-json's rules: members in insertion order, a repeated field
// name keeping its first place and its last value, text that is not UTF-8 written with
// replacement characters. The common event (distinct field names other than "message", text of
// printable ASCII without quotes or backslashes) is written directly with the same result;
// anything else goes through the library.
std::string json_line_of_library(const log::Event& event, WallClockStamp& stamp) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["message"] = std::string(event.message);
  for (const log::Field& field : event.fields) {
    std::visit([&](const auto& value) { fields[std::string(field.name)] = value; }, field.value);
  }
  char timestamp[WallClockStamp::kBytes];
  Out out(timestamp);
  stamp.put(out);
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["timestamp"] = std::string(timestamp, sizeof timestamp);
  line["level"] = std::string(log::level_name(event.level));
  line["fields"] = std::move(fields);
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
}

// Text that a JSON string holds as it is.
bool json_plain(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

bool json_direct(const log::Event& event) {
  if (!json_plain(event.message)) return false;
  for (std::size_t i = 0; i < event.fields.size(); ++i) {
    const log::Field& field = event.fields[i];
    if (field.name == "message" || !json_plain(field.name)) return false;
    if (const auto* text = std::get_if<std::string>(&field.value); text && !json_plain(*text))
      return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (event.fields[j].name == field.name) return false;
    }
  }
  return true;
}

// Only for events that json_direct() accepts.
std::size_t json_line_bound(const log::Event& event) {
  std::size_t bound = kPrefixBytes + event.message.size() + 16;
  for (const log::Field& field : event.fields)
    bound += 4 + field.name.size() + value_bound(field.value, 1);
  return bound;
}

void put_json_line(Out& out, const log::Event& event, WallClockStamp& stamp) {
  out.put(R"({"timestamp":")");
  stamp.put(out);
  out.put(R"(","level":")");
  out.put(log::level_name(event.level));
  out.put(R"(","fields":{"message":")");
  out.put(event.message);
  out.put('"');
  for (const log::Field& field : event.fields) {
    out.put(",\"");
    out.put(field.name);
    out.put("\":");
    put_field_value(out, field.value, [&](std::string_view text) { out.put(text); });
  }
  out.put("}}\n");
}

// Writes all of `bytes`, retrying after interruptions and short writes; gives up on any error.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Writes whole lines in pieces of at most `piece` bytes (a line longer than that goes alone).
void write_lines(int fd, std::string_view lines, std::size_t piece) {
  while (lines.size() > piece) {
    std::size_t end = lines.rfind('\n', piece - 1);
    if (end == std::string_view::npos) end = lines.find('\n');
    const std::size_t length = end == std::string_view::npos ? lines.size() : end + 1;
    write_all(fd, lines.substr(0, length));
    lines.remove_prefix(length);
  }
  write_all(fd, lines);
}

class LineReceiver final : public log::Receiver {
 public:
  LineReceiver(LineSettings settings, int fd)
      : settings_(std::move(settings)), fd_(fd), buffer_(std::make_unique<char[]>(kBufferBytes)) {
    // Someone reading a terminal sees each event as it happens.
    each_line_ = ::isatty(fd_) == 1;
    // A write of at most PIPE_BUF bytes to a pipe is never interleaved with another writer's, so
    // lines stay whole when several processes share the pipe. A regular file takes any write
    // whole.
    struct stat status {};
    if (::fstat(fd_, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))) {
      piece_ = PIPE_BUF;
    }
  }
  ~LineReceiver() override { flush(); }
  LineReceiver(const LineReceiver&) = delete;
  LineReceiver& operator=(const LineReceiver&) = delete;

  log::Level max_level() const noexcept override {
    // With every level off, accepts() refuses what the facade still asks about.
    return settings_.filter.max_level().value_or(log::Level::kError);
  }
  bool accepts(log::Level level, std::string_view target) const noexcept override {
    return settings_.filter.accepts(level, target);
  }
  // Hot path at the default filter: every host call emits two INFO events. The line is
  // formatted straight into the buffer; a system call is made only when the buffer is full, for
  // a warning or an error, or on a terminal.
  void receive(const log::Event& event) noexcept override {
    try {
      if (settings_.format == LineFormat::kText) {
        put_line(text_line_bound(event),
                 [&](Out& out) { put_text_line(out, event, settings_.colour, stamp_); });
      } else if (json_direct(event)) {
        put_line(json_line_bound(event), [&](Out& out) { put_json_line(out, event, stamp_); });
      } else {
        const std::string line = json_line_of_library(event, stamp_);
        put_line(line.size(), [&](Out& out) { out.put(line); });
      }
    } catch (...) {
      // Out of memory while formatting: the event is dropped, the run goes on.
    }
    // A warning or an error is out before the code that emitted it goes on, and with it every
    // line before it.
    if (each_line_ || event.level <= log::Level::kWarn) flush();
  }
  void flush() noexcept override {
    write_lines(fd_, std::string_view(buffer_.get(), size_), piece_);
    size_ = 0;
  }

 private:
  // Formats a line of at most `bound` bytes into the buffer, written out first when the line
  // might not fit; a line longer than the whole buffer is formatted on its own and written.
  template <typename Put>
  void put_line(std::size_t bound, Put&& put) {
    if (bound > kBufferBytes - size_) flush();
    if (bound > kBufferBytes) {
      const auto line = std::make_unique<char[]>(bound);
      Out out(line.get());
      put(out);
      write_lines(fd_,
                  std::string_view(line.get(), static_cast<std::size_t>(out.at() - line.get())),
                  piece_);
      return;
    }
    Out out(buffer_.get() + size_);
    put(out);
    size_ = static_cast<std::size_t>(out.at() - buffer_.get());
  }

  LineSettings settings_;
  int fd_;
  bool each_line_ = false;
  std::size_t piece_ = std::numeric_limits<std::size_t>::max();
  WallClockStamp stamp_;
  std::unique_ptr<char[]> buffer_;  // whole lines not yet written: the first size_ bytes
  std::size_t size_ = 0;
};
}  // namespace

std::unique_ptr<log::Receiver> make_line_receiver(LineSettings settings, int fd) {
  return std::make_unique<LineReceiver>(std::move(settings), fd);
}

}  // namespace zel::runtime
