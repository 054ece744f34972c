#include "zel/runtime/line_receiver.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

namespace zel::runtime {
namespace {
std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros % 1'000'000);
}

// Control characters are escaped so that one event stays one line whatever a package holds;
// in a quoted value, quotes and backslashes are escaped too so that the value's end is clear.
void append_escaped(std::string& out, std::string_view text, bool quoted = false) {
  for (unsigned char c : text) {
    if (quoted && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

std::string_view level_colour(log::Level level) {
  switch (level) {
    case log::Level::kError: return "\x1b[31m";
    case log::Level::kWarn: return "\x1b[33m";
    case log::Level::kInfo: return "\x1b[32m";
    case log::Level::kDebug: return "\x1b[34m";
    case log::Level::kTrace: return "\x1b[35m";
  }
  return "";
}

std::string text_line(const log::Event& event, bool colour) {
  std::string line;
  const std::string_view level = log::level_name(event.level);
  if (colour) {
    line = fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m ", timestamp(), level_colour(event.level), level);
  } else {
    line = fmt::format("{} {:>5} ", timestamp(), level);
  }
  append_escaped(line, event.message);
  for (const log::Field& field : event.fields) {
    line += ' ';
    line += field.name;
    line += '=';
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>) {
            line += '"';
            append_escaped(line, value, true);
            line += '"';
          } else {
            line += fmt::format("{}", value);
          }
        },
        field.value);
  }
  line += '\n';
  return line;
}

std::string json_line(const log::Event& event) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["message"] = std::string(event.message);
  for (const log::Field& field : event.fields) {
    std::visit([&](const auto& value) { fields[std::string(field.name)] = value; }, field.value);
  }
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["timestamp"] = timestamp();
  line["level"] = std::string(log::level_name(event.level));
  line["fields"] = std::move(fields);
  // Text that is not valid UTF-8 is written with replacement characters instead of failing.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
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

class LineReceiver final : public log::Receiver {
 public:
  LineReceiver(LineSettings settings, int fd) : settings_(std::move(settings)), fd_(fd) {}

  log::Level max_level() const noexcept override {
    // With every level off, accepts() refuses what the facade still asks about.
    return settings_.filter.max_level().value_or(log::Level::kError);
  }
  bool accepts(log::Level level, std::string_view target) const noexcept override {
    return settings_.filter.accepts(level, target);
  }
  void receive(const log::Event& event) noexcept override {
    try {
      const std::string line = settings_.format == LineFormat::kJson
                                   ? json_line(event)
                                   : text_line(event, settings_.colour);
      // One write per line keeps lines whole when several processes share the stream.
      write_all(fd_, line);
    } catch (...) {
      // Out of memory while formatting: the event is dropped, the run goes on.
    }
  }

 private:
  LineSettings settings_;
  int fd_;
};
}  // namespace

std::unique_ptr<log::Receiver> make_line_receiver(LineSettings settings, int fd) {
  return std::make_unique<LineReceiver>(std::move(settings), fd);
}

}  // namespace zel::runtime
