# Writes the program's version and source revision into OUT (a C++ source), rewriting it only when
# they change, so that builds stay incremental. Run at build time with -DSOURCE_DIR, -DOUT and
# -DVERSION; the revision is "unknown" outside a git checkout.
execute_process(
  COMMAND git -C "${SOURCE_DIR}" describe --always --dirty --abbrev=12
  OUTPUT_VARIABLE ZEL_REVISION
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR ZEL_REVISION STREQUAL "")
  set(ZEL_REVISION "unknown")
endif()
set(content "// Written by cmake/ZelRevision.cmake at build time.
#include \"zel/bench/program_version.hpp\"

namespace zel::bench {
std::string_view program_version() noexcept { return \"${VERSION}\"; }
std::string_view source_revision() noexcept { return \"${ZEL_REVISION}\"; }
}  // namespace zel::bench
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" existing)
endif()
if(NOT existing STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
