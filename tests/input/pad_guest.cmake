# A cross-compiled guest program that reads both pads through SIO0, put on a test disc (PADREAD.EXE
# named by SYSTEM.CNF's BOOT line) from which the test loads and runs it under the interpreter.
vm_guest_exe(pad_guest_read SOURCES guest/pad_read.c)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/pad_disc/PADREAD.EXE
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/pad_disc
  COMMAND ${CMAKE_COMMAND} -E copy ${pad_guest_read_EXE} ${CMAKE_CURRENT_BINARY_DIR}/pad_disc/PADREAD.EXE
  DEPENDS ${pad_guest_read_EXE} pad_guest_read
  VERBATIM)
vm_guest_iso(pad_guest_disc
  FILES ${CMAKE_CURRENT_BINARY_DIR}/pad_disc/PADREAD.EXE
  VOLUME_ID VMPADS
  SYSTEM_CNF "BOOT = cdrom:\\PADREAD.EXE;1\r\nTCB = 4\r\nEVENT = 16\r\nSTACK = 801FFF00\r\n"
  DEPENDS pad_guest_read)
add_dependencies(pad_guest_test pad_guest_disc)
target_compile_definitions(pad_guest_test PRIVATE VM_PAD_DISC_CUE="${pad_guest_disc_CUE}")
target_link_libraries(pad_guest_test PRIVATE vm_cdrom)
