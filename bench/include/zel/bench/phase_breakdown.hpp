#pragma once

// Where the timed inferences' time went, from their phase records, computed after timing has
// ended: per kind of part (input copy, command, device wait, host signal, output copy) and per
// handshake of the call.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "zel/bench/phase_recording.hpp"

namespace zel::bench {

// One part over the timed inferences; percentiles by nearest rank, so each is one of the values.
struct PartFigures {
  double mean_ns = 0;
  std::chrono::nanoseconds p50{0};
  std::chrono::nanoseconds p99{0};
  std::chrono::nanoseconds max{0};
};

struct HandshakeFigures {
  std::uint32_t index = 0;  // the phase, or the phase count for the closing handshake
  bool closing = false;
  PartFigures ready_wait;
  PartFigures signal;
  PartFigures taken_wait;
};

struct PhaseBreakdown {
  std::uint64_t inferences = 0;               // the timed inferences recorded
  std::int64_t clock_resolution_ns = 0;       // of the clock the boundaries were read from
  PartFigures input_copy;
  PartFigures command;
  PartFigures device_wait;                    // every ready- and taken-wait of an inference
  PartFigures host_signal;                    // every signal of an inference
  PartFigures output_copy;
  std::vector<HandshakeFigures> handshakes;  // in the call's order, the closing one last
};

// The breakdown of the timed records of `recording`; all zero when it has none. May throw
// std::bad_alloc (one value per timed inference while it runs).
PhaseBreakdown phase_breakdown(const PhaseRecording& recording);

// The report line "phaseUs inputCopy=… command=… deviceWait=… hostSignal=… outputCopy=…", the
// means in microseconds with three fractional digits, without a line feed.
std::string format_phases_line(const PhaseBreakdown& breakdown);

}  // namespace zel::bench
