# Turns `readelf -W -h -l -S -s` of INPUT into a C++ header OUTPUT holding the values the PS-X EXE
# made from it must carry (run with cmake -P at build time). NAME is the C++ namespace of the values.
execute_process(
  COMMAND ${READELF} -W -h -l -S -s ${INPUT}
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${INPUT}: ${status}")
endif()

function(take regex what out)
  if(NOT listing MATCHES "${regex}")
    message(FATAL_ERROR "readelf output of ${INPUT} has no ${what}")
  endif()
  set(${out} ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4} PARENT_SCOPE)
endfunction()

take("Entry point address: +0x([0-9a-f]+)" "entry point" entry)
take("\n +LOAD +0x([0-9a-f]+) 0x([0-9a-f]+) 0x[0-9a-f]+ 0x([0-9a-f]+) 0x([0-9a-f]+)" "PT_LOAD" load)
take(" ([0-9a-f]+) +0 NOTYPE +GLOBAL DEFAULT +[0-9A-Z]+ _gp\n" "_gp symbol" gp)
take("\\] \\.bss +NOBITS +([0-9a-f]+) [0-9a-f]+ ([0-9a-f]+)" ".bss section" bss)
string(REGEX MATCHALL "\n +LOAD " loads "${listing}")
list(LENGTH loads nloads)
if(NOT nloads EQUAL 1)
  message(FATAL_ERROR "${INPUT}: expected one PT_LOAD, readelf lists ${nloads}")
endif()
list(GET load 0 load_offset)
list(GET load 1 load_vaddr)
list(GET load 2 load_filesz)
list(GET load 3 load_memsz)
list(GET bss 0 bss_addr)
list(GET bss 1 bss_size)

file(WRITE ${OUTPUT}.tmp "// Generated from mipsel readelf output of ${INPUT}.
#pragma once
#include <cstdint>
namespace ${NAME} {
inline constexpr uint32_t entry = 0x${entry}u;
inline constexpr uint32_t load_offset = 0x${load_offset}u;
inline constexpr uint32_t load_vaddr = 0x${load_vaddr}u;
inline constexpr uint32_t load_filesz = 0x${load_filesz}u;
inline constexpr uint32_t load_memsz = 0x${load_memsz}u;
inline constexpr uint32_t gp = 0x${gp}u;
inline constexpr uint32_t bss_addr = 0x${bss_addr}u;
inline constexpr uint32_t bss_size = 0x${bss_size}u;
}
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
