#include "zel/driver/host_storage_reuse.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <vector>

namespace zel::driver {
namespace {
struct Interval {
  std::uint32_t page;
  std::uint64_t start;
  std::uint64_t end;
};
}  // namespace

bool host_call_reuses_storage(const package::HostCall& call) {
  std::vector<Interval> intervals;
  intervals.reserve(call.inputs.size() + call.outputs.size());
  for (const auto* slices : {&call.inputs, &call.outputs}) {
    for (const package::HostSlice& slice : *slices) {
      std::uint64_t end = 0;
      if (__builtin_add_overflow(slice.page_offset, slice.length, &end)) {
        end = std::numeric_limits<std::uint64_t>::max();
      }
      intervals.push_back({slice.page, slice.page_offset, end});
    }
  }
  std::ranges::sort(intervals, {},
                    [](const Interval& i) { return std::tie(i.page, i.start, i.end); });

  // Sweep each page's intervals by start. A non-empty interval overlaps an earlier one exactly
  // when some earlier interval ends past its start (all earlier ones start at or before it). An
  // empty interval [p, p) overlaps only an interval that starts strictly before p and ends
  // strictly after it, so it is compared with the ends of the earlier starts only.
  std::size_t i = 0;
  while (i < intervals.size()) {
    const std::uint32_t page = intervals[i].page;
    std::uint64_t furthest_end = 0;         // over every interval seen on this page
    std::uint64_t furthest_end_before = 0;  // over those starting before the current start
    bool any = false, any_before = false;
    std::uint64_t current_start = 0;
    for (; i < intervals.size() && intervals[i].page == page; ++i) {
      const Interval& interval = intervals[i];
      if (!any || interval.start != current_start) {
        furthest_end_before = furthest_end;
        any_before = any;
        current_start = interval.start;
      }
      if (interval.start < interval.end) {
        if (any && furthest_end > interval.start) return true;
      } else if (any_before && furthest_end_before > interval.start) {
        return true;
      }
      furthest_end = any ? std::max(furthest_end, interval.end) : interval.end;
      any = true;
    }
  }
  return false;
}

}  // namespace zel::driver
