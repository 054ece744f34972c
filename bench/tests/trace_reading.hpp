#pragma once

// Reads a trace file back for tests: its inferences with the intervals nested in each, and the
// checks every trace must pass whatever it holds.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zel::bench::testing {

struct TracedSpan {
  std::string name;
  std::int64_t start_ns = 0;
  std::int64_t end_ns = 0;
  nlohmann::json args;
};

struct TracedInference {
  TracedSpan span;
  std::vector<TracedSpan> intervals;  // in file order

  std::vector<std::string> interval_names() const {
    std::vector<std::string> names;
    for (const auto& interval : intervals) names.push_back(interval.name);
    return names;
  }
};

// The intervals of a complete call of `phases` phases, in order, with the closing handshake's
// when `closing`.
inline std::vector<std::string> call_intervals(std::uint32_t phases, bool closing) {
  std::vector<std::string> names = {"input copy", "command"};
  for (std::uint32_t k = 0; k < phases; ++k) {
    for (const char* step : {"ready-wait", "signal", "taken-wait"})
      names.push_back("handshake " + std::to_string(k) + " " + step);
  }
  if (closing) {
    names.push_back("closing handshake signal");
    names.push_back("closing handshake taken-wait");
  }
  names.push_back("output copy");
  return names;
}

inline std::int64_t as_ns(const nlohmann::json& microseconds) {
  return std::llround(microseconds.get<double>() * 1000.0);
}

inline bool is_inference_name(const std::string& name) {
  return name.starts_with("inference ") || name.starts_with("warm-up inference ");
}

// The complete events of `trace`, each interval under the inference event before it. Checks the
// document's frame and each event's fields as it goes.
inline std::vector<TracedInference> traced_inferences(const nlohmann::json& trace) {
  std::vector<TracedInference> inferences;
  EXPECT_EQ(trace.at("displayTimeUnit"), "ns");
  for (const auto& event : trace.at("traceEvents")) {
    EXPECT_EQ(event.at("pid"), 1);
    EXPECT_EQ(event.at("tid"), 1);
    if (event.at("ph") == "M") continue;
    EXPECT_EQ(event.at("ph"), "X") << event;
    EXPECT_TRUE(event.at("ts").is_number() && event.at("dur").is_number()) << event;
    const std::int64_t start = as_ns(event.at("ts"));
    TracedSpan span{event.at("name").get<std::string>(), start, start + as_ns(event.at("dur")),
                    event.value("args", nlohmann::json::object())};
    if (is_inference_name(span.name)) {
      inferences.push_back({std::move(span), {}});
    } else if (inferences.empty()) {
      ADD_FAILURE() << "interval before any inference: " << event;
    } else {
      inferences.back().intervals.push_back(std::move(span));
    }
  }
  return inferences;
}

// Every interval lies inside its inference, the first starts with it and each other follows the
// one before it without a gap (they share the boundary between them), and each inference starts
// after the previous one ended.
inline void expect_nested_in_time_order(const std::vector<TracedInference>& inferences) {
  std::int64_t previous_end = 0;
  for (const auto& inference : inferences) {
    SCOPED_TRACE(inference.span.name);
    EXPECT_GE(inference.span.start_ns, previous_end);
    EXPECT_GE(inference.span.end_ns, inference.span.start_ns);
    previous_end = inference.span.end_ns;
    for (std::size_t i = 0; i < inference.intervals.size(); ++i) {
      const TracedSpan& interval = inference.intervals[i];
      EXPECT_GE(interval.start_ns, inference.span.start_ns) << interval.name;
      EXPECT_LE(interval.end_ns, inference.span.end_ns) << interval.name;
      EXPECT_GE(interval.end_ns, interval.start_ns) << interval.name;
      const std::int64_t follows =
          i == 0 ? inference.span.start_ns : inference.intervals[i - 1].end_ns;
      EXPECT_EQ(interval.start_ns, follows) << interval.name;
    }
  }
}

}  // namespace zel::bench::testing
