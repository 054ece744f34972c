/*
 * Places a package's host pages one after another in a single buffer, each starting on a multiple
 * of the system page size, and records each page's offset and length by id. host_slice_range then
 * turns a slice, given as a page and an offset, into a byte range of that buffer. It refuses
 * unknown pages and slices that run past their page.
 */
#include "zel/driver/host_page_layout.hpp"

#include <fmt/format.h>

#include <bit>

namespace zel::driver {

std::expected<HostPageLayout, DriverError> layout_host_pages(
    std::span<const package::HostPage> pages, long page_size) {
  // Aligning by masking needs a power of two, so zero, negative and other sizes are refused.
  if (page_size <= 0 || !std::has_single_bit(static_cast<unsigned long>(page_size))) {
    return std::unexpected(DriverError::invalid("invalid host page size"));
  }
  const std::uint64_t alignment = static_cast<std::uint64_t>(page_size);
  HostPageLayout layout;
  layout.ranges.reserve(pages.size());
  std::uint64_t cursor = 0;
  for (const package::HostPage& page : pages) {
    std::uint64_t offset = 0;
    std::uint64_t end = 0;
    // Rounds the cursor up to the next boundary; for example, cursor 5000 with 4096-byte pages
    // gives offset 8192. If either sum overflows, the whole layout is refused.
    if (__builtin_add_overflow(cursor, alignment - 1, &offset) ||
        __builtin_add_overflow(offset & ~(alignment - 1), page.size, &end)) {
      return std::unexpected(DriverError::invalid("host page arena is too large"));
    }
    offset &= ~(alignment - 1);
    // A repeated id replaces the earlier range, but the earlier page still takes up its space.
    layout.ranges[page.id] = HostPageRange{offset, page.size};
    cursor = end;
  }
  // A package with no pages still gets one byte, so the buffer length is never zero.
  layout.buffer_length = std::max<std::uint64_t>(cursor, 1);
  return layout;
}

std::expected<HostByteRange, DriverError> host_slice_range(const HostPageMap& pages,
                                                           const package::HostSlice& slice) {
  const auto page = pages.find(slice.page);
  if (page == pages.end()) {
    return std::unexpected(DriverError::invalid(fmt::format("missing host page {}", slice.page)));
  }
  std::uint64_t end = 0;
  // The slice must end within its page; for example, offset 100 with length 20 in a 112-byte page
  // is refused.
  if (__builtin_add_overflow(slice.page_offset, slice.length, &end) || end > page->second.len) {
    return std::unexpected(
        DriverError::invalid(fmt::format("host slice exceeds page {}", slice.page)));
  }
  return HostByteRange{page->second.offset + slice.page_offset, page->second.offset + end};
}

}  // namespace zel::driver
