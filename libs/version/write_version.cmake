# Writes the source of zel_version from its template, with the release and the source
# revision. Runs at every build, and rewrites the file only when its text changes, so a commit
# relinks the programs but a rebuild of the same revision does nothing.
#
# cmake -DTEMPLATE=... -DOUTPUT=... -DSOURCE_DIR=... -DZEL_RELEASE=... -P write_version.cmake

set(ZEL_REVISION "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  # Only the source tree's own repository counts: a tree unpacked inside some other checkout
  # must not take that checkout's revision.
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(status EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
  endif()
  if(status EQUAL 0 AND top STREQUAL source)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" describe --always --dirty --abbrev=12
                    OUTPUT_VARIABLE described RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(status EQUAL 0 AND described MATCHES "^[0-9A-Za-z._+-]+$")
      set(ZEL_REVISION "${described}")
    endif()
  endif()
endif()

configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
