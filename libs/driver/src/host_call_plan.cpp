/*
 * Precomputes, for one host call, where each input and output slice lives in the host buffer, so
 * that later calls can copy without resolving the slices again. Each resolved slice becomes a copy
 * of host offset, image offset and length. The plan also records both image sizes, whether the
 * outputs fill the output image in order from zero, and any error from the streaming schedule
 * check.
 */
#include "zel/driver/host_call_plan.hpp"

#include "zel/driver/host_call_schedule.hpp"

namespace zel::driver {
namespace {

// The copies of `slices` up to the first one whose host range fails (or would leave the buffer,
// which a layout of this buffer never gives).
std::vector<SliceCopy> resolve(const std::vector<package::HostSlice>& slices,
                               const HostPageMap& pages, std::uint64_t buffer_length) {
  std::vector<SliceCopy> copies;
  copies.reserve(slices.size());
  for (const package::HostSlice& slice : slices) {
    const auto range = host_slice_range(pages, slice);
    // Stopping at the first failure keeps the copies a prefix of the slices, so copy i is still
    // slice i; callers resolve the remaining slices again to get their error.
    if (!range || range->end > buffer_length) break;
    copies.push_back({static_cast<std::size_t>(range->start),
                      static_cast<std::size_t>(slice.data_offset),
                      static_cast<std::size_t>(slice.length)});
  }
  return copies;
}

}  // namespace

HostCallPlan plan_host_call(const package::HostCall& call, const HostPageMap& pages,
                            std::uint64_t buffer_length) {
  HostCallPlan plan;
  plan.input_size = host_image_size(call.inputs);
  plan.output_size = host_image_size(call.outputs);
  plan.inputs = resolve(call.inputs, pages, buffer_length);
  plan.outputs = resolve(call.outputs, pages, buffer_length);
  // Only a plan in which every output slice resolved can be appended in order.
  if (plan.outputs.size() == call.outputs.size()) {
    std::uint64_t filled = 0;
    bool in_order = true;
    for (const SliceCopy& copy : plan.outputs) {
      // For example, outputs of lengths 4 and 6 at image offsets 0 and 4 are in order and fill 10
      // bytes; offsets 4 then 0 are not in order.
      in_order = in_order && copy.image == filled;
      filled += copy.length;
    }
    plan.outputs_fill_image_in_order = in_order && filled == plan.output_size;
  }
  // The streaming error is stored rather than returned, so the prepared path can still use this
  // plan.
  if (auto schedule = check_streaming_schedule(call); !schedule) {
    plan.streaming_error = std::move(schedule.error());
  }
  return plan;
}

}  // namespace zel::driver
