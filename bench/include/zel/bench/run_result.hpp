#pragma once

// The run's result as a JSON document (the file of --json): what was run, where, under which
// conditions, and what it measured, or why it failed. Its layout is the versioned schema
// kResultFormat, described field by field in docs/result.schema.json.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zel/bench/args.hpp"
#include "zel/bench/bench_error.hpp"
#include "zel/bench/inference_loop.hpp"
#include "zel/bench/latency_histogram.hpp"
#include "zel/bench/phase_breakdown.hpp"
#include "zel/bench/phase_recording.hpp"
#include "zel/bench/run_conditions.hpp"
#include "zel/bench/statistics.hpp"

namespace zel::bench {

// The schema's name and version; a reader checks it before it reads anything else. A change that
// a reader of this version cannot ignore gets a new version.
inline constexpr std::string_view kResultFormat = "zel-host-exchange-bench-result/1";

// Every latency is listed up to this many timed inferences; beyond, only the histogram, so the
// file stays small and quick to write.
inline constexpr std::size_t kListedLatenciesLimit = 1'000'000;

// What the run has found out so far, filled in as it goes; what a failed run never reached stays
// empty and is written as null.
struct RunResult {
  std::vector<std::string> command_line;  // as given, the program first
  std::string start_time;                 // UTC, RFC 3339 with microseconds
  std::optional<RunConditionsInEffect> conditions;  // once applied
  std::optional<std::uint64_t> package_bytes;       // once the package is read
  std::optional<std::uint64_t> inferences;          // the timed inferences the run is to make
  std::optional<std::uint64_t> input_bytes;
  std::optional<std::uint64_t> output_bytes;
  std::optional<InferenceTimes> timed;              // once every timed inference has passed
  std::optional<LatencyStatistics> statistics;      // with `timed`, when asked for
  // With --phases or --trace: the recorder, from before the first warm-up inference on; its
  // records up to a failure stay readable.
  std::optional<PhaseRecording> phase_recording;
  std::optional<PhaseBreakdown> phases;             // with `timed` and --phases

  // A result started now, for this command line.
  static RunResult begin(std::span<const char* const> command_line);
};

// After the timed loop: takes the times into `result`, computes the statistics when --stats or
// --json asks for them and the phase breakdown when --phases does, and returns the lines they
// add to the report (the --stats line, then the --phases line). Runs after timing has ended.
// Failure: "not enough memory for the latency statistics".
std::expected<std::vector<std::string>, BenchError> record_timed_inferences(const Args& args, RunResult& result,
                                                                            InferenceTimes times);

// The JSON document of a run that passed (`failure` null) or failed, as UTF-8 text (bytes of
// paths and arguments that are not UTF-8 are replaced). Reads the host's facts (kernel release,
// CPU model, logical CPUs, this thread's CPUs) as it goes. May throw std::bad_alloc.
std::string result_document(const Args& args, const RunResult& result, const BenchError* failure);

}  // namespace zel::bench
