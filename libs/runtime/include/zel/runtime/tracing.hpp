#pragma once

namespace zel::runtime {

// Installs the process-wide log receiver; the first thing the benchmark does. It reads, once:
// - "ZEL_LOG": the filter directives (see LogFilter). Absent, not valid text or malformed, the
//   filter is the single directive "info", without a word about the rejected value.
// - "ZEL_LOG_FORMAT": exactly "json" selects JSON lines; any other value, or none, text lines.
// - "NO_COLOR": text lines carry colour escapes unless it is set to a non-empty value.
// Lines go to standard error only; standard output is left to the benchmark's report.
// When a receiver is already installed (a second call) it stays in place and nothing happens.
// Never fails.
void init_tracing();

}  // namespace zel::runtime
