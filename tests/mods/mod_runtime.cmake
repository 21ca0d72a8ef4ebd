# The mod runtime. Its tests run Debian's xdelta3 as the derived-disc decoder and read the sample
# disc (raw, ISO and CHD forms). mod_tool installs ZIP packages as a launcher would, and
# mod_runtime_session.py runs the real velmorath on the sample disc with the mods it makes.
find_program(VM_XDELTA3 xdelta3 REQUIRED)
foreach(t mod_runtime_files_test mod_runtime_launch_test mod_netplay_test)
  if(TARGET ${t})
    add_dependencies(${t} sample)
    target_compile_definitions(${t} PRIVATE VM_XDELTA3="${VM_XDELTA3}" VM_SAMPLE_CUE="${VM_SAMPLE_DISC_CUE}"
                               VM_SAMPLE_ISO="${VM_SAMPLE_DISC_ISO}" VM_SAMPLE_CHD="${VM_SAMPLE_DISC_CHD}")
  endif()
endforeach()

add_executable(mod_tool mod_tool.cpp)
target_link_libraries(mod_tool PRIVATE vm_mods vm_config vm_core vm_warnings)
add_test(NAME mod_runtime_session
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/mod_runtime_session.py
                 --exe $<TARGET_FILE:velmorath> --bios ${VM_BIOS_IMAGE} --sample ${VM_SAMPLE_DISC_CUE}
                 --tool $<TARGET_FILE:mod_tool> --font ${CMAKE_SOURCE_DIR}/guest/sample/font.c
                 --xdelta3 ${VM_XDELTA3} --work ${CMAKE_CURRENT_BINARY_DIR}/scratch/mod_runtime_session)
set_tests_properties(mod_runtime_session PROPERTIES TIMEOUT 300)

# A player's road on the real program in a window (under with_xvfb.sh): mods unpacked from their ZIPs
# into mods/installed and switched on in state.toml; widescreen, HD textures and a bezel.
if(VM_WITH_XVFB)
  add_test(NAME mod_player_session
           COMMAND ${VM_WITH_XVFB} -s "-noreset -screen 0 1280x1024x24"
                   ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/mod_player_session.py
                   --exe $<TARGET_FILE:velmorath> --bios ${VM_BIOS_IMAGE} --sample ${VM_SAMPLE_DISC_CUE}
                   --work ${CMAKE_CURRENT_BINARY_DIR}/scratch/mod_player_session)
  # Five runs of the program, each to its 90th frame, a picture and its end: 13 s alone, but on two busy
  # cores beside seven other tests two of them took 120 s (one waited over 30 s for its end).
  set_tests_properties(mod_player_session PROPERTIES TIMEOUT 600 COST 16)
endif()

# The sample's own mods, bundled beside velmorath, on the real program: its in-between frames by render
# passes at 2 and 4 times the game's rate (temporal blending's clock driven by the guest's frames), the
# widescreen mod at the first start's fullscreen settings (both renderers), the draw-distance clamp its
# widescreen plugin switches on, and the bezel, the HD pack with its dump road and the notices of mods
# that cannot be used.
set(vm_sample_mods_args --exe $<TARGET_FILE:velmorath> --bios ${VM_BIOS_IMAGE} --sample ${VM_SAMPLE_DISC_CUE}
                        --bundled ${VM_BUNDLED_MODS})
add_test(NAME sample_mods_draw_distance
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/sample_mods_session.py draw-distance
                 ${vm_sample_mods_args} --nm ${VM_MIPS_NM} --elf ${CMAKE_BINARY_DIR}/guest/guest_sample.elf
                 --sample-exe ${VM_SAMPLE_EXE} --work ${CMAKE_CURRENT_BINARY_DIR}/scratch/sample_mods_draw_distance)
set_tests_properties(sample_mods_draw_distance PROPERTIES TIMEOUT 300)
if(VM_WITH_XVFB)
  # One test per display rate (2 and 4 times the game's, and the game's own), each with its own limit:
  # at 240 Hz a run took 177 s of 300 on two busy cores beside seven other tests (90 frames in 46 s), and
  # timed out on a round where other busy loops shared the cores, so each has 600 s.
  foreach(presents 2 4 1)
    math(EXPR hz "60 * ${presents}")
    add_test(NAME sample_mods_in_between_${hz}_xvfb
             COMMAND ${VM_WITH_XVFB} -s "-noreset -screen 0 1280x1024x24"
                     ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/sample_mods_session.py in-between
                     --presents ${presents} ${vm_sample_mods_args}
                     --work ${CMAKE_CURRENT_BINARY_DIR}/scratch/sample_mods_in_between_${hz})
    set_tests_properties(sample_mods_in_between_${hz}_xvfb PROPERTIES TIMEOUT 600 COST 10)
  endforeach()
  add_test(NAME sample_mods_first_start_xvfb
           COMMAND ${VM_WITH_XVFB} -s "-noreset -screen 0 1280x720x24"
                   ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/sample_mods_session.py first-start
                   ${vm_sample_mods_args} --work ${CMAKE_CURRENT_BINARY_DIR}/scratch/sample_mods_first_start)
  set_tests_properties(sample_mods_first_start_xvfb PROPERTIES TIMEOUT 400 COST 20)
  add_test(NAME sample_mods_packages_xvfb
           COMMAND ${VM_WITH_XVFB} -s "-noreset -screen 0 1280x1024x24"
                   ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/sample_mods_session.py packages
                   ${vm_sample_mods_args} --readme ${CMAKE_SOURCE_DIR}/README.md --work ${CMAKE_CURRENT_BINARY_DIR}/scratch/sample_mods_packages)
  set_tests_properties(sample_mods_packages_xvfb PROPERTIES TIMEOUT 400 COST 20)
endif()
