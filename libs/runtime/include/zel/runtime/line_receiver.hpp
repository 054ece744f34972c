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
// which it borrows and never closes; `fd` must stay open until the receiver is destroyed.
// Timestamps are the wall clock in UTC with microseconds ("2024-05-01T12:00:00.000123Z"); the
// target is not shown. Write failures are ignored: logging never ends the process.
//
// Lines are kept in a 64 KiB buffer so that an event costs no system call, and written out, in
// order: when the buffer is nearly full; with the line of every WARN or ERROR event, before
// receive() returns; on flush(); and when the receiver is destroyed. On a terminal every line is
// written at once. To a pipe or socket they are written in pieces of whole lines of at most
// PIPE_BUF bytes, so that lines of processes sharing it never interleave.
std::unique_ptr<log::Receiver> make_line_receiver(LineSettings settings, int fd);

}  // namespace zel::runtime
