# The precision-tracking guest program, cross-compiled and put on a test disc (PGXP.EXE named by
# SYSTEM.CNF's BOOT line) from which the test loads and runs it under the interpreter.
vm_guest_exe(pgxp_guest_prog SOURCES pgxp_guest/pgxp_prog.c CFLAGS -I${CMAKE_SOURCE_DIR} -Wall -Wextra -Werror)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/pgxp_disc/PGXP.EXE
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/pgxp_disc
  COMMAND ${CMAKE_COMMAND} -E copy ${pgxp_guest_prog_EXE} ${CMAKE_CURRENT_BINARY_DIR}/pgxp_disc/PGXP.EXE
  DEPENDS ${pgxp_guest_prog_EXE} pgxp_guest_prog
  VERBATIM)
vm_guest_iso(pgxp_guest_disc
  FILES ${CMAKE_CURRENT_BINARY_DIR}/pgxp_disc/PGXP.EXE
  VOLUME_ID VMPGXP
  SYSTEM_CNF "BOOT = cdrom:\\PGXP.EXE;1\r\nTCB = 4\r\nEVENT = 16\r\nSTACK = 801FFF00\r\n"
  DEPENDS pgxp_guest_prog)
add_dependencies(pgxp_guest_test pgxp_guest_disc)
target_compile_definitions(pgxp_guest_test PRIVATE VM_PGXP_DISC_CUE="${pgxp_guest_disc_CUE}"
                           VM_PGXP_SCRATCH="${CMAKE_CURRENT_BINARY_DIR}/pgxp_disc")
target_link_libraries(pgxp_guest_test PRIVATE vm_cdrom)
