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
//   taken-wait" for a call that makes the closing handshake, and "output copy", which lasts to
//   the inference's end, so that a complete call's intervals add up to its latency.
// Every event has "pid":1 and "tid":1. "ts" and "dur" are microseconds with three fractional
// digits (exact nanoseconds), "ts" counted from the start of the first inference in the file.
// An interval is written only when the call passed both of its boundaries: a call that failed
// stops recording where it failed, and the rest of its time, up to its end, is in its
// inference's event alone. Intervals nest inside their inference's event, and inferences follow
// one another, since every boundary is read from one monotonic time line.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "zel/bench/args.hpp"
#include "zel/bench/atomic_file.hpp"
#include "zel/bench/bench_error.hpp"
#include "zel/bench/phase_recording.hpp"

namespace zel::bench {

// Which of the recorded inferences go into the trace, and which one is marked as failed.
struct TraceSelection {
  // At most the first `limit` warm-up inferences and the first `limit` timed ones are written.
  std::uint64_t limit = kDefaultTraceLimit;
  // The inference that ended the run, if one did.
  std::optional<FailedInference> failed{};
};

// The trace of the records `recording` holds (its recorder's recorded() ones; the first
// `warmup_records` of them warm-up inferences), as UTF-8 JSON text; null (a run that ended before
// recording began) gives a trace without inferences. May throw std::bad_alloc.
std::string trace_document(const PhaseRecording* recording, const TraceSelection& selection);

// Writes trace_document() through `file`, which is committed (see AtomicFile::commit). Failure:
// the commit's error, or "not enough memory to write the trace file <path>".
std::expected<void, BenchError> write_trace_file(AtomicFile& file, const PhaseRecording* recording,
                                                 const TraceSelection& selection);

}  // namespace zel::bench
