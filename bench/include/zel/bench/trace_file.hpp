#pragma once

// The run's trace (the file of --trace): the inferences whose phase boundaries were recorded, on
// one time line, for a trace viewer. It is a trace event JSON document,
// {"traceEvents":[...],"displayTimeUnit":"ns"}, holding:
// - two metadata events ("ph":"M") naming the process "zel_host_exchange_bench" and its thread
//   "host exchange";
// - per inference one complete event ("ph":"X") from the call's start to its end, named
//   "inference <i>" (timed, i counted from 0 among them) or "warm-up inference <i>" with args
//   {"warmup":true}; the inference that ended the run also has "failed":true in its args;
// - inside it, one complete event per interval between two recorded boundaries, in time order:
//   "input copy", "command", then per phase k "handshake <k> ready-wait", "handshake <k> signal"
//   and "handshake <k> taken-wait", then "closing handshake signal" and "closing handshake
//   taken-wait" for a call that makes the closing handshake, and "output copy".
// Every event has "pid":1 and "tid":1. "ts" and "dur" are microseconds with three fractional
// digits (exact nanoseconds), "ts" counted from the start of the first inference in the file.
// An interval is written only when both of its boundaries were recorded (a call that failed
// stops recording where it failed), so every interval nests inside its inference's event and
// the inferences follow each other.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "zel/bench/atomic_file.hpp"
#include "zel/bench/bench_error.hpp"
#include "zel/driver/phase_recorder.hpp"

namespace zel::bench {

// How many timed inferences a trace holds unless --trace-limit says otherwise.
inline constexpr std::uint64_t kDefaultTraceLimit = 10'000;

// Which of a recorder's records go into the trace, and how they are marked.
struct TraceSelection {
  // The recorder's first `warmup` records are warm-up inferences, the others timed ones.
  std::uint64_t warmup = 0;
  // At most the first `limit` warm-up inferences and the first `limit` timed ones are written.
  std::uint64_t limit = kDefaultTraceLimit;
  // The inference that ended the run, if one did.
  std::optional<FailedInference> failed{};
};

// The trace of the records `recorder` holds (its recorded() ones), as UTF-8 JSON text.
// May throw std::bad_alloc.
std::string trace_document(const driver::PhaseRecorder& recorder, const TraceSelection& selection);

// Writes trace_document() through `file`, which is committed (see AtomicFile::commit). Failure:
// the commit's error, or "not enough memory to write the trace file <path>".
std::expected<void, BenchError> write_trace_file(AtomicFile& file,
                                                 const driver::PhaseRecorder& recorder,
                                                 const TraceSelection& selection);

}  // namespace zel::bench
