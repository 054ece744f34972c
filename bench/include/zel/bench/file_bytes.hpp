#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "zel/driver/driver_error.hpp"

namespace zel::bench {

// The whole content of a file, read to its end. Failure: the error of the open or read that
// failed (a missing file, a directory, no permission); the file is closed on every path.
std::expected<std::vector<std::uint8_t>, driver::OsError> read_file_bytes(
    const std::filesystem::path& path);

}  // namespace zel::bench
