/*
 * Moves bytes between a host buffer and package images by host slice: copy_input_slice writes one
 * slice of an input image into the buffer, and capture_output reads a list of slices out of it
 * into a pending output. Each slice is placed with host_slice_range and checked on both sides with
 * fits, so nothing is copied unless both ranges lie inside their blocks.
 */
#include "zel/driver/host_slice_transfer.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstring>

namespace zel::driver {
namespace {
// Whether [offset, offset + length) lies inside a block of `size` bytes.
bool fits(std::uint64_t offset, std::uint64_t length, std::size_t size) noexcept {
  // Testing length first keeps size - length from wrapping: with size 16, offset 10 and length 8,
  // 8 <= 16 holds but 10 <= 8 fails, so the range is refused.
  return length <= size && offset <= size - length;
}
}  // namespace

std::expected<void, DriverError> copy_input_slice(std::span<std::byte> buffer,
                                                  const HostPageMap& pages,
                                                  const package::HostSlice& slice,
                                                  std::span<const std::uint8_t> input) {
  auto range = host_slice_range(pages, slice);
  if (!range) return std::unexpected(std::move(range.error()));
  if (!fits(slice.data_offset, slice.length, input.size())) {
    return std::unexpected(DriverError::invalid(
        fmt::format("input image too short for host slice at {}", slice.data_offset)));
  }
  if (!fits(range->start, slice.length, buffer.size())) {  // a map of another buffer
    return std::unexpected(
        DriverError::invalid(fmt::format("host slice exceeds page {}", slice.page)));
  }
  // memcpy with a null pointer is undefined even for zero bytes, and an empty span may hold one.
  if (slice.length != 0) {
    std::memcpy(buffer.data() + range->start, input.data() + slice.data_offset, slice.length);
  }
  return {};
}

std::expected<void, DriverError> capture_output(std::span<const std::byte> buffer,
                                                const HostPageMap& pages,
                                                std::span<const package::HostSlice> slices,
                                                PendingOutput& output) {
  // The device wrote the host buffer; read it only after everything before this point.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Slices are handled in order; a failing slice returns at once, with the earlier slices already
  // copied and counted.
  for (const package::HostSlice& slice : slices) {
    auto range = host_slice_range(pages, slice);
    if (!range) return std::unexpected(std::move(range.error()));
    if (!fits(slice.data_offset, slice.length, output.data.size())) {
      return std::unexpected(DriverError::invalid(
          fmt::format("pending output too short for host slice at {}", slice.data_offset)));
    }
    if (!fits(range->start, slice.length, buffer.size())) {
      return std::unexpected(
          DriverError::invalid(fmt::format("host slice exceeds page {}", slice.page)));
    }
    if (slice.length != 0) {
      std::memcpy(output.data.data() + slice.data_offset, buffer.data() + range->start,
                  slice.length);
    }
    // Zero-length slices are counted too.
    ++output.captured;
  }
  return {};
}

}  // namespace zel::driver
