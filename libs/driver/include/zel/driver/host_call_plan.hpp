#pragma once

// What stays the same about a host call while a session lives: its image sizes, where each of
// its slices lies in the host buffer, and whether its batches can be scheduled. The page map of
// a session never changes, so the session works this out once per call instead of on every
// invocation; the copies it makes from a plan are those that host_slice_range would give.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zel/driver/driver_error.hpp"
#include "zel/driver/host_page_layout.hpp"
#include "zel/package/application.hpp"

namespace zel::driver {

// One slice's copy: `length` bytes at `host` of the host buffer and at `image` of the image.
struct SliceCopy {
  std::size_t host = 0;
  std::size_t image = 0;
  std::size_t length = 0;
  bool operator==(const SliceCopy&) const = default;
};

struct HostCallPlan {
  std::uint64_t input_size = 0;
  std::uint64_t output_size = 0;
  // The copies of the slices from the first on, up to (not including) the first slice whose
  // host range fails; a slice from there on is resolved again, with its error, when it is used.
  std::vector<SliceCopy> inputs;
  std::vector<SliceCopy> outputs;
  // Every output slice resolves, and in list order the slices fill the output image from byte
  // 0 to its end, each starting where the one before ended: the image is then the slices'
  // bytes appended in order.
  bool outputs_fill_image_in_order = false;
  // The failure of check_streaming_schedule, if the call cannot run batch by batch.
  std::optional<DriverError> streaming_error;
};

// The plan of `call` over the host buffer of `buffer_length` bytes that `pages` lays out.
HostCallPlan plan_host_call(const package::HostCall& call, const HostPageMap& pages,
                            std::uint64_t buffer_length);

}  // namespace zel::driver
