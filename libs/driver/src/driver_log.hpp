#pragma once

// Shared by the driver's sources: the target of every event the driver emits.

#include <string_view>

namespace zel::driver {

inline constexpr std::string_view kLogTarget = "zel_driver";

}  // namespace zel::driver
