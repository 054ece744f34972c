/*
 * Passes the version module's release and revision strings through to the bench.
 */
#include "zel/bench/program_version.hpp"

#include "zel/version/version.hpp"

namespace zel::bench {

std::string_view program_version() noexcept { return version::release(); }

std::string_view source_revision() noexcept { return version::revision(); }

}  // namespace zel::bench
