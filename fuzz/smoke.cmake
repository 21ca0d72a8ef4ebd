# The smoke test of one fuzz program (cmake -P, from fuzz/CMakeLists.txt):
#   cmake -DPROGRAM=<program> -DGOOD=<corpus>/good -DWORK=<work folder> -DSECONDS=<n> -P smoke.cmake
#         -- <libFuzzer flags> -- <corpus folders>
# First the program runs once over each known-good seed (the files of GOOD) and fails when its parser
# refuses any of them: a program that never reaches its parser (a setup missing, a path it cannot
# open) would otherwise fuzz for its seconds and pass. Then it fuzzes the corpus folders as usual.
foreach(var PROGRAM GOOD WORK SECONDS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "smoke.cmake: ${var} not given")
  endif()
endforeach()

# The flags and the folders after the script's name, each list after a "--".
set(flags)
set(folders)
set(part 0)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  set(arg "${CMAKE_ARGV${i}}")
  if(part GREATER 0 AND arg STREQUAL "--")
    math(EXPR part "${part} + 1")
  elseif(part EQUAL 0 AND arg STREQUAL "--")
    set(part 1)
  elseif(part EQUAL 1)
    list(APPEND flags "${arg}")
  elseif(part EQUAL 2)
    list(APPEND folders "${arg}")
  endif()
endforeach()

file(GLOB good LIST_DIRECTORIES false "${GOOD}/*")
list(SORT good)
if(NOT good)
  message(FATAL_ERROR "${GOOD}: no known-good seed (make_corpus.py or make_snapshot_seeds writes them)")
endif()
list(LENGTH good count)
message(STATUS "${count} known-good seeds, each must be accepted")
# Each seed is run once (libFuzzer runs files given by name, printing "Running: <file>" before each);
# the program stops on the first one its parser refuses.
execute_process(COMMAND ${CMAKE_COMMAND} -E env VM_FUZZ_EXPECT_ACCEPTED=1 ${PROGRAM} ${flags} ${good}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM}: a known-good seed of ${GOOD} was refused or failed (exit ${rc}); "
                      "it is the file the program was running above")
endif()

execute_process(COMMAND ${PROGRAM} ${WORK} ${folders} -max_total_time=${SECONDS} -print_final_stats=1 ${flags}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM}: fuzzing failed (exit ${rc})")
endif()
