#pragma once

#include <expected>
#include <string_view>

#include "zel/package/package_error.hpp"

namespace zel::package {

// Strict UTF-8 validation: rejects overlong forms, surrogates, code points above U+10FFFF and
// truncated sequences. The error names where the valid prefix ends and how long the bad
// sequence is.
std::expected<void, Utf8Error> validate_utf8(std::string_view bytes) noexcept;

}  // namespace zel::package
