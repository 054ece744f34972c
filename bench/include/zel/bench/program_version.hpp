#pragma once

// Which build of the benchmark is running, for the records it writes.

#include <string_view>

namespace zel::bench {

// The project's version from the build ("0.0.0" when the build names none).
std::string_view program_version() noexcept;

// The source revision the build was made from ("git describe --always --dirty"), or "unknown".
std::string_view source_revision() noexcept;

}  // namespace zel::bench
