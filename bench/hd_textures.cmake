# HD texture replacement per frame: the test draw program (tests/textures/guest/hd_draws.c on its
# test disc) run as one frame, with no pack and with a 500-texture CRC-32-keyed pack once its images
# are decoded, on the software renderer and on the OpenGL renderer (llvmpipe, EGL pbuffer, scale 4).
if(TARGET hd_guest_disc AND TARGET hd_scenario)
  find_package(OpenGL REQUIRED COMPONENTS OpenGL EGL)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  find_program(VM_BENCH_HD_CONVERT convert REQUIRED)
  set(vm_hd_bench_pack ${CMAKE_CURRENT_BINARY_DIR}/hd_bench_pack)
  add_custom_command(
    OUTPUT ${vm_hd_bench_pack}/stamp
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_hd_bench_pack.py ${vm_hd_bench_pack}
            ${CMAKE_BINARY_DIR}/tests/textures/hd_scenario/beetle ${VM_BENCH_HD_CONVERT}
    COMMAND ${CMAKE_COMMAND} -E touch ${vm_hd_bench_pack}/stamp
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/make_hd_bench_pack.py hd_scenario
    COMMENT "Making the 500-texture pack of the HD texture benchmark"
    VERBATIM)
  add_custom_target(hd_bench_pack DEPENDS ${vm_hd_bench_pack}/stamp)
  vm_add_bench(hd_textures_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hd_textures_bench.cpp
               LIBS vm_app vm_cdrom OpenGL::OpenGL OpenGL::EGL)
  add_dependencies(hd_textures_bench hd_guest_disc hd_bench_pack)
  target_compile_definitions(hd_textures_bench PRIVATE VM_HD_BENCH_PACK="${vm_hd_bench_pack}"
                             VM_HD_DISC_CUE="${CMAKE_BINARY_DIR}/tests/textures/hd_guest_disc.cue")
endif()
