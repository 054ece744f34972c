#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zel::driver {

// The output image of a host call as it fills: `data` is the whole image, zero where nothing has
// been captured; `captured` counts the call's output slices copied into it, from the first on.
struct PendingOutput {
  std::vector<std::uint8_t> data;
  std::size_t captured = 0;
  bool operator==(const PendingOutput&) const = default;
};

}  // namespace zel::driver
