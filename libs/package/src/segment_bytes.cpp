/*
 * Moves a non-empty byte vector into shared, read-only storage that keeper_ holds while bytes_
 * refers to its contents; an empty vector leaves both untouched. Equality compares contents only.
 */
#include "zel/package/segment_bytes.hpp"

#include <algorithm>

namespace zel::package {

SegmentBytes::SegmentBytes(std::vector<std::uint8_t> bytes) {
  // An empty input allocates nothing, so an empty SegmentBytes shares no storage.
  if (bytes.empty()) return;
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  bytes_ = *owned;
  keeper_ = std::move(owned);
}

bool SegmentBytes::operator==(const SegmentBytes& other) const noexcept {
  return std::ranges::equal(bytes_, other.bytes_);
}

}  // namespace zel::package
