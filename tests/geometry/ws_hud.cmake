# The HUD scene program (background, 3D object, HUD drawn through an ordering table by linked-list
# DMA), put on a test disc from which the whole-machine test runs it at 4:3 and 16:9.
vm_guest_exe(ws_guest_hud SOURCES ws_guest/ws_hud.c CFLAGS -I${CMAKE_SOURCE_DIR} -Wall -Wextra -Werror)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ws_hud_disc/WSHUD.EXE
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/ws_hud_disc
  COMMAND ${CMAKE_COMMAND} -E copy ${ws_guest_hud_EXE} ${CMAKE_CURRENT_BINARY_DIR}/ws_hud_disc/WSHUD.EXE
  DEPENDS ${ws_guest_hud_EXE} ws_guest_hud
  VERBATIM)
vm_guest_iso(ws_guest_hud_disc
  FILES ${CMAKE_CURRENT_BINARY_DIR}/ws_hud_disc/WSHUD.EXE
  VOLUME_ID VMHUD
  SYSTEM_CNF "BOOT = cdrom:\\WSHUD.EXE;1\r\nTCB = 4\r\nEVENT = 16\r\nSTACK = 801FFF00\r\n"
  DEPENDS ws_guest_hud)
add_dependencies(ws_hud_machine_test ws_guest_hud_disc)
target_compile_definitions(ws_hud_machine_test PRIVATE VM_WS_HUD_DISC_CUE="${ws_guest_hud_disc_CUE}")
target_link_libraries(ws_hud_machine_test PRIVATE vm_app vm_cdrom)
