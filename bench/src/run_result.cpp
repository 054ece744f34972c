/*
 * Builds the JSON result document of one bench run. RunResult::begin records the command line and
 * the start time, record_timed_inferences later stores the timed latencies and derives statistics
 * and a phase breakdown as the flags ask, and result_document joins all of it with host facts read
 * at that moment into indented JSON text. Small helpers turn each part into a json value, and
 * unset optionals become null rather than zero. On failure the measurement is null and the error
 * member carries the message, the causes and the failed inference, if the error names one.
 */
#include "zel/bench/run_result.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>

#include "zel/bench/program_version.hpp"
#include "zel/bench/report.hpp"

namespace zel::bench {
namespace {

// Members keep the order written here, so that "format" comes first and the file reads top down.
using json = nlohmann::ordered_json;

// The clock is read once and split into whole seconds for gmtime_r and a six-digit fraction, so
// both come from one reading; for example, 1'234'567 microseconds gives second 1 and fraction
// 234567. tm_year counts from 1900 and tm_mon from zero, which is why 1900 and 1 are added.
std::string utc_now_rfc3339() {
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, micros % 1'000'000);
}

// An empty string stands for a failed uname call, so the host section still has its member.
std::string kernel_release() {
  utsname names{};
  return ::uname(&names) == 0 ? std::string(names.release) : std::string();
}

// The first "model name" of /proc/cpuinfo; empty where the system has none (some architectures).
std::string cpu_model() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (!line.starts_with("model name")) continue;
    const auto colon = line.find(':');
    // A "model name" line without a colon ends the search instead of trying later lines, and a
    // colon followed only by blanks gives an empty string.
    if (colon == std::string::npos) break;
    const auto start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return {};
}

// A set optional becomes its value and an empty one becomes JSON null, so a figure that was never
// measured cannot be read as zero.
template <typename T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// Durations are written as whole nanosecond counts; mean and stddev are already doubles in
// nanoseconds.
json statistics_json(const LatencyStatistics& s) {
  return {{"count", s.count},     {"min", s.min.count()},       {"p50", s.p50.count()},
          {"p90", s.p90.count()}, {"p99", s.p99.count()},       {"p99.9", s.p99_9.count()},
          {"p99.99", s.p99_99.count()}, {"max", s.max.count()}, {"mean", s.mean_ns},
          {"stddev", s.stddev_ns}};
}

json part_json(const PartFigures& part) {
  return {{"meanNs", part.mean_ns}, {"p50Ns", part.p50.count()}, {"p99Ns", part.p99.count()}, {"maxNs", part.max.count()}};
}

json phases_json(const PhaseBreakdown& b) {
  json handshakes = json::array();
  for (const HandshakeFigures& h : b.handshakes) {
    handshakes.push_back({{"index", h.index},
                          {"closing", h.closing},
                          {"readyWaitNs", part_json(h.ready_wait)},
                          {"signalNs", part_json(h.signal)},
                          {"takenWaitNs", part_json(h.taken_wait)}});
  }
  return {{"inferences", b.inferences},
          {"clockResolutionNs", b.clock_resolution_ns},
          {"kinds",
           {{"inputCopy", part_json(b.input_copy)},
            {"command", part_json(b.command)},
            {"deviceWait", part_json(b.device_wait)},
            {"hostSignal", part_json(b.host_signal)},
            {"outputCopy", part_json(b.output_copy)}}},
          {"handshakes", std::move(handshakes)}};
}

json conditions_json(const RunConditionsInEffect& c) {
  return {{"cpu", or_null(c.applied.cpu)},
          {"mlock", c.applied.mlock},
          {"realtimePriority", or_null(c.applied.realtime_priority)},
          {"timerSlackNs", or_null(c.applied.timer_slack_ns)},
          {"observed",
           {{"affinity", c.affinity},
            {"schedulerPolicy", c.scheduler_policy},
            {"schedulerPriority", c.scheduler_priority},
            {"timerSlackNs", c.timer_slack_ns}}}};
}

