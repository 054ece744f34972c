#pragma once

// Which build of the benchmark is running, for the records it writes.

#include <string_view>

namespace zel::bench {

// The release from the build's project version (zel::version::release()).
std::string_view program_version() noexcept;

// The source revision the build was made from (zel::version::revision()): "git describe
// --always --dirty", or "unknown".
std::string_view source_revision() noexcept;

}  // namespace zel::bench
