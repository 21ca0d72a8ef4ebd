# Writes `objdump -d -z -M no-aliases` of INPUT to OUTPUT (run with cmake -P, since a build
# command cannot redirect output portably). -z keeps runs of zero words, which objdump
# would otherwise fold into "...", so the listing has one line per word.
execute_process(
  COMMAND ${OBJDUMP} -d -z -M no-aliases ${INPUT}
  OUTPUT_FILE ${OUTPUT}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "objdump failed on ${INPUT}: ${status}")
endif()
