#pragma once

// The sizes of a host call's images and the phase schedule of its streaming path.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "zel/driver/driver_error.hpp"
#include "zel/package/application.hpp"

namespace zel::driver {

// The size of the image that `slices` describe: the largest data_offset + length, 0 without
// slices (saturating at 2^64 - 1, which no image can reach).
std::uint64_t host_image_size(std::span<const package::HostSlice> slices) noexcept;

// What the host moves in one phase of a streaming call, before the phase's signal.
struct PhaseTransfer {
  enum class Kind { kNone, kInputBatch, kOutputBatch };
  Kind kind = Kind::kNone;
  std::size_t batch = 0;        // index among the input or output batches
  std::size_t first_slice = 0;  // the batch's slices [first_slice, end_slice) of its list
  std::size_t end_slice = 0;
  bool operator==(const PhaseTransfer&) const = default;
};

// Checks that the call can run batch by batch: its batch end lists rise strictly from above 0
// and end at their slice counts, and every even phase has a batch, which holds for at most
// 2 (nIn + nOut) + 2 phases with nIn input and nOut output batches. Failure: Invalid with the
// batch list's fault ("host call {} has invalid input batch boundary {}", "host call {} output
// batches cover {} of {} slices") or "host call {} has {} phases, more than the {} its batches
// allow".
std::expected<void, DriverError> check_streaming_schedule(const package::HostCall& call);

// The transfer of phase `phase` of a call that passed check_streaming_schedule: nothing in odd
// phases; in phase 2k input batch k for k < nIn, nothing for k = nIn, output batch k - nIn - 1
// after that.
PhaseTransfer streaming_phase_transfer(const package::HostCall& call, std::uint32_t phase) noexcept;

}  // namespace zel::driver
