# The whole machine runs a guest program (guest/hd_draws.c, loaded from a test disc) that uploads and
# draws textures; both packs, the texel data and what each draw must find are made by
# make_hd_scenario.py with zlib and xxhsum.
set(vm_hd_scenario ${CMAKE_CURRENT_BINARY_DIR}/hd_scenario)
add_custom_command(
  OUTPUT ${vm_hd_scenario}/hd_guest_data.c ${vm_hd_scenario}/expected_draws.txt ${vm_hd_scenario}/expected_uploads.txt
         ${vm_hd_scenario}/expected_dumps.txt
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_hd_scenario.py ${vm_hd_scenario}
          ${VM_TEXTURE_FIXTURES}/img/px.png ${VM_XXHSUM}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/make_hd_scenario.py ${VM_TEXTURE_FIXTURES}/img/px.png
  COMMENT "Making the HD texture guest scenario"
  VERBATIM)
vm_guest_exe(hd_guest_draws SOURCES guest/hd_draws.c ${vm_hd_scenario}/hd_guest_data.c
             CFLAGS -I${CMAKE_SOURCE_DIR} -Wall -Wextra -Werror)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/hd_disc/HDDRAWS.EXE
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/hd_disc
  COMMAND ${CMAKE_COMMAND} -E copy ${hd_guest_draws_EXE} ${CMAKE_CURRENT_BINARY_DIR}/hd_disc/HDDRAWS.EXE
  DEPENDS ${hd_guest_draws_EXE} hd_guest_draws
  VERBATIM)
vm_guest_iso(hd_guest_disc
  FILES ${CMAKE_CURRENT_BINARY_DIR}/hd_disc/HDDRAWS.EXE
  VOLUME_ID VMHDTEX
  SYSTEM_CNF "BOOT = cdrom:\\HDDRAWS.EXE;1\r\nTCB = 4\r\nEVENT = 16\r\nSTACK = 801FFF00\r\n"
  DEPENDS hd_guest_draws)
add_custom_target(hd_scenario DEPENDS ${vm_hd_scenario}/expected_draws.txt)
add_dependencies(hd_textures_machine_test hd_guest_disc hd_scenario)
target_link_libraries(hd_textures_machine_test PRIVATE vm_app vm_cdrom)
target_compile_definitions(hd_textures_machine_test PRIVATE VM_HD_DISC_CUE="${hd_guest_disc_CUE}"
  VM_HD_SCENARIO="${vm_hd_scenario}")
# The same program in a window under with_xvfb.sh with the OpenGL renderer at scale 4 and the scenario's
# CRC-32-keyed pack: the replaced textures on the scaled surface, then the originals without the pack.
find_package(SDL2 REQUIRED)
vm_add_xvfb_test(hd_textures_gl_xvfb SOURCES hd_textures_gl_xvfb.cpp
  LIBS vm_app vm_cdrom SDL2::SDL2
  DEFINITIONS VM_HD_DISC_CUE="${hd_guest_disc_CUE}" VM_HD_SCENARIO="${vm_hd_scenario}"
              VM_TEXTURE_FIXTURES="${VM_TEXTURE_FIXTURES}")
if(TARGET hd_textures_gl_xvfb)
  add_dependencies(hd_textures_gl_xvfb hd_guest_disc hd_scenario texture_fixtures)
endif()
