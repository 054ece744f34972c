#pragma once

// The log receiver that writes one line per event to a file descriptor.

#include <memory>

#include "zel/log/log.hpp"
#include "zel/runtime/log_filter.hpp"

namespace zel::runtime {

enum class LineFormat {
  // "<timestamp> <LEVEL> <message> name=value ...": text values in double quotes, control
  // characters escaped so that an event never spans two lines.
  kText,
  // One JSON object per line: "timestamp", "level", and "fields" holding the message under
  // "message" and every named field with its own JSON type.
  kJson,
};

struct LineSettings {
  LogFilter filter = LogFilter::info();
  LineFormat format = LineFormat::kText;
  // Text lines only: dims the timestamp and colours the level with terminal escapes.
  bool colour = false;
};

// A receiver that keeps the events `settings.filter` accepts and writes each as one line to `fd`,
// which it borrows and never closes. Timestamps are the wall clock in UTC with microseconds
// ("2024-05-01T12:00:00.000123Z"); the target is not shown. Write failures are ignored: logging
// never ends the process.
std::unique_ptr<log::Receiver> make_line_receiver(LineSettings settings, int fd);

}  // namespace zel::runtime
