# Turns one manual page source into roff and compresses it.
# cmake -DSCDOC=... -DSOURCE=page.1.scd -DOUTPUT=page.1.gz -DZEL_RELEASE=... -P make_page.cmake

file(READ "${SOURCE}" text)
string(CONFIGURE "${text}" text @ONLY)
string(REGEX REPLACE "\\.gz$" "" roff "${OUTPUT}")
file(WRITE "${roff}.scd" "${text}")
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${roff}.scd" OUTPUT_FILE "${roff}"
                ERROR_VARIABLE error RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${roff}")
  message(FATAL_ERROR "${SOURCE}: ${error}")
endif()
# -n: no name or time stamp in the header, so the same page compresses to the same bytes.
execute_process(COMMAND gzip -9 -n -c "${roff}" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "gzip failed on ${roff}")
endif()
