#include "zel/bench/trace_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <span>
#include <string_view>

namespace zel::bench {
namespace {

using driver::PhaseRecorder;
using Layout = PhaseRecorder::Layout;
using TimePoint = PhaseRecorder::TimePoint;

// A trace of 10,000 inferences holds some 170,000 events, so they are formatted straight into
// one string rather than built as a document tree first.
class TraceWriter {
 public:
  TraceWriter(std::string& out, TimePoint origin) : out_(out), origin_(origin) {}

  // One complete event from `from` to `to`; `args` is the inside of its args object, or empty.
  template <typename... Parts>
  void complete(TimePoint from, TimePoint to, std::string_view args,
                fmt::format_string<Parts...> name, Parts&&... parts) {
    out_ += ",\n{\"name\":\"";
    fmt::format_to(std::back_inserter(out_), name, std::forward<Parts>(parts)...);
    out_ += "\",\"ph\":\"X\",\"ts\":";
    microseconds(from - origin_);
    out_ += ",\"dur\":";
    microseconds(to - from);
    out_ += ",\"pid\":1,\"tid\":1";
    if (!args.empty()) {
      out_ += ",\"args\":{";
      out_ += args;
      out_ += '}';
    }
    out_ += '}';
  }

 private:
  // Exact: the whole microseconds, then the nanoseconds as three digits. Boundaries never
  // precede the origin or each other (one monotonic clock), so the span is never negative.
  void microseconds(std::chrono::nanoseconds span) {
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(span.count(), 0));
    fmt::format_to(std::back_inserter(out_), "{}.{:03}", ns / 1000, ns % 1000);
  }

  std::string& out_;
  TimePoint origin_;
};

// One call's record, and the intervals between its boundaries.
class RecordEvents {
 public:
  RecordEvents(std::span<const TimePoint> record, const Layout& layout, TraceWriter& writer)
      : record_(record), layout_(layout), writer_(writer) {}

  bool opened() const { return recorded(Layout::kStart); }

  // The inference's own event: to the caller's end, or, when the call never got there, to its
  // last recorded boundary.
  template <typename... Parts>
  void inference(std::string_view args, fmt::format_string<Parts...> name, Parts&&... parts) {
    std::size_t last = layout_.end();
    while (last > Layout::kStart && !recorded(last)) --last;
    writer_.complete(record_[Layout::kStart], record_[last], args, name,
                     std::forward<Parts>(parts)...);
  }

  void intervals() {
    interval(Layout::kStart, Layout::kInputCopied, "input copy");
    interval(Layout::kInputCopied, Layout::kCommandWritten, "command");
    std::size_t previous = Layout::kCommandWritten;
    for (std::uint32_t phase = 0; phase < layout_.phases; ++phase) {
      interval(previous, Layout::ready(phase), "handshake {} ready-wait", phase);
      interval(Layout::ready(phase), Layout::signalled(phase), "handshake {} signal", phase);
      interval(Layout::signalled(phase), Layout::taken(phase), "handshake {} taken-wait", phase);
      previous = Layout::taken(phase);
    }
    // Only calls with outputs and an odd phase count make the closing handshake.
    if (recorded(layout_.closing_signalled())) {
      interval(previous, layout_.closing_signalled(), "closing handshake signal");
      interval(layout_.closing_signalled(), layout_.closing_taken(),
               "closing handshake taken-wait");
      previous = layout_.closing_taken();
    }
    // To the caller's end, as the report's phaseUs line counts it, so that the intervals of a
    // complete call add up to its latency.
    interval(previous, layout_.end(), "output copy");
  }

 private:
  bool recorded(std::size_t boundary) const { return record_[boundary] != TimePoint{}; }

  // Written only when the call passed both boundaries: a failed call leaves the boundaries after
  // its failure unrecorded, and the time up to its end then belongs to no interval.
  template <typename... Parts>
  void interval(std::size_t from, std::size_t to, fmt::format_string<Parts...> name,
                Parts&&... parts) {
    if (recorded(from) && recorded(to))
      writer_.complete(record_[from], record_[to], {}, name, std::forward<Parts>(parts)...);
  }

  std::span<const TimePoint> record_;
  const Layout& layout_;
  TraceWriter& writer_;
};

}  // namespace

std::string trace_document(const PhaseRecording* recording, const TraceSelection& selection) {
  const std::size_t recorded = recording ? recording->recorder.recorded() : 0;
  const std::size_t warmup = std::min(recording ? recording->warmup_records : 0, recorded);
  const std::size_t warmup_written =
      static_cast<std::size_t>(std::min<std::uint64_t>(warmup, selection.limit));
  const std::size_t timed_written =
      static_cast<std::size_t>(std::min<std::uint64_t>(recorded - warmup, selection.limit));

  std::string out;
  // About 90 bytes an event; one more for the inference's own.
  const std::size_t events =
      recording ? 3 * std::size_t{recording->recorder.layout().phases} + 7 : 0;
  out.reserve((warmup_written + timed_written) * events * 90 + 256);
  out += "{\"traceEvents\":[\n";
  out +=
      R"({"name":"process_name","ph":"M","pid":1,"tid":1,"args":{"name":"zel_host_exchange_bench"}},)";
  out += "\n";
  out += R"({"name":"thread_name","ph":"M","pid":1,"tid":1,"args":{"name":"host exchange"}})";

  const std::size_t first = warmup_written > 0 ? 0 : warmup;
  if (warmup_written + timed_written > 0) {
    const PhaseRecorder& recorder = recording->recorder;
    TraceWriter writer(out, recorder.record(first)[Layout::kStart]);
    const auto failed = [&](bool is_warmup, std::uint64_t index) {
      return selection.failed && selection.failed->warmup == is_warmup &&
             selection.failed->index == index;
    };
    for (std::size_t i = 0; i < warmup_written; ++i) {
      RecordEvents events(recorder.record(i), recorder.layout(), writer);
      if (!events.opened()) continue;
      events.inference(failed(true, i) ? "\"warmup\":true,\"failed\":true" : "\"warmup\":true",
                       "warm-up inference {}", i);
      events.intervals();
    }
    for (std::size_t i = 0; i < timed_written; ++i) {
      RecordEvents events(recorder.record(warmup + i), recorder.layout(), writer);
      if (!events.opened()) continue;
      events.inference(failed(false, i) ? "\"failed\":true" : "", "inference {}", i);
      events.intervals();
    }
  }
  out += "\n],\"displayTimeUnit\":\"ns\"}\n";
  return out;
}

std::expected<void, BenchError> write_trace_file(AtomicFile& file, const PhaseRecording* recording,
                                                 const TraceSelection& selection) {
  try {
    return file.commit(trace_document(recording, selection));
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        BenchError::message("not enough memory to write the trace file " + file.path().string()));
  }
}

}  // namespace zel::bench
