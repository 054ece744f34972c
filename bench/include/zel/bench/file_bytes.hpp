#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <vector>

#include "zel/driver/driver_error.hpp"

namespace zel::bench {

// No bound: the file is read to its end.
inline constexpr std::uint64_t kWholeFile = std::numeric_limits<std::uint64_t>::max();

// The content of a file up to its end or up to `limit` bytes, whichever comes first: a caller
// that knows the size a file must have asks for that size plus one byte, which is enough to
// tell that a longer file differs, so that a huge or endless file ("/dev/zero") costs no more
// than that. Failure: the error of the open or read that failed (a missing file, a directory,
// no permission); the file is closed on every path.
std::expected<std::vector<std::uint8_t>, driver::OsError> read_file_bytes(
    const std::filesystem::path& path, std::uint64_t limit = kWholeFile);

// A configuration image, read as far as it can matter to its replay: its header, then as many
// bytes as the header's record count says the image has, plus one (only the header when its
// magic is wrong). Replay then sees the same verdict as it would for the whole file. Failure:
// as read_file_bytes.
std::expected<std::vector<std::uint8_t>, driver::OsError> read_configuration_image(
    const std::filesystem::path& path);

}  // namespace zel::bench
