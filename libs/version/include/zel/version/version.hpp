#pragma once

// What a build of these programs is: its release and the source revision it was built from,
// for the programs and their result files to say which build produced a figure.

#include <string_view>

namespace zel::version {

// The release, as the build's project version gives it: "MAJOR.MINOR.PATCH". The manual pages
// and the Debian package carry the same text.
std::string_view release() noexcept;

// The source revision the programs were built from: `git describe --always --dirty` of the
// source tree when it was last built (an abbreviated commit id, "-dirty" when tracked files
// differ from that commit), or "unknown" when the sources are not a git checkout or git is
// missing.
std::string_view revision() noexcept;

}  // namespace zel::version
