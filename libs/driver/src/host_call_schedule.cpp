/*
 * Checks and interprets the batching of a host call's streaming phases. host_image_size gives an
 * image's size as the furthest slice end. check_streaming_schedule validates the input and output
 * batch ends and caps the phase count. streaming_phase_transfer maps each phase to the batch it
 * moves: the even phases carry the input batches, then one empty even phase, then the output
 * batches; odd phases carry nothing.
 */
#include "zel/driver/host_call_schedule.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace zel::driver {

std::uint64_t host_image_size(std::span<const package::HostSlice> slices) noexcept {
  std::uint64_t size = 0;
  for (const package::HostSlice& slice : slices) {
    std::uint64_t end = 0;
    // An end that overflows makes the size the largest u64, which no input length or allocation
    // can match.
    if (__builtin_add_overflow(slice.data_offset, slice.length, &end)) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    // The largest end wins, so slices may overlap or leave gaps; for example, slices 0+8 and 4+2
    // give a size of 8.
    size = std::max(size, end);
  }
  return size;
}

std::expected<void, DriverError> check_streaming_schedule(const package::HostCall& call) {
  for (auto [kind, ends, count] :
       {std::tuple{"input", &call.input_batch_ends, call.inputs.size()},
        std::tuple{"output", &call.output_batch_ends, call.outputs.size()}}) {
    if (auto ok = package::validate_host_batch_ends(call, kind, *ends, count); !ok) {
      // Invalid errors pass on only their text; other kinds fall back to their full message.
      const std::string* text = ok.error().as_invalid();
      return std::unexpected(DriverError::invalid(text ? *text : ok.error().message()));
    }
  }
  // Batch ends are u32 values below the slice counts, so this cannot overflow 64 bits.
  const std::uint64_t most_phases =
      2 * (std::uint64_t{call.input_batch_ends.size()} + call.output_batch_ends.size()) + 2;
  // For example, 2 input batches and 1 output batch allow 2*(2+1)+2 = 8 phases: phases 0 and 2
  // move inputs, 4 moves nothing, 6 moves the output, and the odd phases move nothing.
  if (call.phases > most_phases) {
    return std::unexpected(DriverError::invalid(
        fmt::format("host call {} has {} phases, more than the {} its batches allow", call.name,
                    call.phases, most_phases)));
  }
  return {};
}

PhaseTransfer streaming_phase_transfer(const package::HostCall& call,
                                       std::uint32_t phase) noexcept {
  if (phase % 2 != 0) return {};
  const std::size_t k = phase / 2;
  const std::size_t input_batches = call.input_batch_ends.size();
  auto batch = [](PhaseTransfer::Kind kind, const std::vector<std::uint32_t>& ends,
                  std::size_t index) {
    // A batch covers the slices from the previous end up to its own end; for example, ends {3, 5}
    // make batch 1 cover slices 3 and 4.
    return PhaseTransfer{kind, index, index == 0 ? 0 : ends[index - 1], ends[index]};
  };
  if (k < input_batches) return batch(PhaseTransfer::Kind::kInputBatch, call.input_batch_ends, k);
  if (k == input_batches) return {};
  const std::size_t j = k - input_batches - 1;
  if (j >= call.output_batch_ends.size()) return {};  // refused by check_streaming_schedule
  return batch(PhaseTransfer::Kind::kOutputBatch, call.output_batch_ends, j);
}

}  // namespace zel::driver
