# Checks that the manual pages describe what the programs take: each long option that a
# program's --help lists has an entry, a line beginning "*--option*" (or "*-o*, *--option*"), in
# its page, and each setting of the emulated accelerator that settings.hpp lists has an entry, a
# line beginning "*name", in the benchmark's page.
# cmake -DBENCH=... -DWORKLOAD=... -DSOURCE_DIR=... -P check_pages.cmake

set(missing)

function(check_options program page)
  execute_process(COMMAND "${program}" --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${program} --help exited with ${status}")
  endif()
  file(READ "${SOURCE_DIR}/doc/man/${page}.scd" text)
  string(REGEX MATCHALL "--[a-z0-9][a-z0-9-]*" options "${help}")
  list(REMOVE_DUPLICATES options)
  if(NOT options)
    message(FATAL_ERROR "found no option in the help of ${program}: this check needs updating")
  endif()
  foreach(option ${options})
    string(REGEX MATCH "\n\\*(-[a-zA-Z]\\*, \\*)?${option}\\*" entry "${text}")
    if(NOT entry)
      list(APPEND missing "option ${option} in doc/man/${page}.scd")
    endif()
  endforeach()
  set(missing ${missing} PARENT_SCOPE)
endfunction()

check_options("${BENCH}" zel_host_exchange_bench.1)
check_options("${WORKLOAD}" zel_make_workload.1)

# Settings are the header comment's entries: "//   name=..." or "//   name   text" at the
# entry's own indentation (continuation lines are indented further).
file(STRINGS "${SOURCE_DIR}/libs/emulator/include/zel/emulator/settings.hpp" entries
     REGEX "^//   [a-z][a-z-]*[= ]")
if(NOT entries)
  message(FATAL_ERROR "found no setting in settings.hpp: this check needs updating")
endif()
file(READ "${SOURCE_DIR}/doc/man/zel_host_exchange_bench.1.scd" text)
foreach(entry ${entries})
  string(REGEX REPLACE "^//   ([a-z][a-z-]*).*" "\\1" setting "${entry}")
  string(REGEX MATCH "\n\\*${setting}[*=]" at "${text}")
  if(NOT at)
    list(APPEND missing "device setting ${setting} in doc/man/zel_host_exchange_bench.1.scd")
  endif()
endforeach()

if(missing)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "the manual pages do not describe:\n  ${missing}")
endif()