// Null when no timed inferences were recorded. The rate is the count divided by the total in
// seconds, for example 1000 inferences in 2 s gives 500, and it is null for a zero total so there
// is no division by zero. The histogram is always written, but the full latency list only up to
// kListedLatenciesLimit entries; beyond that it is null.
json measurement_json(const RunResult& result) {
  if (!result.timed) return nullptr;
  const InferenceTimes& timed = *result.timed;
  const auto n = static_cast<double>(timed.latencies.size());
  json histogram = json::array();
  for (const HistogramBucket& bucket : latency_histogram(timed.latencies)) {
    histogram.push_back({{"lowerNs", bucket.lower_ns}, {"upperNs", bucket.upper_ns}, {"count", bucket.count}});
  }
  json latencies = nullptr;
  if (timed.latencies.size() <= kListedLatenciesLimit) {
    latencies = json::array();
    latencies.get_ref<json::array_t&>().reserve(timed.latencies.size());
    for (const auto latency : timed.latencies) latencies.push_back(latency.count());
  }
  json measurement = {
      {"totalNs", timed.total.count()},
      {"inferencesPerSecond", timed.total.count() > 0 ? json(n / seconds_of(timed.total)) : json(nullptr)},
      {"latencyNs", result.statistics ? statistics_json(*result.statistics) : json(nullptr)},
      {"histogram", {{"bucketsPerOctave", kHistogramBucketsPerOctave}, {"buckets", std::move(histogram)}}},
      {"latenciesNs", std::move(latencies)}};
  // Only with --phases, so that a result without it stays as it was.
  if (result.phases) measurement["phases"] = phases_json(*result.phases);
  return measurement;
}

// failedInference stays null unless the error names the inference it stopped at.
json error_json(const BenchError& error) {
  json failed = nullptr;
  if (const auto& at = error.failed_inference()) failed = {{"index", at->index}, {"warmup", at->warmup}};
  return {{"message", error.text()}, {"causes", error.causes()}, {"failedInference", std::move(failed)}};
}

}  // namespace

// Each argument is copied into its own string, so the result does not depend on how long argv
// lives.
RunResult RunResult::begin(std::span<const char* const> command_line) {
  RunResult result;
  for (const char* argument : command_line) result.command_line.emplace_back(argument);
  result.start_time = utc_now_rfc3339();
  return result;
}

// Statistics are computed for --stats or --json, and the statistics line is added only with
// --stats, which is why dereferencing them there is valid. A phase breakdown needs both --phases
// and a recording. On bad_alloc the error is returned, but result.timed has already been set.
std::expected<std::vector<std::string>, BenchError> record_timed_inferences(const Args& args, RunResult& result,
                                                                            InferenceTimes times) {
  result.timed = std::move(times);
  std::vector<std::string> lines;
  try {
    if (args.stats || args.json) result.statistics = latency_statistics(result.timed->latencies);
    if (args.stats) lines.push_back(format_statistics_line(*result.statistics));
    if (args.phases && result.phase_recording) {
      result.phases = phase_breakdown(*result.phase_recording);
      lines.push_back(format_phases_line(*result.phases));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(BenchError::message("not enough memory for the latency statistics"));
  }
  return lines;
}

std::string result_document(const Args& args, const RunResult& result, const BenchError* failure) {
  // The affinity observed in the run conditions, or, when there are none, the calling thread's
  // affinity read now.
  const std::vector<std::uint32_t> affinity = result.conditions ? result.conditions->affinity : thread_affinity();
  // sysconf returns -1 on failure, so any count that is not positive is written as null.
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  const json document = {
      {"format", kResultFormat},
      {"program",
       {{"name", "zel_host_exchange_bench"}, {"version", program_version()}, {"revision", source_revision()}}},
      {"commandLine", result.command_line},
      {"startTime", result.start_time},
      {"host",
       {{"kernelRelease", kernel_release()},
        {"cpuModel", cpu_model()},
        {"logicalCpus", cpus > 0 ? json(cpus) : json(nullptr)},
        {"affinity", affinity}}},
      {"runConditions", result.conditions ? conditions_json(*result.conditions) : json(nullptr)},
      {"device", args.device},
      {"package", {{"path", args.package.string()}, {"bytes", or_null(result.package_bytes)}}},
      {"pollUs", args.poll_us},
      {"warmupInferences", args.warmup},
      {"inferences", or_null(result.inferences)},
      {"inputBytes", or_null(result.input_bytes)},
      {"outputBytes", or_null(result.output_bytes)},
      {"verdict", failure ? "FAIL" : "PASS"},
      {"measurement", failure ? json(nullptr) : measurement_json(result)},
      {"error", failure ? error_json(*failure) : json(nullptr)},
  };
  // Two-space indent, non-ASCII kept as it is, and invalid UTF-8 (from a path or the command line)
  // replaced rather than thrown on; the document ends with a newline.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace zel::bench
