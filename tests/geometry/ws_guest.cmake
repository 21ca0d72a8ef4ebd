# The widescreen scene program, put on a test disc (WSSCENE.EXE named by SYSTEM.CNF's BOOT line) from
# which the whole-machine test loads and runs it under the interpreter at 4:3 and at 16:9.
vm_guest_exe(ws_guest_scene SOURCES ws_guest/ws_scene.c CFLAGS -I${CMAKE_SOURCE_DIR} -Wall -Wextra -Werror)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ws_disc/WSSCENE.EXE
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/ws_disc
  COMMAND ${CMAKE_COMMAND} -E copy ${ws_guest_scene_EXE} ${CMAKE_CURRENT_BINARY_DIR}/ws_disc/WSSCENE.EXE
  DEPENDS ${ws_guest_scene_EXE} ws_guest_scene
  VERBATIM)
vm_guest_iso(ws_guest_disc
  FILES ${CMAKE_CURRENT_BINARY_DIR}/ws_disc/WSSCENE.EXE
  VOLUME_ID VMWIDE
  SYSTEM_CNF "BOOT = cdrom:\\WSSCENE.EXE;1\r\nTCB = 4\r\nEVENT = 16\r\nSTACK = 801FFF00\r\n"
  DEPENDS ws_guest_scene)
add_dependencies(ws_scene_machine_test ws_guest_disc)
target_compile_definitions(ws_scene_machine_test PRIVATE VM_WS_DISC_CUE="${ws_guest_disc_CUE}")
target_link_libraries(ws_scene_machine_test PRIVATE vm_app vm_cdrom)
