#pragma once

// What a fuzz target does when an input breaks the property it checks: name the property on
// standard error and abort, which libFuzzer records as a crash with the input that caused it.

#include <cstdio>
#include <cstdlib>

namespace zel::fuzz {

[[noreturn]] inline void property_violated(const char* property) {
  std::fprintf(stderr, "fuzz property violated: %s\n", property);
  std::abort();
}

inline void require(bool holds, const char* property) {
  if (!holds) property_violated(property);
}

}  // namespace zel::fuzz
