#pragma once

// Where the host exchange's pages lie in the session's one pinned host buffer, and the bytes of
// that buffer that a host slice names.

#include <cstdint>
#include <expected>
#include <span>
#include <unordered_map>

#include "zel/driver/driver_error.hpp"
#include "zel/package/application.hpp"

namespace zel::driver {

// The place of one host page in the host buffer: `len` bytes (the page's size, not padded) from
// byte `offset`.
struct HostPageRange {
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  bool operator==(const HostPageRange&) const = default;
};

// Page id -> its place in the host buffer.
using HostPageMap = std::unordered_map<std::uint32_t, HostPageRange>;

struct HostPageLayout {
  HostPageMap ranges;
  std::uint64_t buffer_length = 1;  // the end of the last page, but at least 1
};

// Lays `pages` out in list order, each starting at the next multiple of `page_size` at or after
// the end of the one before; a repeated id replaces the earlier entry in the map, whose bytes
// stay reserved. Pages of size 0 take their aligned offset and occupy nothing.
// Failure: Invalid "invalid host page size" when `page_size` is not a positive power of two;
// Invalid "host page arena is too large" when an offset or an end overflows 64 bits.
std::expected<HostPageLayout, DriverError> layout_host_pages(
    std::span<const package::HostPage> pages, long page_size);

// A byte range [start, end) of the host buffer.
struct HostByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const HostByteRange&) const = default;
};

// The bytes of the host buffer that `slice` names. Failure: Invalid "missing host page {id}"
// when the page is not in the map; Invalid "host slice exceeds page {id}" when the slice runs
// past the page's end (a slice ending exactly at it is accepted).
std::expected<HostByteRange, DriverError> host_slice_range(const HostPageMap& pages,
                                                           const package::HostSlice& slice);

}  // namespace zel::driver
