#pragma once

// Copies between a call's images and the session's host buffer, one host slice at a time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "zel/driver/driver_error.hpp"
#include "zel/driver/host_page_layout.hpp"
#include "zel/driver/pending_output.hpp"
#include "zel/package/application.hpp"

namespace zel::driver {

// Copies input image bytes [data_offset, data_offset + length) of `slice` to the slice's bytes
// of `buffer`, the host buffer that `pages` lays out. Failure: the errors of host_slice_range;
// Invalid "input image too short for host slice at {data_offset}" when `input` does not hold
// the slice's bytes. Nothing is copied on failure.
std::expected<void, DriverError> copy_input_slice(std::span<std::byte> buffer,
                                                  const HostPageMap& pages,
                                                  const package::HostSlice& slice,
                                                  std::span<const std::uint8_t> input);

// Fences (sequentially consistent), so that what the device wrote is seen, then copies each
// slice of `slices` in order from `buffer` into `output.data` at its data offset, adding 1 to
// `output.captured` per slice; where slices overlap in the image the later one's bytes remain.
// The first failing slice ends the run; the slices before it stay copied and counted. Failure:
// the errors of host_slice_range; Invalid "pending output too short for host slice at
// {data_offset}" when `output.data` cannot hold the slice (an output left by another call).
std::expected<void, DriverError> capture_output(std::span<const std::byte> buffer,
                                                const HostPageMap& pages,
                                                std::span<const package::HostSlice> slices,
                                                PendingOutput& output);

}  // namespace zel::driver
