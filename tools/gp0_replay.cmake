# gp0_replay: replays GPU port words with the software renderer and writes VRAM and display PNGs.
add_library(vm_gp0_replay STATIC ${CMAKE_CURRENT_LIST_DIR}/gp0_replay_lib.cpp)
target_include_directories(vm_gp0_replay PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vm_gp0_replay PUBLIC vm_gpu PRIVATE vm_warnings)
add_executable(gp0_replay ${CMAKE_CURRENT_LIST_DIR}/gp0_replay.cpp)
target_link_libraries(gp0_replay PRIVATE vm_gp0_replay vm_warnings)
