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

# A player's road on the real program in a window (under xvfb-run): mods unpacked from their ZIPs
# into mods/installed and switched on in state.toml; widescreen, HD textures and a bezel.
find_program(VM_XVFB_RUN_MODS xvfb-run)
if(VM_XVFB_RUN_MODS)
  add_test(NAME mod_player_session
           COMMAND ${VM_XVFB_RUN_MODS} -a -s "-noreset -screen 0 1280x1024x24"
                   ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/mod_player_session.py
                   --exe $<TARGET_FILE:velmorath> --bios ${VM_BIOS_IMAGE} --sample ${VM_SAMPLE_DISC_CUE}
                   --work ${CMAKE_CURRENT_BINARY_DIR}/scratch/mod_player_session)
  set_tests_properties(mod_player_session PROPERTIES TIMEOUT 300 COST 16)
endif()
