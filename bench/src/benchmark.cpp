#include "zel/bench/benchmark.hpp"

#include <sys/stat.h>

#include <new>
#include <optional>

#include "zel/bench/atomic_file.hpp"
#include "zel/bench/device_phase.hpp"
#include "zel/bench/run_preparation.hpp"
#include "zel/bench/trace_file.hpp"

namespace zel::bench {
namespace {

// The run proper, under its conditions, filling in `result` as it goes. Everything it takes is
// released before it returns: the conditions last, once the device and the lock are let go.
std::expected<void, BenchError> run_under_conditions(const Args& args, RunResult& result) {
  auto conditions = RunConditions::apply(args.conditions);
  if (!conditions) return std::unexpected(std::move(conditions.error()));
  result.conditions = conditions->in_effect();

  auto prepared = prepare_run(args);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  struct stat status {};
  if (::stat(args.package.c_str(), &status) == 0) result.package_bytes = static_cast<std::uint64_t>(status.st_size);
  result.inferences = args.inferences.value_or(prepared->run_call().invocations);
  result.input_bytes = prepared->input.size();
  result.output_bytes = prepared->reference_output.size();
  return run_device_phase(args, *prepared, result);
}

}  // namespace

std::expected<void, BenchError> run_benchmark(const Args& args, std::span<const char* const> command_line) {
  RunResult result = RunResult::begin(command_line);
  // A result or trace file that cannot be written is found out before anything else is done.
  std::optional<AtomicFile> result_file;
  if (args.json) {
    auto file = AtomicFile::create(*args.json, "result file");
    if (!file) return std::unexpected(std::move(file.error()));
    result_file.emplace(std::move(*file));
  }
  std::optional<AtomicFile> trace_file;
  if (args.trace) {
    auto file = AtomicFile::create(*args.trace, "trace file");
    if (!file) return std::unexpected(std::move(file.error()));
    trace_file.emplace(std::move(*file));
  }

  auto outcome = run_under_conditions(args, result);
  const BenchError* failure = outcome ? nullptr : &outcome.error();

  // Both are written after the device and the lock are released, passed or failed; a run that
  // failed reports its own error rather than one of writing its files.
  std::expected<void, BenchError> traced;
  if (trace_file) {
    const PhaseRecording* recording = result.phase_recording ? &*result.phase_recording : nullptr;
    traced = write_trace_file(*trace_file, recording,
                              TraceSelection{args.trace_limit, failure ? failure->failed_inference() : std::nullopt});
  }
  std::expected<void, BenchError> written;
  if (result_file) {
    try {
      written = result_file->commit(result_document(args, result, failure));
    } catch (const std::bad_alloc&) {
      written =
          std::unexpected(BenchError::message("not enough memory to write the result file " + args.json->string()));
    }
  }
  if (!outcome) return outcome;
  if (!traced) return traced;
  return written;
}

}  // namespace zel::bench
